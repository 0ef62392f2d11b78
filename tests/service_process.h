// Whole-process test support: the service program, reference Node Services and the client
// program run as processes, the way an operator runs them.
//
// ServiceProcess starts build/rovuzavevu with an event-log file and a debug-output file of its
// own, under a notification socket that stands in for the service manager (or in console mode,
// or with neither). Its registry file and its database are the test's: a
// db::testing::ScratchDatabase names both in the test process's environment, which the child
// inherits. NodeServiceProcess runs one reference Node Service on a loopback port with a gallery
// file of its own and can be stopped and started again on the same port and gallery.
//
// Every wait here is in real milliseconds and bounded; the objects kill what they started.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/test_support.h"

namespace testfixtures {

// A TCP port for a server that the test starts later (platform::testing::UnusedServerPort).
uint16_t FreeLoopbackPort();

// Registry value lines for the service's client port and hit-score threshold, for
// db::testing::TestDataSources::WriteRegistryValues.
std::string ServiceRegistryValues(uint16_t port, uint32_t threshold = 700);

// One status report as the service manager received it.
struct StatusReport {
  bool received = false;
  uint32_t state = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  uint32_t exitCode = 0;
  int64_t realMs = 0;  // when it arrived, on the test's steady clock
};

// Reads the X_ fields of one notification datagram.
StatusReport ParseStatusReport(const std::string& datagram);

// Milliseconds on the test's steady clock (real time).
int64_t RealMilliseconds();

class ServiceProcess {
 public:
  enum class Mode { kManaged, kConsole, kOutsideManager };
  struct Options {
    Options(Mode modeOf = Mode::kManaged, uint32_t timeScaleOf = 1)
        : mode(modeOf), timeScale(timeScaleOf) {}
    Mode mode;
    uint32_t timeScale;  // ROVUZAVEVU_TIME_SCALE of the child
    std::vector<std::string> arguments;
  };

  explicit ServiceProcess(Options options);
  ServiceProcess() : ServiceProcess(Options{}) {}
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // One more environment variable of the program, set before Start.
  void AddEnvironment(const std::string& name, const std::string& value) {
    environment_.emplace_back(name, value);
  }

  // Empty when the program was started, else why not.
  std::string Start();

  // The next notification datagram as it came (status reports, READY=1, WATCHDOG=1, ...),
  // waiting at most realMs; empty on time-out.
  std::string NextNotification(uint32_t realMs);
  // The next status report, waiting at most realMs; other notifications (READY=1, a STATUS=
  // text on its own) are passed over.
  StatusReport NextStatus(uint32_t realMs);
  // Skips reports until one of the given state arrives.
  StatusReport WaitForState(uint32_t state, uint32_t realMs);

  // True once the event log holds a line containing text (the count-th such line).
  bool WaitForEvent(const std::string& text, uint32_t realMs, int count = 1) const;
  std::string Events() const;
  // The event texts in order, without time stamps and types.
  std::vector<std::string> EventTexts() const;
  int CountEvents(const std::string& text) const;
  // The debug output (standard error).
  std::string DebugOutput() const;
  bool WaitForDebugOutput(const std::string& text, uint32_t realMs) const;

  bool Signal(platform::ProcessSignal signal);
  // True when the program ended within realMs; *exitCode as ChildProcess::Wait gives it.
  bool WaitForExit(uint32_t realMs, int* exitCode);
  bool Running();
  // The program's process id, 0 before Start.
  int pid() const;
  // What the program wrote to standard output.
  std::string Output() const;

 private:
  Options options_;
  std::vector<std::pair<std::string, std::string>> environment_;
  platform::testing::TempFolder folder_;
  std::unique_ptr<platform::NotifySocket> notify_;
  std::unique_ptr<platform::ChildProcess> child_;
};

class NodeServiceProcess {
 public:
  NodeServiceProcess();
  // With arguments added to every start, such as {"--data-source", "VIRIROR", "--bucket", "1"}.
  explicit NodeServiceProcess(std::vector<std::string> extraArguments);
  ~NodeServiceProcess();
  NodeServiceProcess(const NodeServiceProcess&) = delete;
  NodeServiceProcess& operator=(const NodeServiceProcess&) = delete;

  // Starts the node on a free port the first time and on the same port afterwards, and waits
  // until it listens. Empty on success, else why not.
  std::string Start();
  // Stops it with SIGTERM and waits for its end; false when it did not end.
  bool Stop();
  // Ends it with SIGKILL, as a crash would, and reaps it; false when it did not end.
  bool Kill();
  // The running program's process id, 0 when none runs.
  int pid() const;
  uint16_t port() const { return port_; }
  // What the node logged (standard error) over all its runs.
  std::string Log() const;

 private:
  std::vector<std::string> extraArguments_;
  platform::testing::TempFolder folder_;
  std::unique_ptr<platform::ChildProcess> child_;
  uint16_t port_ = 0;
  int runs_ = 0;
};

// The result of one run of the client program.
struct ClientRun {
  bool finished = false;  // false: it did not end within the time allowed and was killed
  int exitCode = -1;
  std::string output;
  std::string errors;
};

// Counts of what a running process holds, read from /proc; -1 when the process is gone.
int OpenDescriptorCount(int pid);
int ThreadCount(int pid);

// Runs build/rovuzavevu-client with the arguments (the port goes in --port) and waits for it.
ClientRun RunClient(const std::vector<std::string>& arguments, uint32_t realMs = 60000);

}  // namespace testfixtures
