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
  std::string host = kDefaultHost;
  uint16_t port = 0;  // 0 when --port was not given
  uint32_t timeoutSeconds = kDefaultTimeoutSeconds;
};

// Parses the arguments that follow the program name.
CliCommand ParseCommandLine(const std::vector<std::string>& args);

// Reads the image files and the list file named by the command into its request. Returns "" or
// the usage error (unreadable, empty or too large file, a list holding a zero byte).
std::string LoadRequestFiles(CliCommand* command);

// Sets the port from the registry file when --port was not given. Returns "" or the usage
// error asking for --port.
std::string ResolvePort(CliCommand* command);

std::string TopLevelHelp();
// The help of one subcommand, "" for an unknown name.
std::string SubcommandHelp(const std::string& name);
// The names of all subcommands, in the order of the help.
std::vector<std::string> SubcommandNames();

}  // namespace client
