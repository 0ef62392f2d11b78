// ConnectionThreads: the threads that serve accepted connections, kept for the next one.
//
// Starting a thread for every connection costs about as much as a small request itself, so a
// thread that has served its connection waits for the next one. Run hands a connection to a
// waiting thread, or starts a new one (with a small stack) while fewer than maxThreads run; with
// none to be had the connection waits in line for the next thread that comes free. A thread that
// has waited idleExitMs (service time) without a connection ends, down to keptThreads, which are
// started at once and stay. Close (and the destructor) makes the waiting threads end; threads
// that still serve end after their connection. The threads keep what they share alive, so the
// object may go while they finish.
//
// Used by the listener's thread; the threads run serve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace frontend {

struct ConnectionHandoff;

class ConnectionThreads {
 public:
  using Serve = std::function<void(ConnectionHandoff&)>;
  struct Shape {
    size_t maxThreads = 1024;
    size_t keptThreads = 2;
    uint32_t idleExitMs = 10000;
    size_t stackBytes = 512 * 1024;
  };

  ConnectionThreads(Shape shape, Serve serve);
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  enum class Outcome { kTaken, kSlowToStart, kNoThread };
  // Hands the connection over and waits up to takeWaitMs (service time) until a thread has taken
  // it. kSlowToStart: it still waits in line and will be served; kNoThread: no thread runs and
  // none could be started, and the connection is handed back untouched.
  Outcome Run(ConnectionHandoff handoff, uint32_t takeWaitMs);
  void Close();

  // Threads running now, waiting ones included.
  size_t threads() const;

  // What the object and its threads share (defined with them).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace frontend
