#include "distribution/processor_mutex.h"

#include "platform/timed_mutex.h"

ProcessorMutex::ProcessorMutex() : mutex_(platform::TimedMutex::Create()) {}

ProcessorMutex::~ProcessorMutex() = default;

bool ProcessorMutex::Get(base::ErrorText* error) {
  error->Clear();
  if (mutex_ == nullptr) {
    error->Assign(kProcessorMutexMissingText);
    return false;
  }
  platform::WaitResult result = mutex_->Wait(kProcessorMutexWaitMs);
  if (result == platform::WaitResult::kObject0) return true;
  // An abandoned mutex now belongs to the caller: give it back at once and fail this turn, so
  // that the next caller finds it in order.
  if (result == platform::WaitResult::kAbandoned) mutex_->Release();
  error->Assign(kProcessorMutexTimeoutText);
  return false;
}

void ProcessorMutex::Release() {
  if (mutex_ != nullptr) mutex_->Release();
}
