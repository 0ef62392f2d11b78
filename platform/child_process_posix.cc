/*
 * Starts a child program through posix_spawn and follows it with kill and non-blocking waitpid,
 * and binds the datagram socket that receives service-manager notifications. Start builds the
 * child's argument and environment vectors, redirects its standard streams to files and, when a
 * descriptor limit is asked for, runs the program through a shell that sets the limit first.
 * reaped_ joins the calls: once Wait has collected the status, Signal refuses and the destructor
 * does nothing, while an object whose child is still unreaped kills and reaps it. The notification
 * socket lives at a fresh temporary path that its destructor removes again.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/child_process.h"

// The process's environment, declared by hand because the POSIX headers need not declare it.
extern char** environ;

namespace platform {
namespace {

int SignalNumber(ProcessSignal signal) {
  switch (signal) {
    case ProcessSignal::kTerminate:
      return SIGTERM;
    case ProcessSignal::kInterrupt:
      return SIGINT;
    case ProcessSignal::kKill:
      return SIGKILL;
    case ProcessSignal::kUser1:
      return SIGUSR1;
    case ProcessSignal::kUser2:
      return SIGUSR2;
    case ProcessSignal::kHangup:
      return SIGHUP;
    case ProcessSignal::kUserControl128:
      return SIGRTMIN;
  }
  // Reached only for a value outside the enumeration.
  return SIGTERM;
}

// The child's environment: this process's, less the removed names, with the added ones.
std::vector<std::string> ChildEnvironment(const ChildProcess::Options& options) {
  std::vector<std::string> result;
  // Each entry has the form name=value; an entry without '=' uses its whole text as the name.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    // A variable named in environment is dropped here and appended below with its new value, so it
    // appears once.
    for (const auto& [added, value] : options.environment) replaced |= added == name;
    for (const auto& removed : options.unsetEnvironment) replaced |= removed == name;
    if (!replaced) result.push_back(text);
  }
  for (const auto& [name, value] : options.environment) result.push_back(name + "=" + value);
  return result;
}

// The pointers point into texts, which must stay alive and unchanged until the spawn is done; the
// final null ends the list as exec expects.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const Options& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const char* out = options.stdoutPath.empty() ? "/dev/null" : options.stdoutPath.c_str();
  const char* err = options.stderrPath.empty() ? "/dev/null" : options.stderrPath.c_str();
  // The child's standard input is empty, so it never waits on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // O_APPEND adds to an existing file rather than overwriting it.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err, O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // The child starts with no signal blocked, whatever the test's threads had blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  // argv[0] is the program path itself.
  std::vector<std::string> arguments = {options.program};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::string program = options.program;
  if (options.descriptorLimit > 0) {
    // The shell sets the soft and the hard limit, then becomes the program (same process).
    program = "/bin/sh";
    // Arguments become /bin/sh, -c, the script, program, then the original arguments, so the shell
    // sees the program as $0 and the rest as $@; ulimit -n with no option sets both limits, and
    // exec keeps the same process, so pid() is the program's.
    arguments.insert(arguments.begin(), {"/bin/sh", "-c",
                                         "ulimit -n " + std::to_string(options.descriptorLimit) +
                                             " && exec \"$0\" \"$@\""});
  }
  std::vector<std::string> environment = ChildEnvironment(options);
  std::vector<char*> argv = Pointers(arguments);
  std::vector<char*> envp = Pointers(environment);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so program must be a path.
  int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  // The action and attribute objects are destroyed on both outcomes, before the result is checked.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) return nullptr;
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

// A child that Wait has already reaped is left alone; otherwise SIGKILL, then a blocking waitpid
// so that no zombie remains.
ChildProcess::~ChildProcess() {
  if (reaped_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  pid_t done;
  // Repeats waitpid when a signal interrupts it.
  do {
    done = waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
}

bool ChildProcess::Signal(ProcessSignal signal) {
  // Refused after reaping, since the pid may by then belong to another process.
  return !reaped_ && kill(pid_, SignalNumber(signal)) == 0;
}

bool ChildProcess::Wait(uint32_t realMilliseconds, int* exitCode) {
  // A steady clock, unaffected by the time scale and by wall-clock changes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMilliseconds);
  while (!reaped_) {
    int status = 0;
    // WNOHANG returns at once, 0 while the child still runs; the loop polls every 10 ms until the
    // deadline.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // A child ended by SIGTERM (15) gives 128 + 15 = 143.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After reaping, each later call returns the stored status at once.
  if (exitCode != nullptr) *exitCode = exitCode_;
  return true;
}

bool ChildProcess::Running() {
  // A 0 ms wait is a single non-blocking check, which also reaps a child that has ended.
  return !Wait(0, nullptr);
}

std::unique_ptr<NotifySocket> NotifySocket::Create() {
  char pattern[] = "/tmp/rovuzavevu-notify-XXXXXX";
  // mkstemp only reserves a unique name: the file is closed and removed so that bind can create
  // the socket at that path.
  int placeholder = mkstemp(pattern);
  if (placeholder < 0) return nullptr;
  close(placeholder);
  unlink(pattern);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating zero.
  if (strlen(pattern) >= sizeof address.sun_path) return nullptr;
  strcpy(address.sun_path, pattern);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<NotifySocket>(new NotifySocket(fd, pattern));
}

NotifySocket::~NotifySocket() {
  // Removes the socket's path, which bind created and closing the socket does not delete.
  close(fd_);
  unlink(path_.c_str());
}

std::string NotifySocket::Receive(uint32_t realMilliseconds) {
  // A caught signal ends poll early; wait on for what is left of the time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMilliseconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    // The remaining time is recomputed on each pass and never passed as negative, which poll would
    // take as no limit.
    int result = poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (result > 0) break;
    // 0 is a time-out; any error other than EINTR ends the wait as well, with an empty result.
    if (result == 0 || errno != EINTR) return "";
  }
  char buffer[4096];
  ssize_t received;
  do {
    // One recv takes one datagram; a datagram longer than 4096 bytes is cut to that size.
    received = recv(fd_, buffer, sizeof buffer, 0);
  } while (received < 0 && errno == EINTR);
  // An empty string also stands for a failed receive.
  return received > 0 ? std::string(buffer, static_cast<size_t>(received)) : "";
}

}  // namespace platform
