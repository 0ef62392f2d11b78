#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "platform/service_control.h"
#include "platform/signals.h"
#include "platform/standard_output.h"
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

// What the service waits for, in words; empty when it waits for nothing.
std::mutex g_statusTextLock;
std::string g_statusText;

std::string CurrentStatusText(const ServiceStatus& status) {
  std::lock_guard<std::mutex> lock(g_statusTextLock);
  return g_statusText.empty() ? ServiceStateName(status.currentState) : g_statusText;
}

// Sends one notification (or, in console mode, writes it as a debug line).
bool Notify(const std::string& message) {
  if (!g_dispatcher.managed) {
    std::string line = "service status: " + message;
    for (char& c : line) c = c == '\n' ? ' ' : c;
    WriteDebugOutputLine(line.c_str());
    return true;
  }
  int sent = sd_notify(0, message.c_str());
  if (sent <= 0) {
    t_lastError = sent < 0 ? static_cast<uint32_t>(-sent) : kErrorInvalidHandle;
    return false;
  }
  return true;
}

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
           "X_SERVICE_STATE=%u\nX_CHECKPOINT=%u\nX_WAIT_HINT=%u\nX_WIN32_EXIT_CODE=%u\n",
           status.currentState, status.checkPoint, status.waitHint, status.win32ExitCode);
  std::string message = text;
  message += "STATUS=" + CurrentStatusText(status);
  if (status.currentState == kServiceStopPending) message += "\nSTOPPING=1";
  if (status.waitHint != 0) {
    message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.waitHint} * 1000);
  }
  return message;
}

// Start-up's words (STATUS= texts and READY=1) go out from a thread of their own, so that a
// service manager that is slow to read its socket never holds up the start-up that reports
// them. While one is being sent, the ones that follow wait in a queue of at most two: a READY=1
// (which carries the current status and so replaces everything before it) and the newest text.
class ProgressNotifier {
 public:
  // False when the sending thread cannot be started.
  bool Post(std::string message, bool ready) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready) {
      queue_.clear();
    } else if (!queue_.empty() && !queue_.back().ready) {
      queue_.pop_back();
    }
    queue_.push_back({std::move(message), ready});
    if (!started_) {
      started_ = StartDetachedThread([this] { SendAll(); });
      if (!started_) {
        queue_.clear();
        t_lastError = kErrorNotEnoughMemory;
        return false;
      }
    }
    changed_.notify_all();
    return true;
  }

  // Forgets the texts not yet sent (a READY=1 still goes out).
  void DropTexts() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!queue_.empty() && !queue_.back().ready) queue_.pop_back();
  }

 private:
  struct Message {
    std::string text;
    bool ready;
  };

  // Runs for the rest of the process.
  void SendAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !queue_.empty(); });
      Message next = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (!Notify(next.text)) {
        std::string line =
            "Rovuzavevu: SetServiceStatus error " + std::to_string(GetLastServiceError());
        WriteDebugOutputLine(line.c_str());
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Message> queue_;
  bool started_ = false;
};

ProgressNotifier g_progress;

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
  return Notify(StatusText(status));
}

bool SetServiceStatusText(ServiceStatusHandle handle, const std::string& text) {
  if (handle != kStatusHandle) {
    t_lastError = kErrorInvalidHandle;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(g_statusTextLock);
    g_statusText = text;
    for (char& c : g_statusText) c = c == '\n' ? ' ' : c;  // one line, as STATUS= must be
  }
  if (text.empty()) {
    g_progress.DropTexts();
    return true;
  }
  return g_progress.Post("STATUS=" + CurrentStatusText(ServiceStatus{}), false);
}

bool ReportServiceReady(ServiceStatusHandle handle, const ServiceStatus& status) {
  if (handle != kStatusHandle) {
    t_lastError = kErrorInvalidHandle;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(g_statusTextLock);
    g_statusText.clear();
  }
  return g_progress.Post("READY=1\nSTATUS=" + CurrentStatusText(status), true);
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

bool ReportServiceReloading(bool reloading) {
  if (!reloading) return Notify("READY=1");
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t usec =
      static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  return Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

uint32_t GetLastServiceError() {
  return t_lastError;
}

}  // namespace platform
