/*
 * Unit tests of the command line. ParseCommandLine is checked for the request kind each subcommand
 * form selects, for option values reaching CliCommand, for usage errors and for help.
 * LoadRequestFiles and ListFromFile are checked for how image and list files are read and refused.
 * ResolvePort is checked against a registry file made by TempRegistry or named through
 * ROVUZAVEVU_REGISTRY. File cases build their inputs with the platform test helpers, so each case
 * reads only files it creates.
 */
#include "tools/client/client_cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/test_support.h"

namespace client {
namespace {

using Args = std::vector<std::string>;

// Each row pairs a subcommand form with the request kind it must select. The same subcommand
// selects a different kind once eye positions are added (enroll 120 becomes 126). Options may be
// written as --name value or --name=value.
TEST(ClientCliTest, EachFormSelectsItsKind) {
  struct Case {
    Args args;
    int kind;
  } cases[] = {
      {{"enroll", "--d-id", "d", "--o-id", "o", "--image", "f"}, 120},
      {{"enroll", "--d-id=d", "--o-id=o", "--image=f", "--eyes=1,2,3,4"}, 126},
      {{"verify", "--d-id", "d", "--o-id", "o", "--image", "f"}, 121},
      {{"verify", "--d-id", "d", "--o-id", "o", "--image", "f", "--eyes", "1,2,3,4"}, 129},
      {{"delete", "--d-id", "d", "--o-id", "o"}, 122},
      {{"search", "--image", "f"}, 123},
      {{"search", "--image", "f", "--eyes", "1,2,3,4", "--d-id", "d"}, 127},
      {{"count"}, 124},
      {{"compare", "--image1", "a", "--image2", "b"}, 125},
      {{"compare", "--image1", "a", "--image2", "b", "--eyes1", "1,2,3,4", "--eyes2", "5,6,7,8"},
       128},
      {{"search-variant-a", "--image", "f"}, 130},
      {{"search-variant-b", "--image", "f", "--d-id", "d", "--o-id", "o"}, 131},
      {{"search-variant-b", "--image", "f", "--eyes", "1,2,3,4"}, 132},
      {{"search-list", "--image", "f", "--list", "O1"}, 133},
      {{"search-list", "--image", "f", "--list-file", "l", "--eyes", "1,2,3,4"}, 134},
      {{"status"}, 135},
  };
  // The trace names the subcommand and the expected kind, so a failing row can be found. The
  // assertion prints command.text, which holds the usage error when parsing fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.kind));
    CliCommand command = ParseCommandLine(c.args);
    ASSERT_EQ(command.action, CliAction::kRun) << command.text;
    EXPECT_EQ(command.request.kind, c.kind);
    EXPECT_EQ(command.subcommand, c.args[0]);
  }
}

// Paths, eye positions, host, port and time-out must land in their fields, and omitted options
// must keep their defaults.
TEST(ClientCliTest, ValuesReachTheCommand) {
  CliCommand command =
      ParseCommandLine({"compare", "--image1", "one.jpg", "--image2=two.bmp", "--eyes1",
                        "-1,0,4294967295,-2147483648", "--eyes2", "5,6,7,8", "--host",
                        "matcher.example", "--port", "6123", "--timeout", "12"});
  ASSERT_EQ(command.action, CliAction::kRun) << command.text;
  EXPECT_EQ(command.image1Path, "one.jpg");
  EXPECT_EQ(command.image2Path, "two.bmp");
  // Eye values are read as 32-bit numbers, with negatives in two's complement: -1 becomes
  // 0xFFFFFFFF and -2147483648 becomes 0x80000000, while 4294967295 stays as written.
  EXPECT_EQ(command.request.eyes1.e1, 0xFFFFFFFFu);
  EXPECT_EQ(command.request.eyes1.e2, 0u);
  EXPECT_EQ(command.request.eyes1.e3, 0xFFFFFFFFu);
  EXPECT_EQ(command.request.eyes1.e4, 0x80000000u);
  EXPECT_EQ(command.request.eyes2.e4, 8u);
  EXPECT_EQ(command.host, "matcher.example");
  EXPECT_EQ(command.port, 6123);
  EXPECT_EQ(command.timeoutSeconds, 12u);

  CliCommand defaults =
      ParseCommandLine({"search-list", "--image", "f", "--list", "A;B", "--d-id", "x"});
  ASSERT_EQ(defaults.action, CliAction::kRun) << defaults.text;
  // A --list text is kept exactly as typed; the semicolon is not treated as a separator.
  EXPECT_EQ(defaults.request.filterList, "A;B");
  EXPECT_EQ(defaults.request.dId, "x");
  EXPECT_EQ(defaults.host, "127.0.0.1");
  // Port 0 records that --port was absent, leaving the choice to ResolvePort.
  EXPECT_EQ(defaults.port, 0);
  EXPECT_EQ(defaults.timeoutSeconds, 330u);
}

TEST(ClientCliTest, UsageErrors) {
  std::string id49(49, 'i');
  std::string id50(50, 'i');
  // Every line here must be refused with a non-empty reason. The lines cover unknown or extra
  // words, options a subcommand lacks, and missing or repeated options. They also cover
  // identifiers that are empty or 50 characters long, eye lists that are not four in-range decimal
  // numbers, and --eyes on the variant that takes none. The rest are --list together with
  // --list-file, ports 0, 65536 and -1, time-outs 0, 86401 and 1.5, and an empty host.
  Args cases[] = {
      {},
      {"frobnicate"},
      {"count", "extra"},
      {"count", "--d-id", "x"},                   // not an option of count
      {"delete", "--d-id", "d"},                  // --o-id missing
      {"delete", "--d-id", "", "--o-id", "o"},    // empty identifier
      {"delete", "--d-id", id50, "--o-id", "o"},  // 50 characters
      {"delete", "--d-id", id49, "--o-id", id50},
      {"search", "--image"},                       // no value
      {"search", "--image", "--eyes", "1,2,3,4"},  // a value that is an option
      {"search", "--image", "a", "--image", "b"},  // twice
      {"search", "--eyes", "1,2,3,4"},             // image missing
      {"search", "--image", "f", "--eyes", "1,2,3"},
      {"search", "--image", "f", "--eyes", "1,2,3,4,5"},
      {"search", "--image", "f", "--eyes", "1,2,,4"},
      {"search", "--image", "f", "--eyes", "1,2,3,4294967296"},
      {"search", "--image", "f", "--eyes", "1,2,3,-2147483649"},
      {"search", "--image", "f", "--eyes", "1,2,3,0x10"},
      {"search-variant-a", "--image", "f", "--eyes", "1,2,3,4"},
      {"search-list", "--image", "f"},  // no list
      {"search-list", "--image", "f", "--list", "a", "--list-file", "b"},
      {"compare", "--image1", "a"},
      {"compare", "--image1", "a", "--image2", "b", "--eyes1", "1,2,3,4"},
      {"compare", "--image", "a"},
      {"count", "--port", "0"},
      {"count", "--port", "65536"},
      {"count", "--port", "-1"},
      {"count", "--timeout", "0"},
      {"count", "--timeout", "86401"},
      {"count", "--timeout", "1.5"},
      {"count", "--host", ""},
      {"help", "frobnicate"},
  };
  for (const Args& args : cases) {
    std::string joined;
    // The joined arguments go into the failure message, so a wrongly accepted line can be
    // identified.
    for (const std::string& arg : args) joined += arg + " ";
    CliCommand command = ParseCommandLine(args);
    EXPECT_EQ(command.action, CliAction::kUsageError) << joined;
    EXPECT_FALSE(command.text.empty()) << joined;
  }
}

// 49 characters is the longest identifier accepted, and the message must state that limit. The
// id49 case above is refused only for its 50-character O_ID.
TEST(ClientCliTest, IdentifierErrorNamesTheLimit) {
  CliCommand command = ParseCommandLine({"delete", "--d-id", std::string(50, 'x'), "--o-id", "o"});
  EXPECT_EQ(command.action, CliAction::kUsageError);
  EXPECT_NE(command.text.find("longer than 49 characters"), std::string::npos) << command.text;
}

TEST(ClientCliTest, HelpEverywhere) {
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"help"}}) {
    CliCommand command = ParseCommandLine(args);
    EXPECT_EQ(command.action, CliAction::kHelp);
    EXPECT_EQ(command.text, TopLevelHelp());
  }
  // Ten subcommands are expected. Each must have its own help that starts with its usage line,
  // mentions the exit codes and --port, and appears in the top-level help.
  ASSERT_EQ(SubcommandNames().size(), 10u);
  for (const std::string& name : SubcommandNames()) {
    SCOPED_TRACE(name);
    std::string help = SubcommandHelp(name);
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(help.rfind("usage: rovuzavevu-client " + name + " ", 0), 0u) << help;
    EXPECT_NE(help.find("exit codes:"), std::string::npos);
    EXPECT_NE(help.find("--port PORT"), std::string::npos);
    EXPECT_NE(TopLevelHelp().find("rovuzavevu-client " + name + " "), std::string::npos);
    // --help wins over everything else on the line, even a broken option.
    for (const Args& args :
         {Args{name, "--help"}, Args{name, "--bogus", "-h"}, Args{"help", name}}) {
      // Help asked for after the subcommand, after an unknown option, or through help NAME must
      // all give exactly that subcommand's help.
      CliCommand command = ParseCommandLine(args);
      EXPECT_EQ(command.action, CliAction::kHelp);
      EXPECT_EQ(command.text, help);
    }
  }
  // The help names the request kinds a subcommand sends, the same kinds checked in
  // EachFormSelectsItsKind.
  EXPECT_NE(SubcommandHelp("enroll").find("Request kind 120; with --eyes, 126."),
            std::string::npos);
  EXPECT_NE(SubcommandHelp("compare").find("Request kind 125; with --eyes1 and --eyes2, 128."),
            std::string::npos);
  EXPECT_EQ(SubcommandHelp("frobnicate"), "");
}

