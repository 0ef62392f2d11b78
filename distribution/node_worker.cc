#include "distribution/node_worker.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#include "nodeproto/node_protocol.h"
#include "platform/clock.h"
#include "platform/thread.h"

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

// What the node's requesters and its running worker share.
struct NodeWorker::Claim::State {
  explicit State(std::string host, uint16_t port) : protocol(std::move(host), port) {}

  std::mutex mutex;
  std::condition_variable changed;  // a claim released, or a worker ended
  bool workerRunning = false;
  std::thread::id holder;
  int32_t holds = 0;
  nodeproto::NodeProtocol protocol;  // used by the running worker only

  // Waits until pred holds, at most waitMs service milliseconds.
  template <typename Pred>
  bool AwaitLocked(std::unique_lock<std::mutex>& lock, uint32_t waitMs, Pred pred) {
    return changed.wait_for(lock, RealWait(waitMs), pred);
  }
};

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
    : state_(std::make_shared<Claim::State>(host, port)), host_(std::move(host)), port_(port) {}

NodeWorker::~NodeWorker() = default;

void NodeWorker::SetThreadStarterForTests(ThreadStarter starter) {
  g_threadStarter.store(starter);
}

bool NodeWorker::IsWorkerRunning() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->workerRunning;
}

NodeWorker::Claim NodeWorker::TakeClaim(uint32_t waitMs) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(state_->mutex);
  Claim::State& state = *state_;
  bool had = state.AwaitLocked(lock, waitMs, [&] {
    return (state.holds == 0 || state.holder == self) && !state.workerRunning;
  });
  if (!had) return Claim();
  state.holder = self;
  ++state.holds;
  return Claim(state_);
}

std::shared_ptr<NodeOperation> NodeWorker::Start(NodeRequest request,
                                                 std::shared_ptr<CompletionSignal> signal) {
  auto operation = std::make_shared<NodeOperation>(std::move(signal));
  std::shared_ptr<Claim::State> state = state_;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->AwaitLocked(lock, kNodeBusyWaitMs, [&] { return !state->workerRunning; })) {
      // The running worker belongs to somebody else: leave it alone.
      lock.unlock();
      operation->Finish(NodeAnswer::Failure(kNodeBusyText, nodeproto::kFailedBusy));
      return operation;
    }
    state->workerRunning = true;
  }
  const uint8_t code = request.code;
  auto body = [state, operation, request = std::move(request)]() mutable {
    NodeAnswer answer;
    if (request.code == nodeproto::kSearchAgainstListRequest) {
      // The worker's own trace line of a list search, as it has always been written.
      printf("Operation Thread Search Against O_ID List\n");
      fflush(stdout);
    }
    try {
      answer = state->protocol.Execute(request);
    } catch (const std::bad_alloc&) {
      state->protocol.CloseConnection();
      answer = NodeAnswer::Failure("Unable to allocate memory to send request to server.");
    }
    request = NodeRequest{};  // the images are the client's: let go of them at once
    operation->Finish(std::move(answer));
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->workerRunning = false;
    }
    state->changed.notify_all();
  };
  ThreadStarter starter = g_threadStarter.load();
  if (starter == nullptr) starter = platform::StartDetachedThread;
  bool started = false;
  try {
    started = starter(std::move(body));
  } catch (const std::bad_alloc&) {
    started = false;
  }
  if (started) return operation;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->workerRunning = false;
  }
  state->changed.notify_all();
  const char* name = nodeproto::OperationName(code);
  char text[nodeproto::kAnswerTextMax + 1];
  snprintf(text, sizeof text, "%s failed to create operational thread.",
           name != nullptr ? name : "Operation");
  operation->Finish(NodeAnswer::Failure(text));
  return operation;
}
