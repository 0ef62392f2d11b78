/*
 * Turns the client program's arguments into a CliCommand and then fills in what parsing alone
 * cannot. ParseCommandLine handles help, looks up the subcommand's spec, and has CollectOptions
 * split the options into a map, checked against the spec's accepted bits. ApplyCommonOptions and
 * ApplyRequestOptions then validate those values and copy them into the command. Every step
 * returns "" on success or the text of the first error, and parsing stops there. LoadRequestFiles
 * is called after a successful parse to read the named image and list files. ResolvePort supplies
 * a port when none was given and says where it came from.
 */
#include "tools/client/client_cli.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "config/settings.h"
#include "tools/client/client_subcommands.h"

namespace client {
namespace {

constexpr size_t kMaxHostLength = 255;
// One day; the --timeout error text quotes 86400 literally, so a change here needs that text
// changed too.
constexpr uint32_t kMaxTimeoutSeconds = 86400;

using OptionValues = std::map<std::string, std::string>;

// Takes the command by value and returns the changed copy, so a subcommand already recorded stays
// in the result.
CliCommand UsageError(CliCommand command, const std::string& text) {
  command.action = CliAction::kUsageError;
  command.text = text;
  return command;
}

CliCommand Help(CliCommand command, const std::string& text) {
  command.action = CliAction::kHelp;
  command.text = text;
  return command;
}

bool IsHelpOption(const std::string& arg) {
  return arg == "--help" || arg == "-h";
}

bool IsCommonOption(const std::string& name) {
  return name == "--host" || name == "--port" || name == "--timeout";
}

// Options without a value.
bool IsFlag(const std::string& name) {
  // Checked before the subcommand's accepted bits, so every subcommand accepts --json.
  return name == "--json";
}

// Digits only, 0..max; no sign, no blanks.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  // Texts over 20 characters fail even when they are only leading zeros.
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit stops the product from growing past max: with max 65535, "70000"
    // fails at its fifth digit, and no 64-bit overflow happens for the limits used here.
    if (result > max) return false;
  }
  *value = result;
  return true;
}

// Digits only, 1..max.
bool ParsePositive(const std::string& text, uint64_t max, uint64_t* value) {
  // "0" parses but is refused here.
  return ParseUnsigned(text, max, value) && *value >= 1;
}

// One eye position: a decimal number that fits 32 bits, signed or unsigned.
bool ParseEyeValue(const std::string& text, uint32_t* value) {
  bool negative = !text.empty() && text[0] == '-';
  std::string digits = negative ? text.substr(1) : text;
  uint64_t magnitude = 0;
  // "-2147483648" is the lowest value allowed; a lone "-" leaves no digits and fails.
  uint64_t max = negative ? 0x80000000u : 0xFFFFFFFFu;
  if (!ParseUnsigned(digits, max, &magnitude)) return false;
  *value = negative ? static_cast<uint32_t>(0 - magnitude) : static_cast<uint32_t>(magnitude);
  return true;
}

bool ParseEyes(const std::string& text, frontend::EyePositions* eyes) {
  uint32_t values[4];
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t comma = text.find(',', start);
    bool last = i == 3;
    // "1,2,3" fails when the third part finds no comma, and "1,2,3,4,5" fails when the fourth part
    // finds one.
    if (last != (comma == std::string::npos)) return false;  // exactly three commas
    std::string part = text.substr(start, last ? std::string::npos : comma - start);
    if (!ParseEyeValue(part, &values[i])) return false;
    // On the last part comma is npos and start wraps to 0, but the loop has ended by then.
    start = comma + 1;
  }
  *eyes = {values[0], values[1], values[2], values[3]};
  return true;
}

// Splits "--name value" and "--name=value" pairs into values; "" or the usage error.
std::string CollectOptions(const std::vector<std::string>& args, const SubcommandSpec& spec,
                           OptionValues* values) {
  // Starts at 1 because args[0] is the subcommand name.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0) return "unexpected argument \"" + arg + "\"";
    size_t equals = arg.find('=');
    std::string name = arg.substr(0, equals);
    if (IsFlag(name)) {
      if (equals != std::string::npos) return "the option " + name + " takes no value";
      if (!values->emplace(name, "").second) return "the option " + name + " is given twice";
      continue;
    }
    const OptionSpec* option = FindRequestOption(name);
    // --host, --port and --timeout are accepted by every subcommand; any other option only when
    // the spec's accepted mask has that option's bit.
    bool accepted = IsCommonOption(name) || (option != nullptr && (spec.accepted & option->bit));
    if (!accepted) return std::string(spec.name) + " does not take the option " + name;
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
      value = args[++i];
    } else {
      return "the option " + name + " needs a value";
    }
    // emplace keeps the first value, so "--port 1 --port=2" is reported as given twice.
    if (!values->emplace(name, value).second) return "the option " + name + " is given twice";
  }
  return "";
}

