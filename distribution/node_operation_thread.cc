/*
 * Runs one node operation at a time on a detached worker thread per NodeOperationThread. A start
 * waits for any previous worker to finish, resets the shared request and result, and copies the
 * caller's inputs into buffers the request owns. It then launches a worker that runs
 * RunNodeOperation on that request, which carries pointers to the kind's done flag and the result
 * slot. The caller polls the matching Is...Done method and then copies the result out with a
 * Get...Results method. The request, result and flags live in a reference-counted Work block, so
 * deleting the object while a worker runs does not free what the worker still writes.
 */
#include "distribution/node_operation_thread.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "distribution/node_operation_worker.h"
#include "nodeproto/node_protocol.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace {

// One done flag per Kind used here (Enroll, Verify, Delete, Search, HowMany, Compare); DoneFlag
// indexes the array by the Kind's value, so those values must lie in 0..5.
constexpr int kKinds = 6;

// Process-wide and read at every launch: null means platform::StartDetachedThread, so a test
// starter replaces thread creation for every instance.
std::atomic<NodeOperationThread::ThreadStarter> g_threadStarter{nullptr};

// Copies text into a fixed field of `size` bytes: at most size - 1 characters, zero-filled.
void CopyField(char* field, size_t size, const char* text) {
  // Zero-filling first keeps the last byte a terminator: with size 50 and a 60-character text, 49
  // characters are copied and byte 49 stays 0. A null text leaves the field all zeros.
  memset(field, 0, size);
  if (text != nullptr) memcpy(field, text, strnlen(text, size - 1));
}

// The destination must hold kOperationTextSize (256) bytes, as every errorText field in the
// outcome records does.
void CopyErrorText(char* destination, const char* text) {
  CopyField(destination, kOperationTextSize, text);
}

}  // namespace

// The state that the requesting thread and the worker share. Each worker holds one reference
// from its start until it has set its done flag; the object holds one for its life.
struct NodeOperationThread::Work {
  // Starts at 1 for the object's own hold; each launched worker adds one more.
  std::atomic<int32_t> references{1};
  std::atomic<uint8_t> done[kKinds] = {};
  // Set before a worker is launched and cleared by the worker once RunNodeOperation returns;
  // starts and Claim both wait on it.
  std::atomic<uint8_t> workerRunning{0};
  // May be null when its allocation failed in Create; Start then fails every operation with
  // kNoProtocolText.
  std::unique_ptr<nodeproto::NodeProtocol> protocol;
  NodeOperationRequest request;
  NodeOperationResult result;

  // Relaxed is enough because the caller already holds a reference, so the count cannot reach zero
  // meanwhile.
  void AddReference() { references.fetch_add(1, std::memory_order_relaxed); }
  // Whoever drops the last reference, object or worker, deletes the block; acq_rel makes the other
  // side's writes visible before the delete.
  void DropReference() {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

// Returns null only when Work or the object cannot be allocated; a failed protocol allocation
// still yields an object, which HasProtocol reports. When the object fails, dropping the only
// reference deletes Work.
NodeOperationThread* NodeOperationThread::Create(const char* host, uint16_t port) {
  Work* work = new (std::nothrow) Work;
  if (work == nullptr) return nullptr;
  work->protocol.reset(new (std::nothrow) nodeproto::NodeProtocol(host, port));
  NodeOperationThread* created = new (std::nothrow) NodeOperationThread(work, host, port);
  if (created == nullptr) work->DropReference();
  return created;
}

// The host is truncated to fit host_ and always ends in a zero byte.
NodeOperationThread::NodeOperationThread(Work* work, const char* host, uint16_t port)
    : work_(work), port_(port) {
  CopyField(host_, sizeof host_, host);
}

// A worker still running keeps Work alive through its own reference, so the object may go away
// before the operation ends.
NodeOperationThread::~NodeOperationThread() {
  work_->DropReference();
}

bool NodeOperationThread::HasProtocol() const {
  return work_->protocol != nullptr;
}

void NodeOperationThread::SetThreadStarterForTests(ThreadStarter starter) {
  g_threadStarter.store(starter);
}

std::atomic<uint8_t>& NodeOperationThread::DoneFlag(Kind kind) const {
  return work_->done[static_cast<int>(kind)];
}

bool NodeOperationThread::IsWorkerRunning() const {
  return work_->workerRunning.load(std::memory_order_acquire) != 0;
}

// Returns true at once when no worker runs. Otherwise it checks every kNodeBusyPollMs until the
// flag clears or waitMs passes; with waitMs 0 a running worker gives false after one check.
bool NodeOperationThread::AwaitIdleWorker(uint32_t waitMs) const {
  const int64_t deadline = platform::ClockMilliseconds() + waitMs;
  while (IsWorkerRunning()) {
    if (platform::ClockMilliseconds() >= deadline) return false;
    platform::Sleep(kNodeBusyPollMs);
  }
  return true;
}

// The hold is reentrant per thread: the holder may claim again and the count rises, while other
// threads wait for the count to reach 0. Even the holder is refused while a worker runs. The mutex
// is held only for the check and released before sleeping, so Release and other claimers are not
// blocked.
bool NodeOperationThread::Claim(uint32_t waitMs) {
  const std::thread::id self = std::this_thread::get_id();
  const int64_t deadline = platform::ClockMilliseconds() + waitMs;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(claimMutex_);
      bool mine = claimCount_ == 0 || claimHolder_ == self;
      if (mine && !IsWorkerRunning()) {
        claimHolder_ = self;
        ++claimCount_;
        return true;
      }
    }
    if (platform::ClockMilliseconds() >= deadline) return false;
    platform::Sleep(kNodeBusyPollMs);
  }
}

