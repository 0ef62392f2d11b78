// Service control manager stand-in.
//
// A process is under a service manager when NOTIFY_SOCKET is set (systemd's notification
// protocol); ROVUZAVEVU_CONSOLE=1 runs it in the foreground with its status reports on the debug
// output. With neither, StartServiceCtrlDispatcher fails with 1063
// (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), as a service started outside its manager does.
//
// Controls arrive as signals (SIGTERM and SIGINT stop, SIGUSR1 pauses, SIGUSR2 continues, SIGHUP
// says the parameters changed); the dispatcher thread turns each into one call of the registered
// handler. Each SetServiceStatus sends one notification datagram:
//   X_SERVICE_STATE=<n> X_CHECKPOINT=<n> X_WAIT_HINT=<ms> X_WIN32_EXIT_CODE=<n> STATUS=<state>
// plus STOPPING=1 for stop pending and EXTEND_TIMEOUT_USEC= from a non-zero wait hint. While a
// status text is set (SetServiceStatusText), STATUS= carries that text instead of the state
// name. READY=1 is not part of a status report: ReportServiceReady sends it on its own, once
// clients can connect.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;

constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServicePaused = 7;

struct ServiceStatus {
  uint32_t serviceType = 0;
  uint32_t currentState = 0;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

using ServiceMainFunction = void (*)(int argc, char** argv);
using ServiceControlHandlerFunction = void (*)(uint32_t control);
using ServiceStatusHandle = uintptr_t;

// Runs serviceMain on a thread of its own and dispatches controls to the handler that it
// registers, on the calling thread, until serviceMain has returned. False when the process is
// not under a service manager (GetLastServiceError gives 1063) or the threads cannot start.
bool StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction serviceMain);

// Registers the control handler of the running service; 0 on failure.
ServiceStatusHandle RegisterServiceCtrlHandler(const char* name,
                                               ServiceControlHandlerFunction handler);

// Reports the status to the service manager. False when the report could not be sent.
bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

// Says in words what the service waits for: sends STATUS=<text> on its own and keeps the text
// for the next status reports. An empty text sends nothing (and drops a text not yet sent) and
// gives STATUS= back to the state name. Any thread may call it. This and ReportServiceReady
// never wait for the service manager: their notifications go out in order from a thread of the
// layer, and while one is under way only the newest text is kept. False only when that thread
// cannot be started.
bool SetServiceStatusText(ServiceStatusHandle handle, const std::string& text);

// Tells the service manager that clients can connect: READY=1 with STATUS=<state name of
// status>, on its own; clears the status text. Any thread may call it.
bool ReportServiceReady(ServiceStatusHandle handle, const ServiceStatus& status);

// Tells the service manager that a reload of the configuration begins (RELOADING=1 with
// MONOTONIC_USEC=, as it asks) or has ended (READY=1). In console mode, a debug line.
bool ReportServiceReloading(bool reloading);

// The error code of the last failed call of this stand-in on the calling thread (GetLastError).
uint32_t GetLastServiceError();

// The service manager's watchdog (WATCHDOG_USEC, and WATCHDOG_PID when set, naming this process):
// the interval at which the service reports that it is alive, half of the manager's time-out, in
// real milliseconds (at least 1); 0 when no watchdog watches this process.
uint32_t WatchdogPingIntervalMs();

// Reports to the service manager that the service is alive (WATCHDOG=1). False when it could not
// be sent (no manager, or the send failed).
bool NotifyWatchdog();

// The notification text of one status report (exposed for tests).
const char* ServiceStateName(uint32_t state);

}  // namespace platform
