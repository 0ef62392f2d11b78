#include "service/processor_mutex.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "platform/timed_mutex.h"

namespace service {
namespace {

constexpr uint32_t kProcessorMutexWaitMs = 105000;

// Created once and never destroyed while the process runs.
std::atomic<platform::TimedMutex*> g_processorMutex{nullptr};

void SetText(char* error, int32_t size, const char* text) {
  if (error == nullptr || size < 1) return;
  strncpy(error, text, static_cast<size_t>(size - 1));
  error[size - 1] = '\0';
}

void Clear(char* error, int32_t size) {
  if (error != nullptr && size > 0) memset(error, 0, static_cast<size_t>(size));
}

}  // namespace

bool ProcessorMutexInit(char* error, int32_t size) {
  Clear(error, size);
  if (g_processorMutex.load() != nullptr) return true;
  std::unique_ptr<platform::TimedMutex> created = platform::TimedMutex::Create();
  if (created == nullptr) {
    SetText(error, size, "Mutex Creation Failed in ProcessorMutexInit(): __ProcessorMutex");
    return false;
  }
  platform::TimedMutex* expected = nullptr;
  // Only the listener thread creates it; the exchange keeps a second creator from leaking one.
  if (g_processorMutex.compare_exchange_strong(expected, created.get())) created.release();
  return true;
}

bool ProcessorMutexGet(char* error, int32_t size) {
  Clear(error, size);
  platform::TimedMutex* mutex = g_processorMutex.load();
  if (mutex == nullptr) {
    SetText(error, size, "Mutex Not Created: __ProcessorMutex");
    return false;
  }
  platform::WaitResult result = mutex->Wait(kProcessorMutexWaitMs);
  if (result == platform::WaitResult::kObject0) return true;
  // An abandoned mutex now belongs to the caller: give it back at once and fail this turn, so
  // that the next caller finds it in order.
  if (result == platform::WaitResult::kAbandoned) mutex->Release();
  SetText(error, size, "ProcessorMutexGet - mutex timeout");
  return false;
}

bool ProcessorMutexRelease(char* error, int32_t size) {
  Clear(error, size);
  platform::TimedMutex* mutex = g_processorMutex.load();
  if (mutex != nullptr) mutex->Release();
  return true;
}

}  // namespace service