// Calls from a thread that does not hold the claim, or made when nothing is claimed, do nothing.
// Each Claim needs one Release before the holder is cleared.
void NodeOperationThread::Release() {
  std::lock_guard<std::mutex> lock(claimMutex_);
  if (claimCount_ < 1 || claimHolder_ != std::this_thread::get_id()) return;
  if (--claimCount_ == 0) claimHolder_ = std::thread::id();
}

// Ends a start that failed on its own: the result says why and the kind is done at once.
void NodeOperationThread::FailStart(Kind kind, const char* text) {
  // The text is written before the release store, so a reader whose acquire load sees the flag set
  // also sees the text.
  work_->result.success = 0;
  CopyErrorText(work_->result.errorText, text);
  DoneFlag(kind).store(1, std::memory_order_release);
}

// Copies the caller's buffers so they need not outlive the start. An image is copied only when it
// is non-null with a positive length, the second image only for Compare, and the list only for the
// list search, where a null list becomes an empty string. On an allocation failure it frees
// earlier copies, marks the kind done through FailStart and returns false.
bool NodeOperationThread::CopyInputs(const StartInputs& inputs) {
  NodeOperationRequest& request = work_->request;
  if (inputs.image != nullptr && inputs.imageLength > 0) {
    request.image.reset(new (std::nothrow) uint8_t[inputs.imageLength]);
    if (request.image == nullptr) {
      FailStart(inputs.kind, inputs.imageAllocationText);
      return false;
    }
    memcpy(request.image.get(), inputs.image, static_cast<size_t>(inputs.imageLength));
  }
  if (inputs.code == nodeproto::kCompareRequest && inputs.image2 != nullptr &&
      inputs.image2Length > 0) {
    request.image2.reset(new (std::nothrow) uint8_t[inputs.image2Length]);
    if (request.image2 == nullptr) {
      // The first image was already copied, so it is freed before reporting the failure.
      request.image.reset();
      FailStart(inputs.kind, inputs.imageAllocationText);
      return false;
    }
    memcpy(request.image2.get(), inputs.image2, static_cast<size_t>(inputs.image2Length));
  }
  if (inputs.code == nodeproto::kSearchAgainstListRequest) {
    const char* list = inputs.list != nullptr ? inputs.list : "";
    size_t length = strlen(list);
    request.objectFilterList.reset(new (std::nothrow) char[length + 1]);
    if (request.objectFilterList == nullptr) {
      // A list request is never Compare, so only the first image can have been copied.
      request.image.reset();
      FailStart(inputs.kind, inputs.listAllocationText);
      return false;
    }
    memcpy(request.objectFilterList.get(), list, length + 1);
  }
  return true;
}

// The worker's reference and the running flag are set before the thread starts. A poll that runs
// at once therefore sees the node busy, and Work outlives the object.
void NodeOperationThread::LaunchWorker(const StartInputs& inputs) {
  Work* work = work_;
  work->AddReference();
  work->workerRunning.store(1, std::memory_order_release);
  ThreadStarter starter = g_threadStarter.load();
  if (starter == nullptr) starter = platform::StartDetachedThread;
  bool started = false;
  try {
    // The lambda captures Work rather than this. It clears the running flag before dropping its
    // reference, because after the drop the block may already be deleted.
    started = starter([work] {
      RunNodeOperation(&work->request);
      work->workerRunning.store(0, std::memory_order_release);
      work->DropReference();
    });
  } catch (const std::bad_alloc&) {
    started = false;
  }
  if (started) return;
  work->workerRunning.store(0, std::memory_order_release);
  // The object still holds its own reference, so Work survives this drop and the cleanup below is
  // valid.
  work->DropReference();
  work->request.image.reset();
  work->request.image2.reset();
  work->request.objectFilterList.reset();
  FailStart(inputs.kind, inputs.threadFailureText);
}

