// Loading the node table from the store's node list.
#include <cstring>
#include <new>
#include <vector>

#include "distribution/distribution_manager.h"
#include "distribution/node_worker.h"
#include "platform/timed_mutex.h"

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
