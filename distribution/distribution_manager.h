// DistributionManager: the one object that knows the pool of Node Services.
//
// It holds the node table (at most 128 nodes, in the order of the database rows), one
// NodeWorker per node, the health check's cursor, one lock and the text of its last
// error. The listener thread loads the table once (LoadNodeTable) and an operator's reload
// replaces it between requests (ReloadNodeTable); the health check keeps each
// node's online flag and record count current; every client operation asks which nodes to use
// (SelectNodes: the online nodes, fewest records first); the fan-out finds a node's worker
// (FindWorker); the NodeStatus request copies the table (GetNodesStatus).
//
// Locking: the node-table lock is held for the scan of SelectNodes, the update of
// CountEnrollment, the copy of GetNodesStatus, the health check's record of a node and the swap
// of a reload, each wait at most 10 seconds, never across a call to a node or the database. A wait
// that finds the lock abandoned gives it back at once, reports "Mutex Abandoned Error." and fails
// like a time-out with "Distribution Manager - mutex timeout". Host and port of an entry change
// only by a reload, which holds the processor mutex as every operation and probe does, so
// FindWorker and GetNodeCount read without the lock.
//
// The node list comes from the store the manager is made with (store/broker_store.h); the parts
// hand their records of the nodes (faults, statuses) and of enrolments to the same store, and the
// fan-out asks it about a Delete's record.
//
// Failures leave one line in the last-error text (LastError), shared by all callers and
// meaningful right after the failing call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "distribution/node_table.h"
#include "distribution/probe_requests.h"
#include "distribution/processor_mutex.h"
#include "store/broker_store.h"

namespace platform {
class TimedMutex;
}

namespace distribution {

class NodeWorker;

constexpr uint32_t kNodeTableLockWaitMs = 10000;
constexpr int32_t kManagerErrorSize = 256;

class DistributionManager {
 public:
  // Creates the lock; no database access. A lock that cannot be created is created by the load.
  // The store must outlive the manager.
  explicit DistributionManager(store::BrokerStore& store);
  // Drops the workers (the process keeps its one manager for its whole life; tests end
  // theirs).
  ~DistributionManager();
  DistributionManager(const DistributionManager&) = delete;
  DistributionManager& operator=(const DistributionManager&) = delete;

  // Loads the node table from the store's node list once (at most kMaxNodes nodes, each with its
  // worker); true when it is loaded (at once when it already was). On failure the table stays
  // unloaded and LastError tells why (the store's text).
  bool LoadNodeTable();
  // What a reload changed.
  struct ReloadOutcome {
    int32_t nodes = 0;    // in the table now
    int32_t added = 0;    // entries that were not in the table before
    int32_t removed = 0;  // entries that are no longer in it
  };
  // Reads the store's node list again and makes it the table, between requests: the list is read
  // first, then the swap takes the processor mutex and the node-table lock. An entry whose host
  // and port stay keeps its record count, online flag and worker (a table that lists one node
  // twice keeps as many entries as it lists); a new entry starts offline with a worker of its own
  // and is handed to the health check's probe requests, so no operation chooses it before it has
  // answered; a removed entry's worker is dropped after the locks are released. Probe requests
  // still waiting follow their node to its new place, or go with it. False when the table was
  // never loaded, the list cannot be read or is empty, the turn or the lock cannot be had, or a
  // worker cannot be made: the table stays as it was and LastError says why.
  bool ReloadNodeTable(ReloadOutcome* outcome);
  // The number of nodes once loaded, else 0.
  int32_t GetNodeCount() const;
  // Fills selection (max slots, cleared first) with the online nodes among the first max
  // entries, fewest records first (stable: equal counts keep table order). Returns their number,
  // 0 when none is online or on failure.
  int32_t SelectNodes(NodeSelection* selection, int32_t max);
  // Counts one enrolment for the selected node: its record count + 1 and online. False when the
  // manager is not ready, the lock was not had, or the entry no longer matches the selection.
  bool CountEnrollment(const NodeSelection& selection);
  // The worker of the first entry with exactly this host and port, or null.
  NodeWorker* FindWorker(const char* host, uint16_t port) const;
  // Copies the loaded entries (at most capacity) to out; their number, or -1 on a lock failure.
  int32_t GetNodesStatus(NodeEntry* out, int32_t capacity);
  // The text of the last failure (at most 255 characters).
  base::ErrorText LastError() const;
  // Where records go and where a Delete's record is looked up.
  store::BrokerStore& store() const { return store_; }
  // The mutex that orders all node work of the service (client requests, health checks).
  ProcessorMutex& processorMutex() { return processorMutex_; }
  // The nodes that client operations could not reach, for the health check to probe.
  ProbeRequests& probeRequests() { return probeRequests_; }

  // For the health check. HealthCheckTarget: false when the manager is not loaded, has no nodes
  // or no lock; else wraps the cursor and names the entry it stands on (tableIndex is set).
  bool HealthCheckTarget(NodeSelection* target);
  // An answering node: under the lock, its count, online = 1, and the cursor moves on (unless
  // movesCursor is false: a probe of a node handed over, not the one at the cursor). False (entry
  // and cursor unchanged, error text set) when the lock was not had.
  bool RecordNodeAnswer(int32_t index, uint32_t recordCount, bool movesCursor = true);
  // A node that did not answer: online = 0, under the lock (a lock that cannot be had leaves the
  // entry as it is; LastError says why).
  void MarkNodeOffline(int32_t index);
  // Moves the cursor on by one, without the lock.
  void AdvanceHealthCursor();
  int32_t HealthCursor() const { return healthCursor_.load(); }
  bool IsInitialized() const { return initialized_.load() != 0; }

  // The node-table lock, for tests that hold it elsewhere.
  platform::TimedMutex* NodeTableLockForTests() const { return mutex_.get(); }

 private:
  class TableLock;
  void SetError(const char* text);
  bool EnterNodes(const std::vector<store::NodeAddress>& nodes);
  bool SwapInNodes(const std::vector<store::NodeAddress>& nodes, ReloadOutcome* outcome,
                   std::vector<std::unique_ptr<NodeWorker>>* retired);
  NodeSelection SelectionOf(int32_t index) const;
  void DropWorkers();

  std::atomic<uint8_t> initialized_{0};
  mutable std::mutex errorMutex_;  // keeps concurrent failures from mixing their texts
  base::ErrorText lastError_;
  std::atomic<int32_t> nodeCount_{0};
  std::atomic<int32_t> healthCursor_{0};
  NodeEntry nodes_[kMaxNodes] = {};
  std::unique_ptr<NodeWorker> workers_[kMaxNodes];
  std::unique_ptr<platform::TimedMutex> mutex_;
  ProcessorMutex processorMutex_;
  store::BrokerStore& store_;
  ProbeRequests probeRequests_;
};

}  // namespace distribution
