/*
 * Runs each handed-over connection on detached threads that share one Shared block through
 * shared_ptr, so the block outlives this object while threads remain. Run puts the handoff in a
 * line under a ticket, starts a thread when the line is longer than the idle and starting threads
 * can take, then waits for its ticket to be taken. Threads serve from the line and leave on Close
 * or after idling while more than keptThreads exist.
 */
#include "frontend/connection_threads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "frontend/listener.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace frontend {

struct ConnectionThreads::Shared {
  Shape shape;
  Serve serve;
  std::mutex mutex;
  std::condition_variable work;   // a connection waits in line, or the threads are to end
  std::condition_variable taken;  // a thread took a connection
  std::deque<std::pair<uint64_t, ConnectionHandoff>> line;
  uint64_t handedOver = 0;
  uint64_t takenCount = 0;
  size_t threads = 0;
  size_t starting = 0;  // started, not yet at their first look at the line: they will take work
  size_t waiting = 0;
  bool closed = false;
};

namespace {

void ThreadLoop(const std::shared_ptr<ConnectionThreads::Shared>& shared);

// Starts one more thread; the caller holds the lock and has counted it. False when it could not.
bool StartThread(const std::shared_ptr<ConnectionThreads::Shared>& shared) {
  // The thread's lambda holds its own copy of the shared_ptr.
  if (!platform::StartDetachedThread([shared] { ThreadLoop(shared); }, shared->shape.stackBytes)) {
    return false;
  }
  ++shared->starting;
  return true;
}

void ThreadLoop(const std::shared_ptr<ConnectionThreads::Shared>& shared) {
  auto& s = *shared;
  std::unique_lock<std::mutex> lock(s.mutex);
  --s.starting;
  for (;;) {
    if (s.line.empty()) {
      ++s.waiting;
      bool woken = s.work.wait_for(
          lock, std::chrono::milliseconds(platform::ScaledMilliseconds(s.shape.idleExitMs)),
          [&] { return !s.line.empty() || s.closed; });
      --s.waiting;
      // A thread leaves only when the line is empty, so after Close the threads still serve what
      // waits in line; without Close, only a time-out while more than keptThreads run ends one.
      if (s.line.empty() && (s.closed || (!woken && s.threads > s.shape.keptThreads))) {
        --s.threads;
        return;
      }
      if (s.line.empty()) continue;
    }
    ConnectionHandoff handoff = std::move(s.line.front().second);
    s.line.pop_front();
    ++s.takenCount;
    // Handoffs are taken in ticket order, so takenCount reaching a ticket means that handoff has
    // been taken.
    s.taken.notify_all();
    lock.unlock();
    s.serve(handoff);
    handoff = ConnectionHandoff{};  // lets go of what it held before the thread waits again
    lock.lock();
  }
}

}  // namespace

ConnectionThreads::ConnectionThreads(Shape shape, Serve serve)
    : shared_(std::make_shared<Shared>()) {
  shared_->shape = shape;
  shared_->serve = std::move(serve);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  for (size_t i = 0; i < shape.keptThreads && i < shape.maxThreads; ++i) {
    ++shared_->threads;
    if (!StartThread(shared_)) {
      --shared_->threads;
      break;
    }
  }
}

ConnectionThreads::~ConnectionThreads() {
  Close();
}

ConnectionThreads::Outcome ConnectionThreads::Run(ConnectionHandoff handoff, uint32_t takeWaitMs) {
  auto& s = *shared_;
  std::unique_lock<std::mutex> lock(s.mutex);
  uint64_t ticket = ++s.handedOver;
  s.line.emplace_back(ticket, std::move(handoff));
  // Example: 3 handoffs in line, 1 thread waiting and 1 starting gives 3 > 2, so one more thread
  // starts if maxThreads allows.
  if (s.line.size() > s.waiting + s.starting && s.threads < s.shape.maxThreads) {
    ++s.threads;
    if (!StartThread(shared_)) {
      --s.threads;
      // With no thread at all the handoff would never be served, so it is withdrawn and its ticket
      // given back; when other threads exist it stays in line for them.
      if (s.threads == 0) {
        s.line.pop_back();
        --s.handedOver;
        return Outcome::kNoThread;
      }
    }
  }
  s.work.notify_one();
  bool tookIt =
      s.taken.wait_for(lock, std::chrono::milliseconds(platform::ScaledMilliseconds(takeWaitMs)),
                       [&] { return s.takenCount >= ticket; });
  // kSlowToStart leaves the handoff in line, where a thread may still take it later.
  return tookIt ? Outcome::kTaken : Outcome::kSlowToStart;
}

void ConnectionThreads::Close() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->work.notify_all();
}

size_t ConnectionThreads::threads() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->threads;
}

}  // namespace frontend
