/*
 * Runs the service program as a child process in a temporary folder of its own and follows it
 * through its event log. Start writes the registry file that the child's environment points to,
 * launches the child with its output and log going into that folder, and polls the log until the
 * started line appears. RequestStop and WaitForEnd then end the child. Both check child_, so
 * calling them when no child was launched does nothing harmful.
 */
#include "bench/bench_service.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/test_database.h"
#include "tests/service_process.h"

namespace bench {
namespace {

constexpr uint32_t kStartMs = 60000;
constexpr uint32_t kPollMs = 20;
constexpr const char* kServerStarted = "Server started.  Listening for client connections.";

// A log the service has not written yet reads as an empty string, so the start loop just keeps
// polling.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::string BenchService::Start(uint16_t port) {
  if (folder_.path().empty()) return "no temporary folder";
  // The file must exist before the child starts, because the child finds it through its
  // environment; trunc replaces the file from any earlier Start.
  std::ofstream(folder_.File("registry.reg"), std::ios::trunc) << db::testing::RegistryText(
      db::testing::LocalDatabasePassword(),
      testfixtures::ServiceRegistryValues(port, kBenchThreshold, folder_.path()));
  platform::ChildProcess::Options child;
  child.program = SERVICE_PROGRAM;
  child.stdoutPath = folder_.File("output.txt");
  child.stderrPath = folder_.File("debug.txt");
  child.environment = {{"ROVUZAVEVU_CONSOLE", "1"},
                       {"ROVUZAVEVU_REGISTRY", folder_.File("registry.reg")},
                       {"ROVUZAVEVU_EVENTLOG", folder_.File("events.log")}};
  // These are removed so the child cannot inherit them from the bench's own environment.
  child.unsetEnvironment = {"NOTIFY_SOCKET", "ROVUZAVEVU_TIME_SCALE"};
  child_ = platform::ChildProcess::Start(child);
  if (child_ == nullptr) return "the service program did not start";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
  // The log is checked every 20 ms, and each error text carries whatever log has been written so
  // far.
  while (Events().find(kServerStarted) == std::string::npos) {
    if (!child_->Running()) return "the service ended during its start: " + Events();
    if (std::chrono::steady_clock::now() >= deadline) return "no start within 60 s: " + Events();
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return "";
}

void BenchService::RequestStop() {
  if (child_ != nullptr) child_->Signal(platform::ProcessSignal::kTerminate);
}

std::string BenchService::WaitForEnd(uint32_t realMs) {
  if (child_ == nullptr) return "not started";
  int exitCode = -1;
  if (!child_->Wait(realMs, &exitCode)) return "did not end after its stop control";
  return exitCode == 0 ? "" : "ended with exit code " + std::to_string(exitCode);
}

std::string BenchService::Events() const {
  return ReadFile(folder_.File("events.log"));
}

}  // namespace bench
