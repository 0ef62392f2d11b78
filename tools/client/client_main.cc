// rovuzavevu-client: sends one request to the Rovuzavevu and prints its response, for people or
// (--json) as one JSON object for scripts.
// See `rovuzavevu-client --help` for the subcommands, options and exit codes.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "tools/client/client_cli.h"
#include "tools/client/client_exchange.h"
#include "tools/client/client_format.h"
#include "tools/client/client_request.h"
#include "tools/client/client_response.h"

namespace {

// The receives of the exchange end at the time-out with their own text; the watchdog fires a
// little later and covers what the socket layer cannot bound: a connect to a silent host, a
// send into a peer that stopped reading.
constexpr uint32_t kWatchdogGraceMs = 1000;

// Whoever sets this first ends the program: the main thread with the response, or the watchdog.
std::atomic<bool> exchangeOver{false};

void StartWatchdog(uint32_t timeoutSeconds) {
  uint32_t delay = timeoutSeconds * 1000 + kWatchdogGraceMs;
  platform::StartDetachedThread([delay, timeoutSeconds] {
    platform::Sleep(delay);
    if (exchangeOver.exchange(true)) return;
    fprintf(stderr, "rovuzavevu-client: no complete exchange within %u s\n", timeoutSeconds);
    fflush(stderr);
    std::_Exit(client::kExitTransport);
  });
}

int Fail(int code, const std::string& text) {
  fprintf(stderr, "rovuzavevu-client: %s\n", client::Printable(text).c_str());
  return code;
}

int Report(const client::DecodedResponse& response, bool json) {
  if (!response.ok)
    return Fail(client::kExitTransport, "malformed response: " + response.malformed);
  const bool failed = response.code == frontend::kErrorResponse;
  if (json) {
    fputs(client::FormatJson(response).c_str(), stdout);
  } else if (failed) {
    return Fail(client::kExitErrorResponse, "the service answered: " + response.errorText);
  } else {
    fputs(client::FormatSuccess(response).c_str(), stdout);
  }
  return failed ? client::kExitErrorResponse : client::kExitSuccess;
}

int Run(client::CliCommand& command) {
  std::string error = client::LoadRequestFiles(&command);
  if (!error.empty()) return Fail(client::kExitUsage, error);
  std::string portNote = client::ResolvePort(&command);
  if (!portNote.empty()) {
    fprintf(stderr, "rovuzavevu-client: %s\n", client::Printable(portNote).c_str());
  }
  client::EncodedRequest encoded = client::EncodeRequest(command.request);
  if (!encoded.ok) return Fail(client::kExitUsage, encoded.error);

  StartWatchdog(command.timeoutSeconds);
  client::ExchangeResult exchange = client::ExchangeFrame(command.host, command.port, encoded.frame,
                                                          command.timeoutSeconds * 1000);
  if (exchangeOver.exchange(true)) return client::kExitTransport;  // the watchdog is ending it
  if (!exchange.ok) return Fail(client::kExitTransport, exchange.error);
  return Report(client::DecodeResponse(command.request.kind, exchange.response.data(),
                                       exchange.response.size()),
                command.json);
}

}  // namespace

int main(int argc, char** argv) {
  client::CliCommand command =
      client::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (command.action) {
    case client::CliAction::kHelp:
      fputs(command.text.c_str(), stdout);
      return client::kExitSuccess;
    case client::CliAction::kUsageError:
      return Fail(client::kExitUsage, command.text);
    case client::CliAction::kRun:
      break;
  }
  return Run(command);
}
