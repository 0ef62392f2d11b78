// Child processes and notification sockets for whole-process tests and tools.
//
// ChildProcess starts a program with extra environment variables, its standard output and error
// going to files, and can signal it, wait for it with a real-time limit, and kill it. An object
// that ends while its child still runs kills the child (SIGKILL) and reaps it, so that a failing
// test never leaves a process behind.
//
// NotifySocket is the receiving end of the service manager's notification protocol: a datagram
// socket bound to a path, suitable as NOTIFY_SOCKET for a child.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// kUserControl128 is the first real-time signal, which a service takes as control code 128.
enum class ProcessSignal {
  kTerminate,
  kInterrupt,
  kKill,
  kUser1,
  kUser2,
  kHangup,
  kUserControl128
};

class ChildProcess {
 public:
  struct Options {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;  // added to this process's
    std::vector<std::string> unsetEnvironment;                     // removed from it
    std::string stdoutPath;                                        // empty: /dev/null
    std::string stderrPath;                                        // empty: /dev/null
    // When not 0: the child's descriptor limit, soft and hard, so that it cannot raise it.
    uint64_t descriptorLimit = 0;
  };

  // Null when the program could not be started.
  static std::unique_ptr<ChildProcess> Start(const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Signal(ProcessSignal signal);
  // Waits at most realMilliseconds (not scaled) for the child to end. True when it has ended;
  // *exitCode is its exit status, or 128 + the signal that ended it.
  bool Wait(uint32_t realMilliseconds, int* exitCode);
  bool Running();
  int pid() const { return pid_; }

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  int pid_;
  bool reaped_ = false;
  int exitCode_ = 0;
};

class NotifySocket {
 public:
  // Binds a datagram socket to a fresh path in the temporary folder. Null on failure.
  static std::unique_ptr<NotifySocket> Create();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next datagram, waiting at most realMilliseconds; empty on time-out.
  std::string Receive(uint32_t realMilliseconds);

 private:
  NotifySocket(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace platform