TEST(ClientCliTest, FilesAreReadWhole) {
  // The explicit length of 11 keeps the embedded zero bytes, which a plain C string would cut off.
  std::string image1("\xFF\xD8\x00binary\x00\xFF\xD9", 11);
  platform::testing::TempFile first(image1);
  platform::testing::TempFile second("BM-second");
  platform::testing::TempFile list("O1\nO2\n");
  CliCommand command;
  command.image1Path = first.path();
  command.image2Path = second.path();
  command.listFilePath = list.path();
  // An empty result means every named file was read. The list file's lines are then joined by
  // commas.
  ASSERT_EQ(LoadRequestFiles(&command), "");
  EXPECT_EQ(std::string(command.request.image1.begin(), command.request.image1.end()), image1);
  EXPECT_EQ(std::string(command.request.image2.begin(), command.request.image2.end()), "BM-second");
  EXPECT_EQ(command.request.filterList, "O1,O2");
}

// A list file's O_IDs, however its lines end and wherever blank items stand; a --list text is
// sent as given.
TEST(ClientCliTest, ListFilesTolerateLineEndsAndBlankItems) {
  // Each row gives a list file's contents and the list expected, both from ListFromFile directly
  // and through LoadRequestFiles. Blanks inside an item survive and only those around it go. A
  // file of nothing but line ends and blanks gives an empty list.
  struct Case {
    const char* contents;
    const char* list;
  } cases[] = {
      {"O1", "O1"},
      {"O1\n", "O1"},
      {"O1\r\nO2\r\n", "O1,O2"},
      {"\n\nO1\n\n\nO2\n\n", "O1,O2"},
      {"O1, O2 ,,\tO3\t\n O4", "O1,O2,O3,O4"},
      {"John Smith\nJane  Doe\n", "John Smith,Jane  Doe"},
      {"Zo\xC3\xAB\r\n\xE5\xBC\xA0\xE4\xB8\x89\r\n", "Zo\xC3\xAB,\xE5\xBC\xA0\xE4\xB8\x89"},
      {"", ""},
      {"\r\n \n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListFromFile(c.contents), c.list) << c.contents;
    platform::testing::TempFile file(c.contents);
    CliCommand command;
    command.listFilePath = file.path();
    ASSERT_EQ(LoadRequestFiles(&command), "");
    EXPECT_EQ(command.request.filterList, c.list);
  }
  CliCommand text;
  text.request.filterList = "O1\n";
  // With no list file named, a --list text is left unchanged, its line end included.
  ASSERT_EQ(LoadRequestFiles(&text), "");
  EXPECT_EQ(text.request.filterList, "O1\n");
}

// Each unusable file says what is wrong with it: the system's reason, a directory by name, the
// limit that a file is over.
TEST(ClientCliTest, UnusableFilesSayWhy) {
  platform::testing::TempFolder folder;
  platform::testing::TempFile empty("");
  // The explicit length 5 keeps the zero byte between O1 and O2.
  platform::testing::TempFile zeroInList(std::string("O1\0O2", 5));
  const std::string large = folder.File("large.bmp");
  { std::ofstream create(large); }
  // This is one byte over 104857600 (100 × 1024 × 1024), the most a request may hold, so the size
  // check must refuse it.
  std::filesystem::resize_file(large, 100 * 1024 * 1024 + 1);  // sparse: no disk space taken
  struct Case {
    std::string image;
    std::string list;
    std::string error;
  } cases[] = {
      {"/nonexistent/face.jpg", "", "cannot read /nonexistent/face.jpg: No such file or directory"},
      {empty.path(), "", "the image file " + empty.path() + " is empty"},
      {folder.path(), "", folder.path() + " is a directory, not a file"},
      {large, "",
       large + " is 104857601 bytes, more than the 104857600 bytes (100 MiB) that a whole "
               "request may hold"},
      {"", "/nonexistent/list", "cannot read /nonexistent/list: No such file or directory"},
      {"", folder.path(), folder.path() + " is a directory, not a file"},
      {"", zeroInList.path(), "the filter list holds a zero byte"},
  };
  // Each case sets only one of the two paths; the expected errors show that an empty path is not
  // read.
  for (const Case& c : cases) {
    CliCommand command;
    command.image1Path = c.image;
    command.listFilePath = c.list;
    EXPECT_EQ(LoadRequestFiles(&command), c.error);
  }
  // A zero byte is refused in a --list text too, not only in a list file.
  CliCommand text;
  text.request.filterList = std::string("a\0b", 3);
  EXPECT_NE(LoadRequestFiles(&text), "");
}

TEST(ClientCliTest, PortFromTheRegistryWhenNotGiven) {
  platform::testing::TempRegistry registry(
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n\"Port\"=dword:00001b39\n");
  CliCommand command;
  // dword 00001b39 is hexadecimal 0x1B39, which is 6969. The note names both the value and the
  // file it came from.
  EXPECT_EQ(ResolvePort(&command), "port 6969, the \"Port\" value of " + registry.path());
  EXPECT_EQ(command.port, 0x1b39);

  command.port = 77;  // --port wins, and nothing is said
  EXPECT_EQ(ResolvePort(&command), "");
  EXPECT_EQ(command.port, 77);

  // The service listens on the low 16 bits; so does the client look.
  registry.Write(
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n\"Port\"=dword:00011b39\n");
  // 0x00011b39 does not fit in 16 bits. Its low 16 bits give 0x1B39 again, and a note is still
  // returned.
  command.port = 0;
  EXPECT_NE(ResolvePort(&command), "");
  EXPECT_EQ(command.port, 0x1b39);
}

// Without --port and without a port in the registry file, the client takes 7300 and says why.
TEST(ClientCliTest, WithoutAPortAnywhereTheDefaultIsTakenAndTheReasonGiven) {
  // Neither file yields a port: the first has no key at all, and the second's 0x00010000 has low
  // 16 bits of 0, outside 1 to 65535.
  for (const char* content : {"REGEDIT4\n",
                              "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n"
                              "\"Port\"=dword:00010000\n"}) {
    platform::testing::TempRegistry registry(content);
    CliCommand command;
    EXPECT_EQ(ResolvePort(&command),
              "port 7300, the default: the registry file " + registry.path() +
                  " has no \"Port\" value of 1 to 65535 under "
                  "HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu (give --port to choose)");
    EXPECT_EQ(command.port, 7300);
  }
  // Pointing ROVUZAVEVU_REGISTRY at a missing file shows that an unreadable file also falls back
  // to 7300, with the system's reason in the note.
  platform::testing::ScopedEnv missing("ROVUZAVEVU_REGISTRY", "/nonexistent/registry.reg");
  CliCommand command;
  EXPECT_EQ(ResolvePort(&command),
            "port 7300, the default: the registry file /nonexistent/registry.reg cannot be read "
            "(No such file or directory) (give --port to choose)");
  EXPECT_EQ(command.port, 7300);
}

}  // namespace
}  // namespace client
