/*
 * Tracks the bytes held against a fixed limit under one mutex; Give wakes every waiting Take.
 */
#include "frontend/request_memory.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"

namespace frontend {

bool RequestMemory::TryTake(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Testing against limit_ - held_ cannot overflow, and held_ stays at or below limit_, so the
  // subtraction never wraps.
  if (bytes > limit_ - held_) return false;
  held_ += bytes;
  return true;
}

bool RequestMemory::Take(uint64_t bytes, int64_t deadlineMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (bytes > limit_ - held_) {
    int64_t left = deadlineMs - platform::ClockMilliseconds();
    if (left <= 0) return false;
    uint32_t wait = platform::ScaledMilliseconds(
        static_cast<uint32_t>(std::min<int64_t>(left, int64_t{1} << 30)));
    freed_.wait_for(lock, std::chrono::milliseconds(wait));
  }
  held_ += bytes;
  return true;
}

void RequestMemory::Give(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= std::min(bytes, held_);
  }
  freed_.notify_all();
}

uint64_t RequestMemory::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

}  // namespace frontend
