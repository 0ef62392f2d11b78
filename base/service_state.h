// ServiceState: what the running parts of the service tell each other, in one object that the
// start-up owner makes and hands to the listener, the supervisor and the health check (nothing
// of it is process-wide).
//
// The flags keep their meanings: listenerActive is 1 while the listener serves clients (the
// supervisor clears it when it carries out a stop); accepting is 1 while the accept loop runs on
// a healthy socket; restartRequested is set by a listener that ended on a fault and cleared by the
// supervisor when it restarts one; hitScoreThreshold (1..1000) is what node requests carry, set at
// every listener start. A stop request is set once and never cleared; threads that wait for it
// wait on a condition and wake as soon as it comes. Any thread may use any member.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace base {

class ServiceState {
 public:
  std::atomic<int32_t> listenerActive{0};
  std::atomic<uint8_t> accepting{0};
  std::atomic<uint8_t> restartRequested{0};
  std::atomic<uint32_t> hitScoreThreshold{1000};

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
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock,
                             std::chrono::milliseconds(platform::ScaledMilliseconds(milliseconds)),
                             [this] { return stopRequested_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopRequested_ = false;
};

}  // namespace base
