// RequestMemory: the bytes that all client requests being received or served may hold at once.
//
// A connection takes its receive buffer's growth from here before it grows, and the body gives
// its bytes back when it is let go (after the nodes are done with it). A take that does not fit
// waits until other requests give bytes back or its deadline passes, so a connection whose next
// bytes would pass the limit is not read meanwhile. Shared by the listener and every connection;
// any thread may call it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace frontend {

class RequestMemory {
 public:
  explicit RequestMemory(uint64_t limitBytes) : limit_(limitBytes) {}
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  // Takes bytes at once when they fit; false otherwise (nothing taken).
  bool TryTake(uint64_t bytes);
  // Takes bytes, waiting while they do not fit until deadlineMs (platform::ClockMilliseconds).
  // False when the deadline passed first (nothing taken).
  bool Take(uint64_t bytes, int64_t deadlineMs);
  void Give(uint64_t bytes);

  uint64_t held() const;
  uint64_t limit() const { return limit_; }

 private:
  const uint64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  uint64_t held_ = 0;
};

}  // namespace frontend
