// ProbeRequests: the nodes that a client operation could not reach, waiting for a health probe of
// their own.
//
// The fan-out hands over each node whose connection failed during a request (refused, reset,
// timed out, closed before its answer); the health-check thread takes them one at a time and
// probes each under the processor mutex, so after the request that found it has been answered,
// and the probe's outcome is recorded as a health check's. The fan-out only hands nodes over; it
// never marks one.
//
// A node (by table index) is held once however often it is handed over before its probe, so at
// most kMaxNodes are held, in the order they came; nothing here allocates. Add wakes the waiter
// through the wake function that it set (SetWake). The wake is called under the holder's lock, so
// once SetWake has cleared it no call is under way; it must not call back into this object, and a
// waiter must never take this lock from inside its own (Pending reads none). Any thread may call
// any member.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "distribution/node_table.h"

namespace distribution {

class ProbeRequests {
 public:
  using WakeFunction = void (*)(void* context);

  // Holds the node unless it is held already (or its table index is out of range); then wakes.
  void Add(const NodeSelection& node);
  // The node handed over first, removed; false when none is held.
  bool Take(NodeSelection* node);
  // True while a node is held. Reads no lock, so a waiter may look from under a lock of its own.
  bool Pending() const { return count_.load(std::memory_order_acquire) > 0; }
  // The function Add calls after holding a node (null: none). The waiter sets it before it waits
  // and clears it before its context goes.
  void SetWake(WakeFunction wake, void* context);

 private:
  mutable std::mutex mutex_;
  std::array<NodeSelection, kMaxNodes> nodes_{};
  std::atomic<int32_t> count_{0};
  WakeFunction wake_ = nullptr;
  void* wakeContext_ = nullptr;
};

}  // namespace distribution