// When the previous worker is still busy after kNodeBusyWaitMs, the start is refused. refused_ is
// set and the kind marked done so pollers stop waiting, and every Get...Results then reports
// kNodeBusyText.
void NodeOperationThread::Start(const StartInputs& inputs) {
  if (!AwaitIdleWorker(kNodeBusyWaitMs)) {
    // The running worker still owns the request and the result: leave both alone.
    refused_ = true;
    DoneFlag(inputs.kind).store(1, std::memory_order_release);
    return;
  }
  refused_ = false;
  // Relaxed is enough here: no worker runs, and the flag is published again by the release stores
  // that end this start.
  DoneFlag(inputs.kind).store(0, std::memory_order_relaxed);
  work_->request = NodeOperationRequest{};  // releases the copies of the previous operation
  work_->result = NodeOperationResult{};
  if (work_->protocol == nullptr) {
    FailStart(inputs.kind, kNoProtocolText);
    return;
  }
  if (!CopyInputs(inputs)) return;
  NodeOperationRequest& request = work_->request;
  request.operationCode = inputs.code;
  // Host, D_ID and O_ID are cut to 49 characters by their 50-byte fields.
  CopyField(request.nodeHost, sizeof request.nodeHost, inputs.host);
  request.nodePort = inputs.port;
  request.protocol = work_->protocol.get();
  CopyField(request.D_ID, sizeof request.D_ID, inputs.dId);
  CopyField(request.O_ID, sizeof request.O_ID, inputs.oId);
  request.imageLength = inputs.imageLength;
  request.image2Length = inputs.image2Length;
  request.eyes = inputs.eyes;
  request.eyes2 = inputs.eyes2;
  // Both pointers lead into Work, so the worker writes into state that outlives the object.
  request.doneFlag = &DoneFlag(inputs.kind);
  request.resultSlot = &work_->result;
  LaunchWorker(inputs);
}

// Enroll sends D_ID, O_ID, one image and its eye positions.
void NodeOperationThread::StartEnroll(const char* host, uint16_t port, const char* dId,
                                      const char* oId, const uint8_t* image, int32_t imageLength,
                                      const EyePositions& eyes) {
  StartInputs inputs = BaseInputs(nodeproto::kEnrollRequest, Kind::kEnroll, host, port);
  inputs.dId = dId;
  inputs.oId = oId;
  inputs.image = image;
  inputs.imageLength = imageLength;
  inputs.eyes = eyes;
  inputs.imageAllocationText = "Enroll failed to allocate buffer for the bitmap.";
  inputs.threadFailureText = "Enroll failed to create operational thread.";
  Start(inputs);
}

// Enrolls with default EyePositions.
void NodeOperationThread::StartEnroll(const char* host, uint16_t port, const char* dId,
                                      const char* oId, const uint8_t* image, int32_t imageLength) {
  StartEnroll(host, port, dId, oId, image, imageLength, EyePositions{});
}

void NodeOperationThread::StartVerify(const char* host, uint16_t port, const char* dId,
                                      const char* oId, const uint8_t* image, int32_t imageLength,
                                      const EyePositions& eyes) {
  StartInputs inputs = BaseInputs(nodeproto::kVerifyRequest, Kind::kVerify, host, port);
  inputs.dId = dId;
  inputs.oId = oId;
  inputs.image = image;
  inputs.imageLength = imageLength;
  inputs.eyes = eyes;
  inputs.imageAllocationText = "Verify failed to allocate buffer for the image.";
  inputs.threadFailureText = "Verify failed to create operational thread.";
  Start(inputs);
}

// Verifies with default EyePositions.
void NodeOperationThread::StartVerify(const char* host, uint16_t port, const char* dId,
                                      const char* oId, const uint8_t* image, int32_t imageLength) {
  StartVerify(host, port, dId, oId, image, imageLength, EyePositions{});
}

// No image is copied, so only the thread failure text is needed.
void NodeOperationThread::StartDelete(const char* host, uint16_t port, const char* dId,
                                      const char* oId) {
  StartInputs inputs = BaseInputs(nodeproto::kDeleteRequest, Kind::kDelete, host, port);
  inputs.dId = dId;
  inputs.oId = oId;
  inputs.threadFailureText = "Delete failed to create operational thread.";
  Start(inputs);
}

