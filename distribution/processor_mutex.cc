#include "distribution/processor_mutex.h"

#include "metrics/service_metrics.h"
#include "platform/clock.h"
#include "platform/timed_mutex.h"

namespace distribution {

ProcessorMutex::ProcessorMutex() : mutex_(platform::TimedMutex::Create()) {}

ProcessorMutex::~ProcessorMutex() = default;

bool ProcessorMutex::Get(base::ErrorText* error) {
  error->Clear();
  if (mutex_ == nullptr) {
    error->Assign(kProcessorMutexMissingText);
    return false;
  }
  metrics::Stopwatch waited;
  platform::WaitResult result = mutex_->Wait(kProcessorMutexWaitMs);
  metrics::ProcessorMutexWait().Observe(waited.Seconds());
  if (result == platform::WaitResult::kObject0) {
    heldSince_.store(platform::ClockMilliseconds());
    return true;
  }
  // An abandoned mutex now belongs to the caller: give it back at once and fail this turn, so
  // that the next caller finds it in order.
  if (result == platform::WaitResult::kAbandoned) {
    heldSince_.store(-1);
    mutex_->Release();
  }
  metrics::ProcessorMutexTimeouts().Add();
  error->Assign(kProcessorMutexTimeoutText);
  return false;
}

void ProcessorMutex::Release() {
  if (mutex_ == nullptr) return;
  // Cleared while still held, so that the next holder's mark is never overwritten; a caller that
  // does not hold the mutex puts it back.
  const int64_t since = heldSince_.exchange(-1);
  if (!mutex_->Release()) heldSince_.store(since);
}

int64_t ProcessorMutex::HeldForMs() const {
  const int64_t since = heldSince_.load();
  return since < 0 ? 0 : platform::ClockMilliseconds() - since;
}

}  // namespace distribution
