// RetryBackoff: the waits between the attempts of a start-up step that keeps failing (the node
// table, the listening socket): the first wait, then each one twice the one before, never more
// than the cap. A step that has its own retry schedule runs it in full at each attempt; these
// waits lie between such attempts. Belongs to one thread.
#pragma once

#include <algorithm>
#include <cstdint>

namespace base {

// The start-up steps' waits in service milliseconds: 15 s, 30 s, then 60 s at most, so that a
// database or a port that comes back is seen within a minute of the last failure.
constexpr uint32_t kStartupRetryFirstMs = 15000;
constexpr uint32_t kStartupRetryMaxMs = 60000;

class RetryBackoff {
 public:
  RetryBackoff(uint32_t firstMs = kStartupRetryFirstMs, uint32_t maxMs = kStartupRetryMaxMs)
      : nextMs_(std::min(firstMs, maxMs)), maxMs_(maxMs) {}

  // The wait before the next attempt; each call doubles the one after, up to the cap.
  uint32_t NextWaitMs() {
    uint32_t wait = nextMs_;
    nextMs_ = nextMs_ > maxMs_ / 2 ? maxMs_ : nextMs_ * 2;
    return wait;
  }

 private:
  uint32_t nextMs_;
  uint32_t maxMs_;
};

}  // namespace base