// Fields not set here keep the StartInputs defaults.
NodeOperationThread::StartInputs NodeOperationThread::BaseInputs(uint8_t code, Kind kind,
                                                                 const char* host, uint16_t port) {
  StartInputs inputs;
  inputs.code = code;
  inputs.kind = kind;
  inputs.host = host;
  inputs.port = port;
  return inputs;
}

// All four search codes share Kind::kSearch, so they share one done flag and one result on this
// object.
NodeOperationThread::StartInputs NodeOperationThread::SearchInputs(uint8_t code, const char* host,
                                                                   uint16_t port, const char* dId,
                                                                   const uint8_t* image,
                                                                   int32_t imageLength) {
  StartInputs inputs = BaseInputs(code, Kind::kSearch, host, port);
  inputs.dId = dId;
  inputs.image = image;
  inputs.imageLength = imageLength;
  inputs.imageAllocationText = "Search failed to allocate buffer for the bitmap.";
  inputs.threadFailureText = "Search failed to create operational thread.";
  return inputs;
}

void NodeOperationThread::StartSearch(const char* host, uint16_t port, const char* dId,
                                      const uint8_t* image, int32_t imageLength,
                                      const EyePositions& eyes) {
  StartInputs inputs = SearchInputs(nodeproto::kSearchRequest, host, port, dId, image, imageLength);
  inputs.eyes = eyes;
  Start(inputs);
}

// HowMany sends no identifiers and no image.
void NodeOperationThread::StartHowMany(const char* host, uint16_t port) {
  StartInputs inputs = BaseInputs(nodeproto::kHowManyRequest, Kind::kHowMany, host, port);
  inputs.threadFailureText = "HowMany failed to create operational thread.";
  Start(inputs);
}

// Each image has its own eye positions; the second image is copied only because the code is
// kCompareRequest.
void NodeOperationThread::StartCompare(const char* host, uint16_t port, const uint8_t* image1,
                                       int32_t length1, const EyePositions& eyes1,
                                       const uint8_t* image2, int32_t length2,
                                       const EyePositions& eyes2) {
  StartInputs inputs = BaseInputs(nodeproto::kCompareRequest, Kind::kCompare, host, port);
  inputs.image = image1;
  inputs.imageLength = length1;
  inputs.eyes = eyes1;
  inputs.image2 = image2;
  inputs.image2Length = length2;
  inputs.eyes2 = eyes2;
  inputs.imageAllocationText = "Compare failed to allocate buffer for the image.";
  inputs.threadFailureText = "Compare failed to create operational thread.";
  Start(inputs);
}

// Variant A keeps the default eye positions.
void NodeOperationThread::StartSearchVariantA(const char* host, uint16_t port, const char* dId,
                                              const uint8_t* image, int32_t imageLength) {
  Start(SearchInputs(nodeproto::kSearchVariantARequest, host, port, dId, image, imageLength));
}

void NodeOperationThread::StartSearchVariantB(const char* host, uint16_t port, const char* dId,
                                              const char* oId, const uint8_t* image,
                                              int32_t imageLength, const EyePositions& eyes) {
  StartInputs inputs =
      SearchInputs(nodeproto::kSearchVariantBRequest, host, port, dId, image, imageLength);
  inputs.oId = oId;
  inputs.eyes = eyes;
  Start(inputs);
}

// Replaces the search image text and adds the text used when the list copy fails.
void NodeOperationThread::StartSearchAgainstList(const char* host, uint16_t port, const char* dId,
                                                 const char* objectFilterList, const uint8_t* image,
                                                 int32_t imageLength, const EyePositions& eyes) {
  StartInputs inputs =
      SearchInputs(nodeproto::kSearchAgainstListRequest, host, port, dId, image, imageLength);
  inputs.list = objectFilterList;
  inputs.eyes = eyes;
  inputs.imageAllocationText = "Search failed to allocate buffer for the image.";
  inputs.listAllocationText = "Search failed to allocate buffer for the object filter list.";
  Start(inputs);
}