std::string ApplyCommonOptions(const OptionValues& values, CliCommand* command) {
  uint64_t number = 0;
  command->json = values.count("--json") != 0;
  if (auto it = values.find("--host"); it != values.end()) {
    // An option left out keeps the CliCommand's default; a given host must be 1 to 255 characters.
    if (it->second.empty() || it->second.size() > kMaxHostLength) return "--host: invalid host";
    command->host = it->second;
  }
  if (auto it = values.find("--port"); it != values.end()) {
    if (!ParsePositive(it->second, 65535, &number)) return "--port: expected 1 to 65535";
    command->port = static_cast<uint16_t>(number);
  }
  if (auto it = values.find("--timeout"); it != values.end()) {
    if (!ParsePositive(it->second, kMaxTimeoutSeconds, &number)) {
      return "--timeout: expected 1 to 86400 seconds";
    }
    command->timeoutSeconds = static_cast<uint32_t>(number);
  }
  return "";
}

std::string ApplyIdentifier(const OptionValues& values, const char* name, bool required,
                            std::string* field) {
  auto it = values.find(name);
  if (it == values.end()) return required ? std::string(name) + " is required" : "";
  if (required && it->second.empty()) return std::string(name) + " must not be empty";
  if (it->second.size() > frontend::kIdentifierMaxLength) {
    return std::string(name) + " is longer than 49 characters (the request field holds 49)";
  }
  *field = it->second;
  return "";
}

std::string ApplyEyes(const OptionValues& values, const char* name, frontend::EyePositions* eyes,
                      bool* given) {
  auto it = values.find(name);
  *given = it != values.end();
  if (*given && !ParseEyes(it->second, eyes)) {
    return std::string(name) + ": expected four 32-bit numbers, E1,E2,E3,E4";
  }
  return "";
}

std::string ApplyPath(const OptionValues& values, const char* name, bool required,
                      std::string* path) {
  auto it = values.find(name);
  if (it == values.end()) return required ? std::string(name) + " is required" : "";
  if (it->second.empty()) return std::string(name) + " needs a file name";
  *path = it->second;
  return "";
}

std::string ApplyList(const OptionValues& values, CliCommand* command) {
  auto text = values.find("--list");
  auto file = values.find("--list-file");
  if (text != values.end() && file != values.end()) return "give --list or --list-file, not both";
  if (text != values.end()) command->request.filterList = text->second;
  // The list file is only named here; LoadRequestFiles reads it later.
  if (file != values.end()) return ApplyPath(values, "--list-file", true, &command->listFilePath);
  if (text == values.end()) return "--list or --list-file is required";
  return "";
}

std::string ApplyRequestOptions(const OptionValues& values, const SubcommandSpec& spec,
                                CliCommand* command) {
  ClientRequest& request = command->request;
  bool eyes1 = false;
  bool eyes2 = false;
  std::string error;
  // Only the first error is kept, yet every step after it still runs and may write fields; the
  // command is returned as a usage error anyway.
  auto next = [&error](std::string result) {
    if (error.empty()) error = std::move(result);
  };
  next(ApplyIdentifier(values, "--d-id", spec.required & kOptDId, &request.dId));
  next(ApplyIdentifier(values, "--o-id", spec.required & kOptOId, &request.oId));
  next(ApplyPath(values, "--image", spec.required & kOptImage, &command->image1Path));
  next(ApplyPath(values, "--image1", spec.required & kOptImagePair, &command->image1Path));
  next(ApplyPath(values, "--image2", spec.required & kOptImagePair, &command->image2Path));
  // --eyes and --eyes1 both fill eyes1, and either one switches the request to spec.kindWithEyes
  // below.
  next(ApplyEyes(values, "--eyes", &request.eyes1, &eyes1));
  if (spec.accepted & kOptEyesPair) {
    next(ApplyEyes(values, "--eyes1", &request.eyes1, &eyes1));
    next(ApplyEyes(values, "--eyes2", &request.eyes2, &eyes2));
    if (eyes1 != eyes2) next("give both --eyes1 and --eyes2, or neither");
  }
  if (spec.accepted & kOptList) next(ApplyList(values, command));
  request.kind = eyes1 ? spec.kindWithEyes : spec.kind;
  return error;
}

// The system's reason for the last failed call (errno), as strerror words it.
std::string SystemReason(int error) {
  // The generic category gives the same wording as strerror for an errno value.
  return std::error_code(error, std::generic_category()).message();
}

// Reads a whole file of at most kMaxRequestBody bytes; "" or what went wrong, with the system's
// reason where the system gave one.
std::string ReadWholeFile(const std::string& path, std::string* contents) {
  std::error_code error;
  // A missing file fails here with the system's reason, before any open is tried.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) return "cannot read " + path + ": " + error.message();
  if (std::filesystem::is_directory(status)) return path + " is a directory, not a file";
  // Opened at the end so tellg gives the size, which is checked against the limit before any
  // memory is allocated.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return "cannot open " + path + ": " + SystemReason(errno);
  std::streamoff size = file.tellg();
  if (size < 0) return "cannot read " + path + ": " + SystemReason(errno);
  if (size > frontend::kMaxRequestBody) {
    return path + " is " + std::to_string(size) + " bytes, more than the " +
           std::to_string(frontend::kMaxRequestBody) + " bytes (" +
           std::to_string(frontend::kMaxRequestBody / (1024 * 1024)) +
           " MiB) that a whole request may hold";
  }
  contents->resize(static_cast<size_t>(size));
  // Back to the start, because the stream was opened positioned at the end.
  file.seekg(0);
  if (!file.read(contents->data(), size)) return "cannot read " + path + ": " + SystemReason(errno);
  return "";
}

