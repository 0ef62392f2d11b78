#include "distribution/node_worker.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#include "base/search_trace.h"
#include "nodeproto/node_protocol.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace distribution {

namespace {

std::atomic<NodeWorker::ThreadStarter> g_threadStarter{nullptr};

std::chrono::milliseconds RealWait(uint32_t serviceMs) {
  return std::chrono::milliseconds(platform::ScaledMilliseconds(serviceMs));
}

}  // namespace

void CompletionSignal::Notify() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++notified_;
  }
  changed_.notify_all();
}

void CompletionSignal::Wait(uint32_t pollMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, RealWait(pollMs), [this] { return notified_ != seen_; });
  seen_ = notified_;
}

NodeAnswer NodeOperation::TakeAnswer() {
  if (!IsDone()) return NodeAnswer{};
  return std::move(answer_);
}

void NodeOperation::Finish(NodeAnswer answer) {
  answer_ = std::move(answer);
  done_.store(true, std::memory_order_release);
  if (signal_ != nullptr) signal_->Notify();
}

// What the node's requesters, its object and its worker thread share.
struct NodeWorker::State {
  explicit State(std::string host, uint16_t port) : protocol(std::move(host), port) {}

  std::mutex mutex;
  std::condition_variable changed;  // a claim released, an operation ended, the thread ended
  std::condition_variable work;     // a request for the thread, or its object is gone
  std::thread::id holder;
  int32_t holds = 0;
  bool operationRunning = false;  // from a start until its operation ended
  bool threadRunning = false;     // from a successful thread start until the thread ended
  bool ending = false;            // the object is gone: the thread ends once it is idle
  // The request handed to the thread and the operation it finishes; empty while none waits.
  NodeRequest request;
  std::shared_ptr<NodeOperation> operation;
  // Used by whoever runs the node's operation (the worker thread, or a caller inside Run): one at
  // a time, while operationRunning is set.
  nodeproto::NodeProtocol protocol;

  // Waits until pred holds, at most waitMs service milliseconds.
  template <typename Pred>
  bool AwaitLocked(std::unique_lock<std::mutex>& lock, uint32_t waitMs, Pred pred) {
    return changed.wait_for(lock, RealWait(waitMs), pred);
  }
  // Waits at most kNodeBusyWaitMs until no operation runs, and marks the caller's as running.
  // False, with nothing marked, when the running one did not end in time.
  bool TakeTurnLocked(std::unique_lock<std::mutex>& lock) {
    if (!AwaitLocked(lock, kNodeBusyWaitMs, [this] { return !operationRunning; })) return false;
    operationRunning = true;
    return true;
  }
};

namespace {

NodeAnswer Execute(nodeproto::NodeProtocol& protocol, const NodeRequest& request) {
  if (request.code == nodeproto::kSearchAgainstListRequest) {
    // A list search writes one trace line of the worker's own before the node protocol's lines.
    base::SearchTrace("Operation Thread Search Against O_ID List");
  }
  try {
    return protocol.Execute(request);
  } catch (const std::bad_alloc&) {
    protocol.CloseConnection();
    return NodeAnswer::Failure("Unable to allocate memory to send request to server.");
  }
}

}  // namespace

// The worker thread: takes each request handed to it, runs it and finishes its operation, until
// its object is gone and nothing is left to do.
void NodeWorker::RunThread(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->work.wait(lock, [&] { return state->operation != nullptr || state->ending; });
    if (state->operation == nullptr) break;
    NodeRequest request = std::move(state->request);
    state->request = NodeRequest{};
    std::shared_ptr<NodeOperation> operation = std::move(state->operation);
    lock.unlock();
    NodeAnswer answer = Execute(state->protocol, request);
    request = NodeRequest{};  // the images are the client's: let go of them at once
    operation->Finish(std::move(answer));
    operation.reset();
    lock.lock();
    state->operationRunning = false;
    state->changed.notify_all();
  }
  // A caller inside Run still uses the connection: it is closed once that operation has ended.
  state->changed.wait(lock, [&] { return !state->operationRunning; });
  lock.unlock();
  state->protocol.CloseConnection();
  lock.lock();
  state->threadRunning = false;
  state->changed.notify_all();
}

