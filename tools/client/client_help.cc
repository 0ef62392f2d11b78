// The help texts, built from the subcommand table so that they always list what the parser
// accepts.
#include <cstdio>

#include "tools/client/client_cli.h"
#include "tools/client/client_subcommands.h"

namespace client {
namespace {

// Appended after every subcommand's synopsis, both in its own help and in the top-level list.
constexpr const char* kCommonOptionsSynopsis =
    "[--host HOST] [--port PORT] [--timeout SECONDS] [--json]";

// Shared by every subcommand's help and by the top-level help, so the common options read the same
// everywhere.
constexpr const char* kCommonOptionsHelp =
    "common options (the client's own; the service never sees them):\n"
    "  --host HOST          the service's host: a name, an IPv4 or an IPv6 address (such as\n"
    "                       ::1), looked up with the system's resolver; its addresses are tried\n"
    "                       in turn (default 127.0.0.1)\n"
    "  --port PORT          the service's TCP port. Without it: the \"Port\" value under\n"
    "                       HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu in the registry file\n"
    "                       named by ROVUZAVEVU_REGISTRY (default /etc/rovuzavevu/registry.reg)\n"
    "                       when that file can be read and gives one, else 7300; standard error\n"
    "                       says which port was taken and why\n"
    "  --timeout SECONDS    the longest the whole exchange may take, 1 to 86400 (default 330:\n"
    "                       a search may take up to 160 s per node plus waits)\n"
    "  --json               print the answer as one JSON object on one line: \"code\" (the\n"
    "                       response code), \"success\", \"text\" (the service's error text, else\n"
    "                       \"\"), and by request \"flag\" and \"score\" (verify), \"score\"\n"
    "                       (compare), \"hits\" ([{\"d_id\", \"o_id\", \"score\"}], best first),\n"
    "                       \"count\" (count), \"nodes\" ([{\"host\", \"port\", \"records\",\n"
    "                       \"online\"}]). An error answer is printed the same way (exit code 1);\n"
    "                       usage and connection failures print nothing on standard output.\n"
    "                       Texts are UTF-8; bytes that are no UTF-8 become U+FFFD\n"
    "  --help, -h           this help\n";

constexpr const char* kExitCodesHelp =
    "exit codes:\n"
    "  0  success (a verify without a match is a success too)\n"
    "  1  the service answered with an error; its text goes to standard error (with --json,\n"
    "     the JSON object to standard output)\n"
    "  2  usage error: unknown subcommand or option, missing or bad value, an identifier\n"
    "     longer than 49 characters, an unreadable, empty or too large input file or a\n"
    "     directory in its place\n"
    "  3  connection or transport failure: no connection, time-out, the connection closed\n"
    "     without a response, or a malformed response\n";

// The spelling of an option in synopsis and help: its name, a space, then its value name.
std::string OptionText(const OptionSpec& option) {
  return std::string(option.name) + " " + option.valueName;
}

// The synopsis words of one option bit: required, optional, or a choice between two options.
std::string OptionGroupSynopsis(const SubcommandSpec& spec, unsigned bit) {
  // Every option carrying this bit is gathered in RequestOptions order, so options that share one
  // bit, such as a pair to be given together, appear inside one pair of brackets.
  std::vector<std::string> words;
  for (const OptionSpec& option : RequestOptions()) {
    if (option.bit == bit) words.push_back(OptionText(option));
  }
  bool required = (spec.required & bit) != 0;
  // The list bit is a choice, shown in parentheses whether or not it is required; it takes the
  // first two words, so RequestOptions must hold at least two options with kOptList.
  if (bit == kOptList) {
    return "(" + words[0] + " | " + words[1] + ")";
  }
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return required ? joined : "[" + joined + "]";
}

std::string Synopsis(const SubcommandSpec& spec) {
  std::string text = std::string("rovuzavevu-client ") + spec.name;
  // Bits are walked from 1 upwards by doubling, so options appear in bit order, and an accepted
  // bit above kOptList would never be listed.
  for (unsigned bit = 1; bit <= kOptList; bit <<= 1) {
    if ((spec.accepted & bit) == 0) continue;
    // Appended in two steps: GCC 12 at -O3 reports a false -Wrestrict for " " + std::string&&.
    text += ' ';
    text += OptionGroupSynopsis(spec, bit);
  }
  return text + " " + kCommonOptionsSynopsis;
}

std::string KindsText(const SubcommandSpec& spec) {
  // For example, kind 5 with a kindWithEyes of 6 gives "Request kind 5; with --eyes, 6.", or names
  // --eyes1 and --eyes2 when the eyes pair is accepted; a kindWithEyes of 0 adds nothing.
  std::string text = "Request kind " + std::to_string(spec.kind);
  if (spec.kindWithEyes != 0) {
    const char* eyes = (spec.accepted & kOptEyesPair) ? "--eyes1 and --eyes2" : "--eyes";
    text += "; with " + std::string(eyes) + ", " + std::to_string(spec.kindWithEyes);
  }
  return text + ".\n";
}

// One option's lines: the name column, then its help wrapped at word breaks so that no line is
// longer than 90 characters, continued lines indented to the text.
std::string OptionLines(const std::string& name, const std::string& help) {
  constexpr size_t kIndent = 23;
  constexpr size_t kLineWidth = 90;
  char first[64];
  // Two spaces, the name left-aligned in 20 columns and one space make 23 characters, so the help
  // text starts at kIndent whenever the name fits in 20.
  snprintf(first, sizeof first, "  %-20s ", name.c_str());
  std::string text = first;
  size_t lineLength = text.size();
  size_t start = 0;
  while (start < help.size()) {
    // Spaces and newlines both split words, so the help's own line breaks are not kept; runs of
    // separators give empty words, which are skipped.
    size_t end = help.find_first_of(" \n", start);
    if (end == std::string::npos) end = help.size();
    const std::string word = help.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    // Only a line that already holds a word is broken: at 85 columns a 5-character word would need
    // 85 + 1 + 5 = 91 > 90, so it starts a new line indented to 23. The first word on a line is
    // never moved, even when it is longer than the line.
    if (lineLength > kIndent && lineLength + 1 + word.size() > kLineWidth) {
      text += "\n" + std::string(kIndent, ' ');
      lineLength = kIndent;
    } else if (lineLength > kIndent) {
      text += ' ';
      ++lineLength;
    }
    text += word;
    lineLength += word.size();
  }
  return text + "\n";
}

std::string OptionsHelp(const SubcommandSpec& spec) {
  std::string text;
  for (const OptionSpec& option : RequestOptions()) {
    if ((spec.accepted & option.bit) == 0) continue;
    text += OptionLines(OptionText(option), OptionHelpFor(spec, option));
  }
  // Only accepted options are listed, in RequestOptions order; a subcommand with none gets an
  // empty text, which SubcommandHelp then leaves out with its heading.
  return text.empty() ? "" : "options:\n" + text;
}

}  // namespace

std::vector<std::string> SubcommandNames() {
  std::vector<std::string> names;
  for (const SubcommandSpec& spec : Subcommands()) names.push_back(spec.name);
  return names;
}

std::string SubcommandHelp(const std::string& name) {
  const SubcommandSpec* spec = FindSubcommand(name);
  // An unknown subcommand name gives an empty help text.
  if (spec == nullptr) return "";
  std::string text =
      "usage: " + Synopsis(*spec) + "\n\n" + spec->description + "\n" + KindsText(*spec);
  if (spec->accepted & kOptEyesPair) text += "Give both --eyes1 and --eyes2, or neither.\n";
  std::string options = OptionsHelp(*spec);
  if (!options.empty()) text += "\n" + options;
  return text + "\n" + kCommonOptionsHelp + "\n" + kExitCodesHelp;
}

std::string TopLevelHelp() {
  std::string text =
      "usage: rovuzavevu-client SUBCOMMAND [OPTIONS]\n"
      "       rovuzavevu-client SUBCOMMAND --help\n"
      "       rovuzavevu-client --help\n\n"
      "Sends one request to the Rovuzavevu and prints its response.\n\n"
      "subcommands:\n";
  // One synopsis line per subcommand in table order, built by the same Synopsis as each
  // subcommand's own help.
  for (const SubcommandSpec& spec : Subcommands()) text += "  " + Synopsis(spec) + "\n";
  return text + "\n" + kCommonOptionsHelp + "\n" + kExitCodesHelp;
}

}  // namespace client
