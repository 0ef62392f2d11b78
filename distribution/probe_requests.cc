/*
 * Holds the nodes awaiting a probe in a fixed array, oldest first, all under one mutex: Add
 * appends a node not yet held and then calls the wake function while still holding the lock, and
 * Take removes the front entry by shifting the rest down one place.
 */
#include "distribution/probe_requests.h"

#include <algorithm>

namespace distribution {

void ProbeRequests::Add(const NodeSelection& node) {
  if (node.tableIndex < 0 || node.tableIndex >= kMaxNodes) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const int32_t count = count_.load();
  const auto held = nodes_.begin() + count;
  const bool known = std::any_of(nodes_.begin(), held, [&node](const NodeSelection& n) {
    return n.tableIndex == node.tableIndex;
  });
  if (known || count >= kMaxNodes) return;
  *held = node;
  // Stored with release so that Pending, which takes no lock, sees the new count.
  count_.store(count + 1, std::memory_order_release);
  if (wake_ != nullptr) wake_(wakeContext_);
}

bool ProbeRequests::Take(NodeSelection* node) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int32_t count = count_.load();
  if (count == 0) return false;
  *node = nodes_[0];
  std::move(nodes_.begin() + 1, nodes_.begin() + count, nodes_.begin());
  count_.store(count - 1, std::memory_order_release);
  return true;
}

void ProbeRequests::SetWake(WakeFunction wake, void* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = wake;
  wakeContext_ = context;
}

}  // namespace distribution