// Each acquire load pairs with the release store that sets the flag, so a caller that sees true
// also sees the finished result. A flag is reset only by a new start of the same kind.
bool NodeOperationThread::IsEnrollDone() const {
  return DoneFlag(Kind::kEnroll).load(std::memory_order_acquire) != 0;
}
bool NodeOperationThread::IsVerifyDone() const {
  return DoneFlag(Kind::kVerify).load(std::memory_order_acquire) != 0;
}
bool NodeOperationThread::IsDeleteDone() const {
  return DoneFlag(Kind::kDelete).load(std::memory_order_acquire) != 0;
}
bool NodeOperationThread::IsSearchDone() const {
  return DoneFlag(Kind::kSearch).load(std::memory_order_acquire) != 0;
}
bool NodeOperationThread::IsHowManyDone() const {
  return DoneFlag(Kind::kHowMany).load(std::memory_order_acquire) != 0;
}
bool NodeOperationThread::IsCompareDone() const {
  return DoneFlag(Kind::kCompare).load(std::memory_order_acquire) != 0;
}

// A refused start reports kNodeBusyText; the result belongs to the worker that is still running.
bool NodeOperationThread::Refused(char* errorText, uint8_t* success) const {
  if (!refused_) return false;
  *success = 0;
  CopyErrorText(errorText, kNodeBusyText);
  return true;
}

// The outcome is zeroed first, so a refusal or failure leaves enrollFlag at 0.
void NodeOperationThread::GetEnrollResults(EnrollOutcome* outcome) const {
  *outcome = EnrollOutcome{};
  if (Refused(outcome->errorText, &outcome->success)) return;
  const NodeOperationResult& result = work_->result;
  outcome->success = result.success;
  if (result.success) {
    outcome->enrollFlag = result.enrollFlag;
  } else {
    CopyErrorText(outcome->errorText, result.errorText);
  }
}

void NodeOperationThread::GetVerifyResults(VerifyOutcome* outcome) const {
  *outcome = VerifyOutcome{};
  if (Refused(outcome->errorText, &outcome->success)) return;
  const NodeOperationResult& result = work_->result;
  outcome->success = result.success;
  if (result.success) {
    outcome->match = result.hitCount >= 1 ? 1 : 0;
    // Keeps the low 16 bits: a node score of 0x00012345 gives 0x2345.
    outcome->score = static_cast<uint16_t>(result.score & 0xFFFF);
  } else {
    CopyErrorText(outcome->errorText, result.errorText);
  }
}

void NodeOperationThread::GetDeleteResults(DeleteOutcome* outcome) const {
  *outcome = DeleteOutcome{};
  if (Refused(outcome->errorText, &outcome->success)) return;
  outcome->success = work_->result.success;
  if (!outcome->success) CopyErrorText(outcome->errorText, work_->result.errorText);
}

// hitCount is copied as the node gave it, but only 0..255 hits are copied: a count of 300 copies
// 255 hits, and a negative count copies none.
void NodeOperationThread::GetSearchResults(SearchOutcome* outcome) const {
  printf("\nNodeOperationThread::GetSearchResults() start.");
  *outcome = SearchOutcome{};
  if (Refused(outcome->errorText, &outcome->success)) return;
  const NodeOperationResult& result = work_->result;
  outcome->success = result.success;
  if (!result.success) {
    CopyErrorText(outcome->errorText, result.errorText);
    return;
  }
  printf("\nNodeOperationThread::GetSearchResults() >hitCount = %d", result.hitCount);
  outcome->hitCount = result.hitCount;
  int32_t copied = result.hitCount < 0 ? 0 : result.hitCount;
  if (copied > kMaxSearchHits) copied = kMaxSearchHits;
  for (int32_t i = 0; i < copied; ++i) outcome->hits[i] = result.hits[i];
  printf("\nNodeOperationThread::GetSearchResults() end.");
}

// recordCount is copied only on success; on failure it stays 0 from the reset.
void NodeOperationThread::GetHowManyResults(HowManyOutcome* outcome) const {
  *outcome = HowManyOutcome{};
  if (Refused(outcome->errorText, &outcome->success)) return;
  const NodeOperationResult& result = work_->result;
  outcome->success = result.success;
  if (result.success) {
    outcome->recordCount = static_cast<uint32_t>(result.recordCount);
  } else {
    CopyErrorText(outcome->errorText, result.errorText);
  }
}

void NodeOperationThread::GetCompareResults(CompareOutcome* outcome) const {
  *outcome = CompareOutcome{};
  if (Refused(outcome->errorText, &outcome->success)) return;
  const NodeOperationResult& result = work_->result;
  outcome->success = result.success;
  if (result.success) {
    // Keeps the low 16 bits, as Verify does.
    outcome->score = static_cast<uint16_t>(result.score & 0xFFFF);
  } else {
    CopyErrorText(outcome->errorText, result.errorText);
  }
}