NodeWorker::Claim& NodeWorker::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void NodeWorker::Claim::Release() {
  if (state_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->holds > 0 && --state_->holds == 0) state_->holder = std::thread::id();
  }
  state_->changed.notify_all();
  state_.reset();
}

NodeWorker::NodeWorker(std::string host, uint16_t port)
    : state_(std::make_shared<State>(host, port)), host_(std::move(host)), port_(port) {}

NodeWorker::~NodeWorker() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->ending = true;
  state_->work.notify_all();
  // An idle thread ends at once; one inside an operation finishes it on the shared state alone.
  if (!state_->operationRunning) {
    state_->changed.wait(lock, [this] { return !state_->threadRunning; });
  }
}

void NodeWorker::SetThreadStarterForTests(ThreadStarter starter) {
  g_threadStarter.store(starter);
}

bool NodeWorker::IsOperationRunning() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->operationRunning;
}

NodeWorker::Claim NodeWorker::TakeClaim(uint32_t waitMs) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(state_->mutex);
  State& state = *state_;
  bool had = state.AwaitLocked(lock, waitMs, [&] {
    return (state.holds == 0 || state.holder == self) && !state.operationRunning;
  });
  if (!had) return Claim();
  state.holder = self;
  ++state.holds;
  return Claim(state_);
}

bool NodeWorker::StartThread(const std::shared_ptr<State>& state) {
  ThreadStarter starter = g_threadStarter.load();
  if (starter == nullptr) starter = platform::StartDetachedThread;
  try {
    return starter([state] { RunThread(state); });
  } catch (const std::bad_alloc&) {
    return false;
  }
}

NodeAnswer NodeWorker::Run(const NodeRequest& request) {
  const std::shared_ptr<State> state = state_;  // the object may go while the node answers
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->TakeTurnLocked(lock))
      return NodeAnswer::Failure(kNodeBusyText, nodeproto::kFailedBusy);
  }
  NodeAnswer answer = Execute(state->protocol, request);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->operationRunning = false;
  }
  state->changed.notify_all();
  return answer;
}

std::shared_ptr<NodeOperation> NodeWorker::Start(NodeRequest request,
                                                 std::shared_ptr<CompletionSignal> signal) {
  auto operation = std::make_shared<NodeOperation>(std::move(signal));
  State& state = *state_;
  const uint8_t code = request.code;
  std::unique_lock<std::mutex> lock(state.mutex);
  if (!state.TakeTurnLocked(lock)) {
    // The running operation belongs to somebody else: leave it alone.
    lock.unlock();
    operation->Finish(NodeAnswer::Failure(kNodeBusyText, nodeproto::kFailedBusy));
    return operation;
  }
  state.request = std::move(request);
  state.operation = operation;
  if (state.threadRunning) {
    lock.unlock();
    state.work.notify_one();
    return operation;
  }
  // The node's first operation, or the first since a thread could not be started: the thread
  // starts without the lock held, and finds the request waiting for it.
  state.threadRunning = true;
  lock.unlock();
  if (StartThread(state_)) return operation;
  lock.lock();
  state.threadRunning = false;
  state.operationRunning = false;
  state.request = NodeRequest{};
  state.operation.reset();
  lock.unlock();
  state.changed.notify_all();
  const char* name = nodeproto::OperationName(code);
  char text[nodeproto::kAnswerTextMax + 1];
  snprintf(text, sizeof text, "%s failed to create operational thread.",
           name != nullptr ? name : "Operation");
  operation->Finish(NodeAnswer::Failure(text));
  return operation;
}

}  // namespace distribution
