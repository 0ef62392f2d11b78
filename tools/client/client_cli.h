// The command line of rovuzavevu-client: one subcommand per request kind, its options, the help
// texts, and the reading of the files that a request carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/client/client_request.h"

namespace client {

// Exit codes of the program.
constexpr int kExitSuccess = 0;
constexpr int kExitErrorResponse = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTransport = 3;

constexpr const char* kDefaultHost = "127.0.0.1";
// The port used when --port is not given and the registry file gives none: the port that
// scripts/run.sh starts the service on.
constexpr uint16_t kDefaultPort = 7300;
constexpr uint32_t kDefaultTimeoutSeconds = 330;

enum class CliAction { kRun, kHelp, kUsageError };

struct CliCommand {
  CliAction action = CliAction::kUsageError;
  std::string text;  // the help text (kHelp) or what is wrong (kUsageError)
  std::string subcommand;
  // Kind, identifiers, eye positions and a --list text; the files are read by LoadRequestFiles.
  ClientRequest request;
  std::string image1Path;
  std::string image2Path;
  std::string listFilePath;
  std::string host = kDefaultHost;  // a host name, or an IPv4 or IPv6 address
  uint16_t port = 0;                // 0 when --port was not given
  uint32_t timeoutSeconds = kDefaultTimeoutSeconds;
  bool json = false;  // --json: the answer as one JSON object
};

// Parses the arguments that follow the program name.
CliCommand ParseCommandLine(const std::vector<std::string>& args);

// Reads the image files and the list file named by the command into its request. Returns "" or
// the usage error: a file that cannot be read (with the system's reason), a directory, an empty
// image, a file larger than a request may be (naming the limit), a list holding a zero byte.
std::string LoadRequestFiles(CliCommand* command);

// The filter list of a list file: its O_IDs, one per line or separated by commas; blanks around
// each, CR line ends and blank items are dropped. Joined by commas.
std::string ListFromFile(const std::string& contents);

// When --port was not given: the "Port" value of the registry file when it can be read and gives
// one, else kDefaultPort. Returns the note that says which port and why ("" when --port was
// given).
std::string ResolvePort(CliCommand* command);

// The registry file the client reads: ROVUZAVEVU_REGISTRY, or /etc/rovuzavevu/registry.reg.
std::string RegistryFilePath();

std::string TopLevelHelp();
// The help of one subcommand, "" for an unknown name.
std::string SubcommandHelp(const std::string& name);
// The names of all subcommands, in the order of the help.
std::vector<std::string> SubcommandNames();

}  // namespace client
