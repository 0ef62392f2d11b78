// Clients that hold what they can: connections that announce 100 MiB and send nothing, and more
// idle connections than the service has descriptors for. The service holds memory only for the
// bytes it was sent, lets idle clients go, keeps serving well-behaved clients at once, and
// writes every such fault to its event log.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tests/fake_node.h"
#include "tests/fault_injection_support.h"

namespace testfixtures {
namespace {

constexpr const char* kBothHits = "DA,OA,720;DB,OB,640;";
constexpr uint32_t kEventMs = 60000;

// A value of /proc/<pid>/status in KiB (VmRSS, VmHWM), -1 when it cannot be read.
long StatusKiB(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class BoundedClientsTest : public TwoFakeNodesTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(TwoFakeNodesTest::SetUp()); }

  std::string Search(uint32_t realMs = 120000) {
    client::DecodedResponse answer = Ask(SearchRequest(face_), realMs);
    EXPECT_EQ(answer.code, frontend::kSearchResults) << answer.malformed << answer.errorText;
    return HitsText(answer);
  }
};

// 20 clients announce a body of 104857600 bytes and send nothing more. The service holds a small
// first buffer for each, not 100 MiB, and lets each go once it has been idle for the idle
// time-out (30 s, 1.5 s here), with the events of a read that failed.
TEST_F(BoundedClientsTest, ClientsThatAnnounce100MiBAndGoQuietHoldLittleAndAreLetGo) {
  constexpr int kClients = 20;
  constexpr uint32_t kTimeScale = 20;
  StartService(kTimeScale);
  ASSERT_EQ(Search(), kBothHits);
  const int pid = service().pid();
  long peakBefore = StatusKiB(pid, "VmHWM");
  ASSERT_GT(peakBefore, 0);

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->Send({0x06, 0x40, 0x00, 0x00}));
  }
  // Well within the idle time-out: every client's prefix has been read by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long peakHolding = StatusKiB(pid, "VmHWM");
  EXPECT_LT(peakHolding - peakBefore, 50 * 1024) << "KiB over the peak before";
  RecordProperty("PeakOverBeforeKiB", std::to_string(peakHolding - peakBefore));

  int64_t started = RealMilliseconds();
  for (auto& each : clients) EXPECT_TRUE(each->ClosedByService(30000));
  EXPECT_LT(RealMilliseconds() - started, 30000);
  const std::string readFailed =
      "ProcessNextMessage(): Error return when reading command message: -1";
  const std::string timedOut = "Socket: Connection timed out (10060)";
  EXPECT_TRUE(service().WaitForEvent(readFailed, kEventMs, kClients)) << service().Events();
  EXPECT_TRUE(service().WaitForEvent(timedOut, kEventMs, kClients)) << service().Events();
  EXPECT_EQ(service().CountEvents(readFailed), kClients);
  EXPECT_EQ(service().CountEvents(timedOut), kClients);
  EXPECT_LT(StatusKiB(pid, "VmHWM") - peakBefore, 50 * 1024);
  EXPECT_EQ(Search(), kBothHits);
}

// With a descriptor limit of 1024, 1,100 clients connect and send nothing. The service takes as
// many connections as its descriptors leave room for and, beyond them, lets go of the one that
// has waited longest without a byte for each new one: a search is answered within a second
// meanwhile, the listening socket never fails, and every connection let go is in the event log.
TEST_F(BoundedClientsTest, MoreIdleClientsThanDescriptorsNeverKeepAWellBehavedOneWaiting) {
  constexpr int kIdleClients = 1100;
  constexpr int64_t kServedMs = 1000;
  rlimit limits{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
  if (limits.rlim_max < kIdleClients + 512) GTEST_SKIP() << "the test needs 1,600 descriptors";
  rlimit raised = limits;
  raised.rlim_cur = limits.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  LimitDescriptors(1024);
  StartService(1);
  ASSERT_EQ(Search(), kBothHits);
  ASSERT_TRUE(
      service().WaitForEvent("Client connections are limited to 704: the descriptor "
                             "limit of 1024 leaves no room for the 1024 of "
                             "MaxClientConnections.",
                             kEventMs))
      << service().Events();

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kIdleClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
    if (i % 100 == 99) {
      int64_t asked = RealMilliseconds();
      EXPECT_EQ(Search(), kBothHits) << "after " << i + 1 << " idle clients";
      EXPECT_LT(RealMilliseconds() - asked, kServedMs) << "after " << i + 1 << " idle clients";
    }
  }
  for (int i = 0; i < 5; ++i) {
    int64_t asked = RealMilliseconds();
    EXPECT_EQ(Search(), kBothHits);
    EXPECT_LT(RealMilliseconds() - asked, kServedMs);
  }

  // The oldest idle clients were let go, the newest are still held.
  int letGo = 0;
  for (auto& each : clients) letGo += each->ClosedByService(0);
  EXPECT_GE(letGo, kIdleClients - 704);
  EXPECT_FALSE(clients.back()->ClosedByService(0));
  clients.clear();

  ASSERT_TRUE(service().Signal(platform::ProcessSignal::kTerminate));
  int exitCode = -1;
  ASSERT_TRUE(service().WaitForExit(kEventMs, &exitCode));
  EXPECT_EQ(service().CountEvents("Client connections at their limit (704): closed this one, "
                                  "which had waited longest without sending a byte, for a new "
                                  "one."),
            letGo)
      << service().Events().substr(0, 4000);
  EXPECT_EQ(service().CountEvents("a new connection was closed at once"), 0);
  EXPECT_EQ(service().CountEvents("listener socket fault"), 0);
  EXPECT_EQ(service().CountEvents("Restarting Listener Thread."), 0);
  EXPECT_EQ(service().CountEvents("reset listener socket"), 0);
  EXPECT_EQ(service().CountEvents("slow to start"), 0);
  setrlimit(RLIMIT_NOFILE, &limits);
}

}  // namespace
}  // namespace testfixtures
