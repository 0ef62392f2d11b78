/*
 * Runs the service, reference nodes and client as child processes for tests, keeping each object's
 * files in its own temporary folder and bounding every wait in real milliseconds on the steady
 * clock. ServiceProcess::Start builds the child's environment: the event log path, the time scale,
 * and a notification socket in managed mode. NextNotification feeds NextStatus, which feeds
 * WaitForState, and each one shrinks a single deadline of its own. Log and output reads go back to
 * the files on every call, so waits built on PollUntil see whatever the child has written so far.
 * NodeServiceProcess keeps its port and folder across restarts but names a fresh stdout file for
 * each run.
 */
#include "tests/service_process.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testfixtures {
namespace {

// These are real-time bounds: how long a node has to print its listening line after starting, and
// how long it has to end after a signal before Stop or Kill report false.
constexpr uint32_t kNodeStartMs = 60000;
constexpr uint32_t kNodeStopMs = 40000;
constexpr uint32_t kPollMs = 20;

// A missing or unreadable file yields an empty string, because nothing is copied from the unopened
// buffer.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Calls done() every kPollMs until it is true or realMs have passed.
template <typename Done>
bool PollUntil(uint32_t realMs, Done done) {
  // done() runs before the deadline test on each pass, so realMs 0 still gives one check, and a
  // condition that turns true during the last sleep is still seen.
  int64_t deadline = RealMilliseconds() + realMs;
  for (;;) {
    if (done()) return true;
    if (RealMilliseconds() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

// This returns the number right after "name=". For example, "X_CHECKPOINT=3\n" gives 3, since
// stoul stops at the first non-digit. A missing field gives 0, and a value that is not a number
// makes stoul throw.
uint32_t FieldOf(const std::string& datagram, const std::string& name) {
  size_t at = datagram.find(name + "=");
  if (at == std::string::npos) return 0;
  return static_cast<uint32_t>(std::stoul(datagram.substr(at + name.size() + 1)));
}

// The entries of a folder under /proc/<pid>, -1 when it cannot be read.
int CountProcEntries(int pid, const char* folder) {
  std::error_code error;
  // The error_code overloads turn a missing /proc folder, for a process that has gone, into -1
  // instead of an exception.
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/" + folder, error);
  if (error) return -1;
  int count = 0;
  // An error while stepping also gives -1, so a process that ends partway through the count
  // reports -1 rather than a partial count.
  for (auto entry = entries; entry != std::filesystem::directory_iterator();
       entry.increment(error)) {
    if (error) return -1;
    ++count;
  }
  return count;
}

}  // namespace

int64_t RealMilliseconds() {
  // The steady clock keeps deadlines from moving when the wall clock changes. Its epoch is
  // unspecified, so these values only mean something as differences.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint16_t FreeLoopbackPort() {
  return platform::testing::UnusedServerPort();
}

std::string ServiceRegistryValues(uint16_t port, uint32_t threshold,
                                  const std::string& stateDirectory) {
  // Both lines fit in 128 bytes, since together they take 57 characters. For example, port 5000 is
  // written as dword:00001388.
  char lines[128];
  snprintf(lines, sizeof lines, "\"Port\"=dword:%08x\n\"HitScoreThreshold\"=dword:%08x\n",
           static_cast<unsigned>(port), static_cast<unsigned>(threshold));
  // The state directory is quoted exactly as given, with no escaping.
  return lines + ("\"StateDirectory\"=\"" + stateDirectory + "\"\n");
}

StatusReport ParseStatusReport(const std::string& datagram) {
  StatusReport report;
  // A datagram without X_SERVICE_STATE, such as READY=1 or WATCHDOG=1 alone, yields received false
  // with every field zero.
  report.received = datagram.find("X_SERVICE_STATE=") != std::string::npos;
  if (!report.received) return report;
  report.state = FieldOf(datagram, "X_SERVICE_STATE");
  report.checkPoint = FieldOf(datagram, "X_CHECKPOINT");
  report.waitHint = FieldOf(datagram, "X_WAIT_HINT");
  report.exitCode = FieldOf(datagram, "X_WIN32_EXIT_CODE");
  return report;
}

ServiceProcess::ServiceProcess(Options options) : options_(options) {}

ServiceProcess::~ServiceProcess() = default;

std::string ServiceProcess::Start() {
  // An empty path means the temporary folder could not be made, so nothing is started.
  if (folder_.path().empty()) return "no temporary folder";
  platform::ChildProcess::Options child;
  child.program = SERVICE_PROGRAM;
  child.arguments = options_.arguments;
  child.stderrPath = folder_.File("debug.txt");
  child.stdoutPath = folder_.File("output.txt");
  child.environment = {{"ROVUZAVEVU_EVENTLOG", folder_.File("events.log")},
                       {"ROVUZAVEVU_TIME_SCALE", std::to_string(options_.timeScale)}};
  // The inherited notification and console variables are removed, so only the mode below decides
  // whether the child sees them.
  child.unsetEnvironment = {"NOTIFY_SOCKET", "ROVUZAVEVU_CONSOLE"};
  child.descriptorLimit = options_.descriptorLimit;
  // kOutsideManager sets neither variable, so the program runs with no socket and not in console
  // mode.
  if (options_.mode == Mode::kManaged) {
    notify_ = platform::NotifySocket::Create();
    if (notify_ == nullptr) return "no notification socket";
    child.environment.push_back({"NOTIFY_SOCKET", notify_->path()});
  } else if (options_.mode == Mode::kConsole) {
    child.environment.push_back({"ROVUZAVEVU_CONSOLE", "1"});
  }
  // Variables from AddEnvironment come after the mode's own, and they only reach the child if they
  // were added before Start.
  for (const auto& variable : environment_) child.environment.push_back(variable);
  child_ = platform::ChildProcess::Start(child);
  return child_ != nullptr ? "" : "the service program did not start";
}

std::string ServiceProcess::NextNotification(uint32_t realMs) {
  // Without a socket (console mode, outside-manager mode, or before Start) this returns an empty
  // string at once instead of waiting.
  if (notify_ == nullptr) return "";
  return notify_->Receive(realMs);
}

StatusReport ServiceProcess::NextStatus(uint32_t realMs) {
  int64_t deadline = RealMilliseconds() + realMs;
  for (;;) {
    // Each pass waits only for what remains of the one deadline, so skipping many non-status
    // datagrams cannot stretch the wait past realMs.
    int64_t left = deadline - RealMilliseconds();
    if (left <= 0) return {};
    std::string datagram = NextNotification(static_cast<uint32_t>(left));
    // An empty datagram means the socket timed out, so an unreceived report is returned.
    if (datagram.empty()) return {};
    StatusReport report = ParseStatusReport(datagram);
    report.realMs = RealMilliseconds();
    if (report.received) return report;
  }
}

StatusReport ServiceProcess::WaitForState(uint32_t state, uint32_t realMs) {
  int64_t deadline = RealMilliseconds() + realMs;
  for (;;) {
    int64_t left = deadline - RealMilliseconds();
    if (left <= 0) return {};
    StatusReport report = NextStatus(static_cast<uint32_t>(left));
    // A timeout (received false) returns at once; reports of other states are skipped while time
    // remains.
    if (!report.received || report.state == state) return report;
  }
}

std::string ServiceProcess::Events() const {
  return ReadFile(folder_.File("events.log"));
}

std::vector<std::string> ServiceProcess::EventTexts() const {
  // A line is "<time> <type> 0x<id> Z7 Rovuzavevu Service: <text>".
  static const std::string kSource = "Z7 Rovuzavevu Service: ";
  std::vector<std::string> texts;
  std::istringstream lines(Events());
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(kSource);
    // Lines without the source marker are kept whole.
    texts.push_back(at == std::string::npos ? line : line.substr(at + kSource.size()));
  }
  return texts;
}

int ServiceProcess::CountEvents(const std::string& text) const {
  return platform::testing::CountEventOccurrences(Events(), text);
}

bool ServiceProcess::WaitForEvent(const std::string& text, uint32_t realMs, int count) const {
  // The whole event log is read again and counted on every poll.
  return PollUntil(realMs, [&] { return CountEvents(text) >= count; });
}

std::string ServiceProcess::Output() const {
  return ReadFile(folder_.File("output.txt"));
}

std::string ServiceProcess::DebugOutput() const {
  return ReadFile(folder_.File("debug.txt"));
}

bool ServiceProcess::WaitForDebugOutput(const std::string& text, uint32_t realMs) const {
  return PollUntil(realMs, [&] { return DebugOutput().find(text) != std::string::npos; });
}

bool ServiceProcess::Signal(platform::ProcessSignal signal) {
  return child_ != nullptr && child_->Signal(signal);
}

bool ServiceProcess::WaitForExit(uint32_t realMs, int* exitCode) {
  return child_ != nullptr && child_->Wait(realMs, exitCode);
}

bool ServiceProcess::Running() {
  return child_ != nullptr && child_->Running();
}

int ServiceProcess::pid() const {
  return child_ != nullptr ? child_->pid() : 0;
}

NodeServiceProcess::NodeServiceProcess() = default;

NodeServiceProcess::NodeServiceProcess(std::vector<std::string> extraArguments)
    : extraArguments_(std::move(extraArguments)) {}

std::string NodeServiceProcess::Log() const {
  return ReadFile(folder_.File("node.log"));
}

NodeServiceProcess::~NodeServiceProcess() {
  Stop();
}

std::string NodeServiceProcess::Start() {
  if (folder_.path().empty()) return "no temporary folder";
  // The port is chosen only on the first Start and then kept, so a restarted node answers where
  // the service already looks.
  if (port_ == 0) port_ = FreeLoopbackPort();
  // Each run gets a new stdout file (output1.txt, output2.txt, ...), so the listening line of an
  // earlier run cannot satisfy this wait. node.log is shared by all runs.
  std::string output = folder_.File("output" + std::to_string(++runs_) + ".txt");
  platform::ChildProcess::Options child;
  child.program = NODE_PROGRAM;
  child.arguments = {"--port", std::to_string(port_), "--gallery", folder_.File("gallery")};
  child.arguments.insert(child.arguments.end(), extraArguments_.begin(), extraArguments_.end());
  child.stdoutPath = output;
  child.stderrPath = folder_.File("node.log");
  child_ = platform::ChildProcess::Start(child);
  if (child_ == nullptr) return "the node program did not start";
  // The poll also ends when the child exits, so a node that fails at once is reported without
  // waiting the full minute.
  bool listening = PollUntil(kNodeStartMs, [&] {
    return ReadFile(output).find("listening on") != std::string::npos || !child_->Running();
  });
  // Running is checked again here: a node that printed its line and then died counts as failed,
  // and its log goes into the message.
  if (!listening || !child_->Running()) {
    return "the node did not listen on port " + std::to_string(port_) + ": " +
           ReadFile(folder_.File("node.log"));
  }
  return "";
}

bool NodeServiceProcess::Stop() {
  if (child_ == nullptr) return true;
  child_->Signal(platform::ProcessSignal::kTerminate);
  bool ended = child_->Wait(kNodeStopMs, nullptr);
  // The child is forgotten even when it did not end in time, so pid() gives 0 and the next Start
  // begins afresh on the same port.
  child_.reset();
  return ended;
}

bool NodeServiceProcess::Kill() {
  if (child_ == nullptr) return true;
  child_->Signal(platform::ProcessSignal::kKill);
  bool ended = child_->Wait(kNodeStopMs, nullptr);
  child_.reset();
  return ended;
}

int NodeServiceProcess::pid() const {
  return child_ != nullptr ? child_->pid() : 0;
}

// Each entry of /proc/<pid>/fd is one open descriptor, and each entry of /proc/<pid>/task is one
// thread.
int OpenDescriptorCount(int pid) {
  return CountProcEntries(pid, "fd");
}

int ThreadCount(int pid) {
  return CountProcEntries(pid, "task");
}

ClientRun RunClient(const std::vector<std::string>& arguments, uint32_t realMs) {
  // Each run gets its own temporary folder for standard output and standard error.
  platform::testing::TempFolder folder;
  platform::ChildProcess::Options child;
  child.program = CLIENT_PROGRAM;
  child.arguments = arguments;
  child.stdoutPath = folder.File("output.txt");
  child.stderrPath = folder.File("errors.txt");
  ClientRun run;
  std::unique_ptr<platform::ChildProcess> process = platform::ChildProcess::Start(child);
  // A client that did not start gives finished false, exit code -1 and empty texts.
  if (process == nullptr) return run;
  run.finished = process->Wait(realMs, &run.exitCode);
  process.reset();
  // The files are read after the wait, so they hold what the client wrote whether or not it
  // finished in time.
  run.output = ReadFile(child.stdoutPath);
  run.errors = ReadFile(child.stderrPath);
  return run;
}

}  // namespace testfixtures
