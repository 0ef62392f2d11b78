// ServiceState: what the running parts of the service tell each other, in one object that the
// start-up owner makes and hands to the listener, the supervisor and the health check (nothing
// of it is process-wide).
//
// The flags keep their meanings: listenerActive is 1 while the listener serves clients (the
// supervisor clears it when it carries out a stop); accepting is 1 while the accept loop runs on
// a healthy socket; restartRequested is set by a listener that ended on a fault and cleared by the
// supervisor when it restarts one; hitScoreThreshold (1..1000) is what node requests carry, set at
// every listener start. A stop request is set once and never cleared; threads that wait for it
// wait on a condition and wake as soon as it comes, or, with WaitForStopOr, also as soon as
// something of their own holds after a Wake. Any thread may use any member.
//
// Start-up progress goes to the service manager through the sink that the start-up owner sets
// before any thread starts: what start-up waits for, in words (ReportWaiting), that clients can
// connect (ReportServing), and that start-up cannot go on at all, so the service must end with a
// fault (ReportStartupFailed). Without a sink the reports go nowhere.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "platform/clock.h"

namespace base {

class ServiceState {
 public:
  std::atomic<int32_t> listenerActive{0};
  std::atomic<uint8_t> accepting{0};
  std::atomic<uint8_t> restartRequested{0};
  std::atomic<uint32_t> hitScoreThreshold{1000};

  struct ProgressSink {
    std::function<void(const std::string&)> waiting;
    std::function<void()> serving;
    std::function<void()> failed;
  };
  void SetProgressSink(ProgressSink sink) { sink_ = std::move(sink); }
  void ReportWaiting(const std::string& what) const {
    if (sink_.waiting) sink_.waiting(what);
  }
  void ReportServing() const {
    if (sink_.serving) sink_.serving();
  }
  void ReportStartupFailed() const {
    if (sink_.failed) sink_.failed();
  }

  void RequestStop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopRequested_ = true;
    }
    changed_.notify_all();
  }
  bool StopRequested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopRequested_;
  }
  // Waits up to the given service milliseconds; true as soon as a stop is requested.
  bool WaitForStop(uint32_t milliseconds) {
    return WaitForStopOr(milliseconds, [] { return false; });
  }
  // Waits up to the given service milliseconds until a stop is requested (true) or ready() holds
  // (false; false also when the time is out). ready is looked at under the state's lock, first and
  // after every Wake, so it must take no lock that a caller of Wake may hold.
  template <typename Ready>
  bool WaitForStopOr(uint32_t milliseconds, Ready ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(platform::ScaledMilliseconds(milliseconds)),
                      [&] { return stopRequested_ || ready(); });
    return stopRequested_;
  }
  // Wakes the threads in WaitForStopOr to look at their condition again.
  void Wake() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopRequested_ = false;
  ProgressSink sink_;  // set before the threads start, only read afterwards
};

}  // namespace base
