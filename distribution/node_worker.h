// NodeWorker: runs the node operations of one node on one worker thread of its own.
//
// One object per node of the table, created by the load together with the node's NodeProtocol
// and kept as long as the table. Start hands a NodeRequest (by value: its images are shared, not
// copied) to the node's worker thread, which runs it through the node's NodeProtocol and finishes
// the returned NodeOperation: its answer, then its done flag, then a wake-up of the
// CompletionSignal that the caller gave, so that a waiter never has to sleep out a poll interval
// once the work is done. The worker drops the request (and so its share of the images) as soon as
// the operation ends, then waits for the next one.
//
// A caller that would only wait for the worker meanwhile (it asks one node at a time, or it has
// started the others and this is its last) runs the request itself with Run: the same operation on
// the same node connection, on the calling thread, without the two thread hand-overs. It counts
// as the node's running operation like a started one.
//
// The thread is started by the node's first operation, not by the load: one thread per node of
// the table at most (so the table's limit on nodes bounds them), none for a node never asked, and
// a thread that cannot be started is the failure of the operation that needed it, in that
// operation's words ("<Operation> failed to create operational thread."), done at once; the next
// start tries again. A start never blocks on the Node Service.
//
// One node, one operation at a time. Client operations and the periodic health check reach the
// nodes under the processor mutex, but a restarted listener probes every node while connections
// of the earlier listener may still be serving requests. So a requester claims the node first
// (Claim, an RAII hold released when it goes out of scope). A claim is had once no other thread
// holds one and no operation of the node is running; the holder may claim again (a table that
// lists one node twice gives one request two operations on it). A waiting claim is woken when a
// claim is released or an operation ends, and gives up after waitMs (kNodeBusyWaitMs by default:
// the longest node operation, so the node's own time-outs bound the wait). A start that still
// finds an operation running (a caller that did not claim) waits the same way and otherwise is
// done at once with kNodeBusyText, leaving the running operation alone.
//
// The thread ends with its object. An idle thread is told to end and the destructor waits until
// it has (its node connection closed). A thread inside an operation finishes it (its waiter gets
// the answer) and ends then; so does a Run of a caller that outlives the object: what it uses lives
// in a block it shares with the object, so a thread that outlives its object (a test that drops the
// table while a node is still answering) never touches freed memory, and the block goes with the
// last of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "nodeproto/node_request.h"

namespace distribution {

using nodeproto::NodeAnswer;
using nodeproto::NodeRequest;

// How long a claim or a start waits for a node that another requester or a running operation
// holds: the search receive time-out (160 s), the 7 s read-out of a cut answer, and slack for
// the connect.
constexpr uint32_t kNodeBusyWaitMs = 180000;

constexpr const char* kNodeBusyText = "Node Operation Thread is busy with another operation.";

// Wakes a thread that waits for any of several node operations to end. Wait returns once a Notify
// came after the previous Wait returned, or after at most pollMs service milliseconds: the poll
// interval stays an upper bound between looks, never a floor.
class CompletionSignal {
 public:
  void Notify();
  void Wait(uint32_t pollMs);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t notified_ = 0;
  uint64_t seen_ = 0;
};

// One started node operation: done once, then its answer may be taken (once).
class NodeOperation {
 public:
  explicit NodeOperation(std::shared_ptr<CompletionSignal> signal) : signal_(std::move(signal)) {}
  bool IsDone() const { return done_.load(std::memory_order_acquire); }
  // The answer, once done (an empty failure before that).
  NodeAnswer TakeAnswer();
  // Stores the answer, marks the operation done and wakes the waiter.
  void Finish(NodeAnswer answer);

 private:
  std::shared_ptr<CompletionSignal> signal_;
  NodeAnswer answer_;
  std::atomic<bool> done_{false};
};

class NodeWorker {
 public:
  NodeWorker(std::string host, uint16_t port);
  ~NodeWorker();
  NodeWorker(const NodeWorker&) = delete;
  NodeWorker& operator=(const NodeWorker&) = delete;

 private:
  // What the requesters, the object and its worker thread share.
  struct State;

 public:
  // A hold on the node for the thread that took it; released when it goes out of scope.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept : state_(std::move(other.state_)) {}
    Claim& operator=(Claim&& other) noexcept;
    ~Claim() { Release(); }
    explicit operator bool() const { return state_ != nullptr; }
    void Release();

   private:
    friend class NodeWorker;
    explicit Claim(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // Claims the node for the calling thread, waiting at most waitMs service milliseconds. An empty
  // claim when it could not be had.
  Claim TakeClaim(uint32_t waitMs = kNodeBusyWaitMs);

  // Starts the request; signal (may be null) is notified when the operation is done.
  std::shared_ptr<NodeOperation> Start(NodeRequest request,
                                       std::shared_ptr<CompletionSignal> signal);

  // Runs the request on the calling thread and returns its answer. It waits for a running
  // operation as Start does (kNodeBusyText when that one does not end in time) and needs no worker
  // thread, so it cannot fail to start one.
  NodeAnswer Run(const NodeRequest& request);

  // True from a start until its operation has ended (also while its thread has yet to take it),
  // and while a Run is inside its operation.
  bool IsOperationRunning() const;
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }

  // Test hook: replaces the way the worker thread is started (platform::StartDetachedThread), so
  // that a test can make thread creation fail or hold the thread back. Null restores the default.
  using ThreadStarter = bool (*)(std::function<void()> body);
  static void SetThreadStarterForTests(ThreadStarter starter);

 private:
  static bool StartThread(const std::shared_ptr<State>& state);
  static void RunThread(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::string host_;
  uint16_t port_ = 0;
};

}  // namespace distribution
