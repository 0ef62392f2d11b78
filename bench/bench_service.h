// The service program as the bench runs it: in console mode, with a registry file (database
// password, client port, hit-score threshold 700) and an event log of its own, and with the
// database that the bench process names (db::testing::ScratchDatabase). Unlike the test
// fixture's ServiceProcess it gives the child's process id, for reading its memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/child_process.h"
#include "platform/test_support.h"

namespace bench {

// The service's hit-score threshold; the direct path's node requests carry the same.
constexpr uint32_t kBenchThreshold = 700;

class BenchService {
 public:
  BenchService() = default;
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;

  // Starts the program on the client port and waits until it serves clients. Empty on success,
  // else why not.
  std::string Start(uint16_t port);
  int pid() const { return child_ != nullptr ? child_->pid() : -1; }
  // Sends the stop control (SIGTERM); the program ends after its stop sequence.
  void RequestStop();
  // Waits for the end of a stopped program: empty when it ended with exit code 0, else how it
  // ended.
  std::string WaitForEnd(uint32_t realMs);
  std::string Events() const;

 private:
  platform::testing::TempFolder folder_;
  std::unique_ptr<platform::ChildProcess> child_;
};

}  // namespace bench
