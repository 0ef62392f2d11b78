// The Rovuzavevu service process.
#include <cstdio>
#include <cstring>

#include "platform/descriptors.h"
#include "platform/memory.h"
#include "platform/thread.h"
#include "service/broker.h"
#include "service/service_host.h"

namespace {

// Request bodies reach 100 MiB; each goes back to the system when its request is done.
constexpr size_t kLargeBlockBytes = 1024 * 1024;

constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage: rovuzavevu [--help | --version]\n"
    "\n"
    "The Rovuzavevu request broker between face-recognition clients and Node Services. It runs\n"
    "as a service: under a service manager that sets NOTIFY_SOCKET (the systemd unit\n"
    "deploy/rovuzavevu.service), or in the foreground with ROVUZAVEVU_CONSOLE=1. Started with\n"
    "neither, it refuses to run (StartServiceCtrlDispatcher error 1063) and exits with 1.\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Environment:\n"
    "  ROVUZAVEVU_REGISTRY  the registry file with the settings (default\n"
    "                       /etc/rovuzavevu/registry.reg; see deploy/registry.reg)\n"
    "  ROVUZAVEVU_EVENTLOG  the event-log file (default: standard error)\n"
    "  ROVUZAVEVU_CONSOLE   1 runs the service in the foreground without a service manager\n"
    "  ODBCINI, ODBCSYSINI  where unixODBC finds the data source VIRIROR\n"
    "\n"
    "Controls: SIGTERM or SIGINT stops, SIGUSR1 pauses, SIGUSR2 continues, SIGHUP interrogates.\n"
    "Until clients can connect, the service manager's status line says what start-up waits for.\n"
    "Exit status: 0 after a requested stop, 1 when the service could not run or ended because of\n"
    "a fault, 2 for an unknown option.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
      printf("rovuzavevu %s\n", service::kServiceVersion);
      return 0;
    }
    fprintf(stderr, "rovuzavevu: unknown option '%s'\nTry 'rovuzavevu --help'.\n", argv[1]);
    return kExitUsage;
  }
  platform::ReturnLargeBlocksToTheSystem(kLargeBlockBytes);
  // Client connections, node connections and database sessions all take descriptors; the soft
  // limit a service manager leaves (often 1024) is raised to what the hard limit allows.
  platform::RaiseDescriptorLimit();
  platform::ExitProcess(service::RunServiceProcess());
}
