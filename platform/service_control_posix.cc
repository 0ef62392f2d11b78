#include <systemd/sd-daemon.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "platform/event_log.h"
#include "platform/service_control.h"
#include "platform/signals.h"
#include "platform/thread.h"

namespace platform {
namespace {

constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr ServiceStatusHandle kStatusHandle = 1;

// The controls waiting for the dispatcher thread, and whether the service main has returned.
struct Dispatcher {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<uint32_t> controls;
  bool mainReturned = false;
  ServiceControlHandlerFunction handler = nullptr;
  bool managed = false;  // under a service manager (NOTIFY_SOCKET), else in console mode
};

Dispatcher g_dispatcher;
thread_local uint32_t t_lastError = 0;

bool EnvironmentSet(const char* name, const char* value = nullptr) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return false;
  return value == nullptr || strcmp(text, value) == 0;
}

void QueueControl(uint32_t control) {
  std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
  g_dispatcher.controls.push_back(control);
  g_dispatcher.changed.notify_all();
}

// Calls the handler for each control until the service main has returned.
void DispatchControls() {
  std::unique_lock<std::mutex> lock(g_dispatcher.mutex);
  for (;;) {
    g_dispatcher.changed.wait(
        lock, [] { return g_dispatcher.mainReturned || !g_dispatcher.controls.empty(); });
    if (g_dispatcher.mainReturned) return;
    uint32_t control = g_dispatcher.controls.front();
    g_dispatcher.controls.pop_front();
    ServiceControlHandlerFunction handler = g_dispatcher.handler;
    lock.unlock();
    if (handler != nullptr) handler(control);
    lock.lock();
  }
}

std::string StatusText(const ServiceStatus& status) {
  char text[512];
  snprintf(text, sizeof text,
           "X_SERVICE_STATE=%u\nX_CHECKPOINT=%u\nX_WAIT_HINT=%u\nX_WIN32_EXIT_CODE=%u\n"
           "STATUS=%s",
           status.currentState, status.checkPoint, status.waitHint, status.win32ExitCode,
           ServiceStateName(status.currentState));
  std::string message = text;
  if (status.currentState == kServiceRunning) message += "\nREADY=1";
  if (status.currentState == kServiceStopPending) message += "\nSTOPPING=1";
  if (status.waitHint != 0) {
    message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.waitHint} * 1000);
  }
  return message;
}

}  // namespace

const char* ServiceStateName(uint32_t state) {
  switch (state) {
    case kServiceStopped:
      return "SERVICE_STOPPED";
    case kServiceStartPending:
      return "SERVICE_START_PENDING";
    case kServiceStopPending:
      return "SERVICE_STOP_PENDING";
    case kServiceRunning:
      return "SERVICE_RUNNING";
    case 5:
      return "SERVICE_CONTINUE_PENDING";
    case 6:
      return "SERVICE_PAUSE_PENDING";
    case kServicePaused:
      return "SERVICE_PAUSED";
    default:
      return "SERVICE_UNKNOWN";
  }
}

bool StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction serviceMain) {
  g_dispatcher.managed = EnvironmentSet("NOTIFY_SOCKET");
  if (!g_dispatcher.managed && !EnvironmentSet("ROVUZAVEVU_CONSOLE", "1")) {
    t_lastError = kErrorFailedServiceControllerConnect;
    return false;
  }
  // Signals are blocked here, before any other thread exists, so that every thread inherits the
  // mask and only the signal thread receives them.
  if (!StartControlSignalThread(QueueControl)) {
    t_lastError = kErrorNotEnoughMemory;
    return false;
  }
  bool started = StartDetachedThread([serviceName, serviceMain] {
    char* argv[] = {const_cast<char*>(serviceName), nullptr};
    serviceMain(1, argv);
    std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
    g_dispatcher.mainReturned = true;
    g_dispatcher.changed.notify_all();
  });
  if (!started) {
    t_lastError = kErrorNotEnoughMemory;
    return false;
  }
  DispatchControls();
  return true;
}

ServiceStatusHandle RegisterServiceCtrlHandler(const char* /*name*/,
                                               ServiceControlHandlerFunction handler) {
  std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
  g_dispatcher.handler = handler;
  return kStatusHandle;
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  if (handle != kStatusHandle) {
    t_lastError = kErrorInvalidHandle;
    return false;
  }
  std::string message = StatusText(status);
  if (!g_dispatcher.managed) {
    std::string line = "service status: " + message;
    for (char& c : line) c = c == '\n' ? ' ' : c;
    WriteDebugLine(line.c_str());
    return true;
  }
  int sent = sd_notify(0, message.c_str());
  if (sent <= 0) {
    t_lastError = sent < 0 ? static_cast<uint32_t>(-sent) : kErrorInvalidHandle;
    return false;
  }
  return true;
}

uint32_t WatchdogPingIntervalMs() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return 0;
  const uint64_t half = usec / 2000;
  return half == 0 ? 1 : static_cast<uint32_t>(std::min<uint64_t>(half, UINT32_MAX));
}

bool NotifyWatchdog() {
  return sd_notify(0, "WATCHDOG=1") > 0;
}

uint32_t GetLastServiceError() {
  return t_lastError;
}

}  // namespace platform
