// ProcessorMutex ("__ProcessorMutex" in messages): lets one piece of node work run at a time in
// the whole service. Every client request holds it while its operation runs (its response is
// written after, so that a client slow to take it holds up nobody else); the health check holds it
// while it checks one node. The distribution manager owns the
// one instance, made with the manager and kept for its life (a restarted listener keeps it).
//
// Get waits at most 105 seconds (scaled by the time scale); on failure *error gets one of the
// texts below. An abandoned mutex (its holder ended while holding it) is released at once and the
// call fails like a time-out. The mutex belongs to the thread that got it; Hold releases it when
// it goes out of scope.
//
// Every wait is counted in the service's metrics (its duration, and whether it gave up), and the
// mutex knows since when its holder has it (HeldForMs), so that the service can tell a holder that
// stays beyond the time-out that the waiters apply.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/text.h"

namespace platform {
class TimedMutex;
}

namespace distribution {

constexpr uint32_t kProcessorMutexWaitMs = 105000;
constexpr const char* kProcessorMutexCreateText =
    "Mutex Creation Failed in ProcessorMutexInit(): __ProcessorMutex";
constexpr const char* kProcessorMutexMissingText = "Mutex Not Created: __ProcessorMutex";
constexpr const char* kProcessorMutexTimeoutText = "ProcessorMutexGet - mutex timeout";

class ProcessorMutex {
 public:
  ProcessorMutex();
  ~ProcessorMutex();
  ProcessorMutex(const ProcessorMutex&) = delete;
  ProcessorMutex& operator=(const ProcessorMutex&) = delete;

  // False when the mutex could not be created; every Get fails then.
  bool IsCreated() const { return mutex_ != nullptr; }
  bool Get(base::ErrorText* error);
  void Release();
  // How long, in service milliseconds, the present holder has held the mutex; 0 when it is free.
  int64_t HeldForMs() const;

  // The mutex held for a scope: Get at construction, Release at the end when it was had (or at
  // an earlier Release).
  class Hold {
   public:
    explicit Hold(ProcessorMutex& mutex) : mutex_(mutex), held_(mutex.Get(&error_)) {}
    ~Hold() { Release(); }
    void Release() {
      if (held_) mutex_.Release();
      held_ = false;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    explicit operator bool() const { return held_; }
    const base::ErrorText& error() const { return error_; }

   private:
    ProcessorMutex& mutex_;
    base::ErrorText error_;
    bool held_;
  };

 private:
  std::unique_ptr<platform::TimedMutex> mutex_;
  std::atomic<int64_t> heldSince_{-1};  // the scaled clock at the holder's Get; -1 when free
};

}  // namespace distribution