std::string LoadImage(const std::string& path, std::vector<uint8_t>* image) {
  // An empty path means no image was asked for, which is not an error; an empty file is one.
  if (path.empty()) return "";
  std::string contents;
  std::string error = ReadWholeFile(path, &contents);
  if (!error.empty()) return error;
  if (contents.empty()) return "the image file " + path + " is empty";
  image->assign(contents.begin(), contents.end());
  return "";
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

}  // namespace

CliCommand ParseCommandLine(const std::vector<std::string>& args) {
  CliCommand command;
  // Help is checked before the subcommand, and a --help or -h anywhere after a known subcommand
  // wins over any option error.
  if (args.empty()) return UsageError(command, "no subcommand given; see --help");
  const std::string& first = args[0];
  if (IsHelpOption(first)) return Help(command, TopLevelHelp());
  if (first == "help") {
    if (args.size() == 1) return Help(command, TopLevelHelp());
    std::string help = SubcommandHelp(args[1]);
    // "help" with more than one name after it, or with an unknown subcommand, is a usage error.
    if (args.size() == 2 && !help.empty()) return Help(command, help);
    return UsageError(command, "usage: rovuzavevu-client help [SUBCOMMAND]");
  }
  const SubcommandSpec* spec = FindSubcommand(first);
  if (spec == nullptr) return UsageError(command, "unknown subcommand \"" + first + "\"");
  command.subcommand = first;
  for (const std::string& arg : args) {
    if (IsHelpOption(arg)) return Help(command, SubcommandHelp(first));
  }
  OptionValues values;
  std::string error = CollectOptions(args, *spec, &values);
  if (error.empty()) error = ApplyCommonOptions(values, &command);
  if (error.empty()) error = ApplyRequestOptions(values, *spec, &command);
  if (!error.empty()) return UsageError(command, error);
  command.action = CliAction::kRun;
  return command;
}

std::string LoadRequestFiles(CliCommand* command) {
  std::string error = LoadImage(command->image1Path, &command->request.image1);
  if (error.empty()) error = LoadImage(command->image2Path, &command->request.image2);
  if (error.empty() && !command->listFilePath.empty()) {
    std::string contents;
    error = ReadWholeFile(command->listFilePath, &contents);
    if (error.empty()) command->request.filterList = ListFromFile(contents);
  }
  // Checked after both sources, since only the file can bring a zero byte into the list.
  if (error.empty() && command->request.filterList.find('\0') != std::string::npos) {
    error = "the filter list holds a zero byte";
  }
  return error;
}

// Splits on commas and newlines, trims spaces, tabs and carriage returns, drops empty items and
// joins the rest with commas: " a ,\n\nb\r\n" gives the items " a ", "", "b\r" and "", which
// become "a,b".
std::string ListFromFile(const std::string& contents) {
  std::string list;
  size_t start = 0;
  // Using <= visits the item after the last separator; once end reaches the size, start passes it
  // and the loop ends.
  while (start <= contents.size()) {
    size_t end = contents.find_first_of(",\n", start);
    if (end == std::string::npos) end = contents.size();
    size_t first = start;
    size_t last = end;
    while (first < last && IsBlank(contents[first])) ++first;
    while (last > first && IsBlank(contents[last - 1])) --last;
    if (last > first) {
      if (!list.empty()) list += ',';
      list.append(contents, first, last - first);
    }
    start = end + 1;
  }
  return list;
}

std::string RegistryFilePath() {
  const char* file = std::getenv("ROVUZAVEVU_REGISTRY");
  // An empty variable counts as unset.
  return file != nullptr && file[0] != '\0' ? file : "/etc/rovuzavevu/registry.reg";
}

std::string ResolvePort(CliCommand* command) {
  // A port from --port wins, and nothing is reported.
  if (command->port != 0) return "";
  const std::string path = RegistryFilePath();
  // The service listens on the low 16 bits of its "Port" value; the client reads it the same way.
  command->port = static_cast<uint16_t>(config::GetServicePort() & 0xFFFF);
  if (command->port != 0) {
    return "port " + std::to_string(command->port) + ", the \"Port\" value of " + path;
  }
  command->port = kDefaultPort;
  std::string reason;
  // The file is opened only to word the reason; the port chosen does not depend on it, and errno
  // comes from the failed open.
  std::ifstream file(path);
  if (!file) {
    reason = "cannot be read (" + SystemReason(errno) + ")";
  } else {
    reason =
        "has no \"Port\" value of 1 to 65535 under HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu";
  }
  return "port " + std::to_string(kDefaultPort) + ", the default: the registry file " + path + " " +
         reason + " (give --port to choose)";
}

}  // namespace client
