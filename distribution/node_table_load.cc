// Loading the node table from the store's node list, and reloading it.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "distribution/distribution_manager.h"
#include "distribution/node_worker.h"
#include "platform/timed_mutex.h"

namespace distribution {

bool DistributionManager::LoadNodeTable() {
  SetError("");
  if (mutex_ == nullptr) mutex_ = platform::TimedMutex::Create();
  if (mutex_ == nullptr) {
    SetError("Unable to allocate needed mutex.");
    return false;
  }
  if (IsInitialized()) return true;
  // Whatever an earlier, failed load left behind goes; the table is published only when whole.
  nodeCount_.store(0);
  DropWorkers();
  memset(nodes_, 0, sizeof nodes_);

  std::vector<store::NodeAddress> nodes;
  base::ErrorText error;
  if (!store_.ReadNodeList(kMaxNodes, &nodes, &error)) {
    SetError(error.c_str());
    return false;
  }
  if (!EnterNodes(nodes)) {
    DropWorkers();
    memset(nodes_, 0, sizeof nodes_);
    return false;
  }
  initialized_.store(1);
  return true;
}

// Fills the table from the list, each entry with its worker. A worker that cannot be made fails
// the whole load.
bool DistributionManager::EnterNodes(const std::vector<store::NodeAddress>& nodes) {
  int32_t count = 0;
  for (const store::NodeAddress& node : nodes) {
    if (count == kMaxNodes) break;
    NodeEntry& entry = nodes_[count];
    memset(&entry, 0, sizeof entry);
    strncpy(entry.host, node.host.c_str(), sizeof entry.host - 1);
    entry.port = node.port;
    try {
      workers_[count] = std::make_unique<NodeWorker>(entry.host, node.port);
    } catch (const std::bad_alloc&) {
      SetError("Failed to create Node Operation Thread Object.");
      return false;
    }
    ++count;
  }
  nodeCount_.store(count);
  return true;
}

// Under the processor mutex and the table lock. Every worker the new table needs is made before
// anything changes, so a failure leaves the table whole.
bool DistributionManager::SwapInNodes(const std::vector<store::NodeAddress>& nodes,
                                      ReloadOutcome* outcome,
                                      std::vector<std::unique_ptr<NodeWorker>>* retired) {
  const int32_t oldCount = nodeCount_.load();
  const int32_t newCount = static_cast<int32_t>(std::min<size_t>(nodes.size(), kMaxNodes));
  std::vector<int32_t> from(newCount, -1);  // the old entry each new one keeps, -1 for a new node
  std::vector<bool> kept(oldCount, false);
  std::vector<std::unique_ptr<NodeWorker>> fresh(newCount);
  for (int32_t i = 0; i < newCount; ++i) {
    for (int32_t j = 0; j < oldCount && from[i] < 0; ++j) {
      if (!kept[j] && nodes_[j].port == nodes[i].port &&
          strncmp(nodes_[j].host, nodes[i].host.c_str(), kNodeHostSize) == 0) {
        from[i] = j;
        kept[j] = true;
      }
    }
    if (from[i] >= 0) continue;
    try {
      fresh[i] = std::make_unique<NodeWorker>(nodes[i].host, nodes[i].port);
    } catch (const std::bad_alloc&) {
      SetError("Failed to create Node Operation Thread Object.");
      return false;
    }
  }

  std::vector<NodeEntry> entries(newCount);
  std::vector<std::unique_ptr<NodeWorker>> workers(newCount);
  for (int32_t i = 0; i < newCount; ++i) {
    NodeEntry& entry = entries[i];
    memset(&entry, 0, sizeof entry);
    if (from[i] >= 0) {
      entry = nodes_[from[i]];
      workers[i] = std::move(workers_[from[i]]);
    } else {
      strncpy(entry.host, nodes[i].host.c_str(), sizeof entry.host - 1);
      entry.port = nodes[i].port;
      workers[i] = std::move(fresh[i]);
      ++outcome->added;
    }
  }
  for (int32_t j = 0; j < oldCount; ++j) {
    if (workers_[j] != nullptr) retired->push_back(std::move(workers_[j]));
    if (!kept[j]) ++outcome->removed;
  }

  // Probes still waiting name old places: each follows its node, or goes with it.
  std::vector<NodeSelection> waiting;
  NodeSelection node;
  while (probeRequests_.Take(&node)) waiting.push_back(node);

  memset(nodes_, 0, sizeof nodes_);
  for (int32_t i = 0; i < newCount; ++i) {
    nodes_[i] = entries[i];
    workers_[i] = std::move(workers[i]);
  }
  nodeCount_.store(newCount);
  if (healthCursor_.load() >= newCount) healthCursor_.store(0);
  outcome->nodes = newCount;

  for (const NodeSelection& old : waiting) {
    for (int32_t i = 0; i < newCount; ++i) {
      if (from[i] == old.tableIndex) probeRequests_.Add(SelectionOf(i));
    }
  }
  for (int32_t i = 0; i < newCount; ++i) {
    if (from[i] < 0) probeRequests_.Add(SelectionOf(i));
  }
  return true;
}

NodeSelection DistributionManager::SelectionOf(int32_t index) const {
  NodeSelection selection;
  memset(&selection, 0, sizeof selection);
  memcpy(selection.host, nodes_[index].host, sizeof selection.host);
  selection.port = nodes_[index].port;
  selection.tableIndex = static_cast<int16_t>(index);
  return selection;
}

}  // namespace distribution
