// NodeOperationThread: runs the node operations of one node, each on a short-lived worker thread.
//
// One object per node of the table, created by the load together with the node's NodeProtocol
// and kept as long as the table. A start copies what the worker needs (the request and the
// image copies), zeroes the result and starts a detached worker; the worker runs the operation
// through the node's NodeProtocol, writes the result and, last, sets the done flag of the
// operation's kind (release order; the done queries read it with acquire order). A start never
// blocks on the Node Service: each failure of its own (no protocol object, an allocation, the
// thread) ends with the kind's done flag set and success 0 with a text in the result.
//
// One node, one operation at a time. Client operations and the periodic health check reach the
// nodes one at a time under the processor mutex, but a restarted listener probes every node
// without it while connections of the earlier listener may still be serving requests. So the
// object keeps a claim: a requester claims the node before its start (Claim) and gives the claim
// back once it has read the result or given the operation up (Release). While one thread holds
// the claim, another thread's Claim waits, polling, for at most kNodeBusyWaitMs, which covers
// the longest node operation (the search receive time-out and the read-out of a cut answer);
// the node's own time-outs therefore bound the wait. The holder may claim again (a table that
// lists one node twice gives one request two agents on the same object); every Claim also waits
// for the running worker to end, so that a start never overwrites the request or the result
// under a worker. A start that still finds a worker running (a caller that did not claim) waits
// the same bounded time and otherwise fails with kNodeBusyText without touching the request or
// the result.
//
// The request, the result, the done flags and the protocol object live in a block that the
// worker shares, so a worker that outlives its object (when a test drops the table while a node
// is still answering) never writes into freed memory.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "distribution/node_operation_records.h"
#include "distribution/node_table.h"

// How long a claim or a start waits for a node that another requester or a running worker
// holds: the search receive time-out (160 s), the 7 s read-out of a cut answer, and slack for
// the connect.
constexpr uint32_t kNodeBusyWaitMs = 180000;
constexpr uint32_t kNodeBusyPollMs = 10;

constexpr const char* kNodeBusyText = "Node Operation Thread is busy with another operation.";
constexpr const char* kNoProtocolText = "No Node Protocol Object Available.";

class NodeOperationThread {
 public:
  // Creates the object and its NodeProtocol. Null when the object cannot be allocated; a missing
  // protocol object leaves the object usable, failing every operation with kNoProtocolText.
  static NodeOperationThread* Create(const char* host, uint16_t port);
  ~NodeOperationThread();
  NodeOperationThread(const NodeOperationThread&) = delete;
  NodeOperationThread& operator=(const NodeOperationThread&) = delete;

  // The starts take the node's host and port as the agent gives them, then the inputs. The
  // caller's buffers need to live only for the call.
  void StartEnroll(const char* host, uint16_t port, const char* dId, const char* oId,
                   const uint8_t* image, int32_t imageLength, const EyePositions& eyes);
  void StartEnroll(const char* host, uint16_t port, const char* dId, const char* oId,
                   const uint8_t* image, int32_t imageLength);
  void StartVerify(const char* host, uint16_t port, const char* dId, const char* oId,
                   const uint8_t* image, int32_t imageLength, const EyePositions& eyes);
  void StartVerify(const char* host, uint16_t port, const char* dId, const char* oId,
                   const uint8_t* image, int32_t imageLength);
  void StartDelete(const char* host, uint16_t port, const char* dId, const char* oId);
  void StartSearch(const char* host, uint16_t port, const char* dId, const uint8_t* image,
                   int32_t imageLength, const EyePositions& eyes);
  void StartHowMany(const char* host, uint16_t port);
  void StartCompare(const char* host, uint16_t port, const uint8_t* image1, int32_t length1,
                    const EyePositions& eyes1, const uint8_t* image2, int32_t length2,
                    const EyePositions& eyes2);
  void StartSearchVariantA(const char* host, uint16_t port, const char* dId, const uint8_t* image,
                           int32_t imageLength);
  void StartSearchVariantB(const char* host, uint16_t port, const char* dId, const char* oId,
                           const uint8_t* image, int32_t imageLength, const EyePositions& eyes);
  void StartSearchAgainstList(const char* host, uint16_t port, const char* dId,
                              const char* objectFilterList, const uint8_t* image,
                              int32_t imageLength, const EyePositions& eyes);

  bool IsEnrollDone() const;
  bool IsVerifyDone() const;
  bool IsDeleteDone() const;
  bool IsSearchDone() const;  // all four search kinds
  bool IsHowManyDone() const;
  bool IsCompareDone() const;

  void GetEnrollResults(EnrollOutcome* outcome) const;
  void GetVerifyResults(VerifyOutcome* outcome) const;
  void GetDeleteResults(DeleteOutcome* outcome) const;
  void GetSearchResults(SearchOutcome* outcome) const;
  void GetHowManyResults(HowManyOutcome* outcome) const;
  void GetCompareResults(CompareOutcome* outcome) const;

  // The claim described above. Claim waits at most waitMs service milliseconds and returns true
  // when the calling thread holds the node; each true result needs one Release by that thread.
  bool Claim(uint32_t waitMs = kNodeBusyWaitMs);
  void Release();
  // True while a worker of this object has not finished.
  bool IsWorkerRunning() const;

  const char* Host() const { return host_; }
  uint16_t Port() const { return port_; }
  bool HasProtocol() const;

  // Test hook: replaces the way workers are started (platform::StartDetachedThread), so that a
  // test can make thread creation fail. Null restores the default.
  using ThreadStarter = bool (*)(std::function<void()> body);
  static void SetThreadStarterForTests(ThreadStarter starter);

 private:
  struct Work;
  enum class Kind : uint8_t { kEnroll, kVerify, kDelete, kSearch, kHowMany, kCompare };
  // What one start copies; the image pointers are the caller's.
  struct StartInputs {
    uint32_t code = 0;
    Kind kind = Kind::kEnroll;
    const char* host = nullptr;
    uint16_t port = 0;
    const char* dId = nullptr;
    const char* oId = nullptr;
    const char* list = nullptr;
    const uint8_t* image = nullptr;
    int32_t imageLength = 0;
    const uint8_t* image2 = nullptr;
    int32_t image2Length = 0;
    EyePositions eyes;
    EyePositions eyes2;
    const char* imageAllocationText = nullptr;
    const char* listAllocationText = nullptr;
    const char* threadFailureText = nullptr;
  };

  NodeOperationThread(Work* work, const char* host, uint16_t port);
  // The inputs that every operation fills.
  static StartInputs BaseInputs(uint8_t code, Kind kind, const char* host, uint16_t port);
  // The inputs that every kind of search fills the same way.
  static StartInputs SearchInputs(uint8_t code, const char* host, uint16_t port, const char* dId,
                                  const uint8_t* image, int32_t imageLength);
  void Start(const StartInputs& inputs);
  bool AwaitIdleWorker(uint32_t waitMs) const;
  bool CopyInputs(const StartInputs& inputs);
  void LaunchWorker(const StartInputs& inputs);
  void FailStart(Kind kind, const char* text);
  std::atomic<uint8_t>& DoneFlag(Kind kind) const;
  bool Refused(char* errorText, uint8_t* success) const;

  Work* work_;  // shared with the running worker; reference-counted
  char host_[kNodeHostSize] = {};
  uint16_t port_ = 0;

  // A start that found a worker still running: its text, read by the result operations instead
  // of the result that the running worker still owns. Touched by the requesting thread only.
  bool refused_ = false;

  mutable std::mutex claimMutex_;  // guards the two claim fields
  std::thread::id claimHolder_;
  int32_t claimCount_ = 0;
};
