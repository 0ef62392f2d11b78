#include "service/service_host.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/report.h"
#include "platform/clock.h"
#include "platform/service_control.h"
#include "platform/signals.h"
#include "platform/thread.h"
#include "service/broker.h"

namespace service {
namespace {

using base::DebugPrint;
using base::ReportInfo;

constexpr uint32_t kServiceTypeOwnAndShareProcess = 0x30;
constexpr uint32_t kAcceptStopAndPauseContinue = 3;
constexpr uint32_t kStopWaitHintMs = 120000;
constexpr uint32_t kFinalStopWaitHintMs = 300000;
constexpr uint32_t kStopGraceMs = 5000;

constexpr uint32_t kKeep = 0xFFFFFFFF;
// The Win32 exit code of a service that ended because of a fault (a failed start routine too).
constexpr uint32_t kFaultExitCode = 0xFFFFFFFF;

// The status record, written by the service main thread and the control handler. The lock keeps
// each update and its report whole; the stop sequence waits on the condition for a stop.
std::mutex g_statusLock;
std::condition_variable g_statusChanged;
platform::ServiceStatus g_status;
std::atomic<uint32_t> g_currentState{platform::kServiceStartPending};
platform::ServiceStatusHandle g_statusHandle = 0;
// Set when start-up cannot go on: the stop that follows ends the service with a fault.
std::atomic<bool> g_faultStop{false};

void ReportLocked(uint32_t state, uint32_t checkPoint, uint32_t waitHint, uint32_t exitCode) {
  g_status.currentState = state;
  if (checkPoint != kKeep) g_status.checkPoint = checkPoint;
  if (waitHint != kKeep) g_status.waitHint = waitHint;
  if (exitCode != kKeep) g_status.win32ExitCode = exitCode;
  g_currentState = state;
  g_statusChanged.notify_all();
  if (!platform::SetServiceStatus(g_statusHandle, g_status)) {
    DebugPrint("Rovuzavevu: SetServiceStatus error %ld",
               static_cast<long>(platform::GetLastServiceError()));
  }
}

// Sets the state (and the check point, wait hint and exit code unless kKeep) and reports it.
void Report(uint32_t state, uint32_t checkPoint = kKeep, uint32_t waitHint = kKeep,
            uint32_t exitCode = kKeep) {
  std::lock_guard<std::mutex> lock(g_statusLock);
  ReportLocked(state, checkPoint, waitHint, exitCode);
}

// A stop that arrived while the service was starting must not be overwritten by the running
// report, or the stop sequence would wait for ever.
void ReportRunningUnlessStopping() {
  std::lock_guard<std::mutex> lock(g_statusLock);
  if (g_status.currentState == platform::kServiceStopPending) return;
  ReportLocked(platform::kServiceRunning, 0, 0, kKeep);
}

// The broker lives as long as the process; its threads use it to the end.
Broker& TheBroker() {
  static Broker broker;
  return broker;
}

// Start-up's progress, as the service manager shows it: what it waits for, and READY=1 once
// clients can connect. A stop ends the waits; what they say then no longer matters.
template <typename Send>
void ReportProgress(Send send) {
  std::lock_guard<std::mutex> lock(g_statusLock);
  const uint32_t state = g_status.currentState;
  if (state == platform::kServiceStopPending || state == platform::kServiceStopped) return;
  if (!send()) {
    DebugPrint("Rovuzavevu: SetServiceStatus error %ld",
               static_cast<long>(platform::GetLastServiceError()));
  }
}

void ReportWaiting(const std::string& what) {
  ReportProgress([&] { return platform::SetServiceStatusText(g_statusHandle, what); });
}

void ReportServing() {
  ReportProgress([] { return platform::ReportServiceReady(g_statusHandle, g_status); });
}

// Start-up cannot go on at all: the service stops as for a stop control, and ends with a fault
// so that the service manager may start it again.
void StopForFault() {
  g_faultStop = true;
  ReportInfo("Rovuzavevu Service stops: its start-up cannot go on.");
  ServiceControlHandler(platform::kControlStop);
}

void RunStopSequence() {
  {
    std::unique_lock<std::mutex> lock(g_statusLock);
    g_statusChanged.wait(lock, [] {
      return g_currentState == platform::kServiceStopPending ||
             g_currentState == platform::kServiceStopped;
    });
  }
  TheBroker().RequestStop();
  Report(platform::kServiceStopPending, 1, kStopWaitHintMs, 0);
  // The listener, its supervisor and the health check get this long to see the stop flag; the
  // service does not wait for the threads themselves.
  platform::Sleep(kStopGraceMs);
  Report(platform::kServiceStopPending, 2, kFinalStopWaitHintMs, 0);
  base::WritePendingRepeats();
  ReportInfo("Rovuzavevu Stopped");
}

}  // namespace

int RunServiceProcess() {
  if (!platform::StartServiceCtrlDispatcher(kServiceName, ServiceMain)) {
    const uint32_t error = platform::GetLastServiceError();
    DebugPrint("Rovuzavevu: StartServiceCtrlDispatcher error = %d", static_cast<long>(error));
    if (error == platform::kErrorFailedServiceControllerConnect) {
      DebugPrint(
          "Rovuzavevu: not started by a service manager (NOTIFY_SOCKET is not set); "
          "ROVUZAVEVU_CONSOLE=1 runs it in the foreground, and --help tells more.",
          0);
    }
    return 1;
  }
  std::lock_guard<std::mutex> lock(g_statusLock);
  return g_status.win32ExitCode != 0 ? 1 : 0;
}

void ServiceMain(int argc, char** argv) {
  g_status = platform::ServiceStatus{};
  g_status.serviceType = kServiceTypeOwnAndShareProcess;
  g_status.currentState = platform::kServiceStartPending;
  g_status.controlsAccepted = kAcceptStopAndPauseContinue;
  g_statusHandle = platform::RegisterServiceCtrlHandler(kControlHandlerName, ServiceControlHandler);
  if (g_statusHandle == 0) {
    DebugPrint("Rovuzavevur: RegisterServiceCtrlHandler failed %d",
               static_cast<long>(platform::GetLastServiceError()));
    g_status.win32ExitCode = kFaultExitCode;  // not reported; the process ends with a fault
    return;
  }
  uint32_t specificError = 0;
  int started = StartRovuzavevu(argc, argv, &specificError);
  if (started != 0) {
    Report(platform::kServiceStopped, 0, 0, static_cast<uint32_t>(started));
    return;
  }
  ReportRunningUnlessStopping();
  RunStopSequence();
  Report(platform::kServiceStopped, 0, 0, g_faultStop ? kFaultExitCode : 0);
}

void ServiceControlHandler(uint32_t code) {
  switch (code) {
    case platform::kControlStop: {
      std::lock_guard<std::mutex> lock(g_statusLock);
      platform::SetServiceStatusText(g_statusHandle, "");  // start-up waits no longer
      ReportLocked(platform::kServiceStopPending, 0, kStopWaitHintMs, 0);
      return;
    }
    case platform::kControlPause:
      Report(platform::kServicePaused);
      return;
    case platform::kControlContinue:
      Report(platform::kServiceRunning);
      return;
    case platform::kControlInterrogate:
      Report(g_currentState);
      return;
    case platform::kControlParamChange:
      TheBroker().RequestReload();
      return;
    default:
      DebugPrint("Rovuzavevu: Unrecognized opcode %ld", static_cast<long>(code));
      Report(g_currentState);
  }
}

int StartRovuzavevu(int /*argc*/, char** /*argv*/, uint32_t* /*specificError*/) {
  Broker& broker = TheBroker();
  broker.state().SetProgressSink({ReportWaiting, ReportServing, StopForFault});
  return broker.Start() ? 0 : -1;
}

}  // namespace service
