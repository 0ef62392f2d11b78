// A mutex with an owning thread, a time-out on every wait, and abandonment.
//
// A thread that ends while it owns the mutex leaves it abandoned: the next Wait gives the mutex to
// its caller and reports kAbandoned, as a Windows mutex does. Wait and Release may be called from
// any thread; only the owner may release.
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

enum class WaitResult : uint32_t {
  kObject0 = 0,          // WAIT_OBJECT_0: the caller owns the mutex
  kAbandoned = 0x80,     // WAIT_ABANDONED: the caller owns it; the previous owner ended holding it
  kTimeout = 0x102,      // WAIT_TIMEOUT
  kFailed = 0xFFFFFFFF,  // WAIT_FAILED
};

class TimedMutex {
 public:
  // Creates an unowned mutex. Returns null when it cannot be created.
  static std::unique_ptr<TimedMutex> Create();
  ~TimedMutex();
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  // Waits at most the given service milliseconds (scaled by the time scale) for ownership.
  WaitResult Wait(uint32_t milliseconds);

  // Releases ownership. Returns false when the calling thread does not own the mutex.
  bool Release();

 private:
  TimedMutex();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
