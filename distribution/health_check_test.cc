// The health check: one probe per call at the manager's cursor, with its records and
// event-log lines, and the periodic thread with its countdowns and the processor mutex.
#include "distribution/health_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/service_state.h"
#include "distribution/distribution_test_support.h"
#include "platform/test_support.h"
#include "platform/timed_mutex.h"

namespace distribution {

namespace {

using distribution_testing::AnswerCount;
using distribution_testing::Entries;
using distribution_testing::ErrorText;
using distribution_testing::FakeNode;
using distribution_testing::FakeReply;
using distribution_testing::ProbeAllNodes;
using distribution_testing::Rows;
using distribution_testing::ScopedTimeScale;
using distribution_testing::TestStore;

class HealthCheckTest : public ::testing::Test {
 protected:
  // The node's latest status and its faults (code and text), as handed to the store.
  std::string Status(const FakeNode& node) { return store_.StatusOf(node.Port()); }
  Rows Faults(const FakeNode& node) { return store_.FaultRowsOf(node.Port()); }

  platform::testing::TempEventLog eventLog_;
  TestStore store_;
  DistributionManager manager_{store_};
};

TEST_F(HealthCheckTest, AnsweringNodesComeOnlineWithTheirCounts) {
  FakeNode a, b, c;
  AnswerCount(a, "10");
  AnswerCount(b, "0");
  AnswerCount(c, "1234");
  for (FakeNode* node : {&a, &b, &c}) store_.AddNode(*node);
  ASSERT_TRUE(manager_.LoadNodeTable());

  HealthCheck(&manager_);
  EXPECT_EQ(manager_.HealthCursor(), 1);
  EXPECT_EQ(+Entries(manager_)[0].online, 1);
  EXPECT_EQ(+Entries(manager_)[1].online, 0);  // not yet visited
  HealthCheck(&manager_);
  HealthCheck(&manager_);

  std::vector<NodeEntry> entries = Entries(manager_);
  EXPECT_EQ(+entries[0].recordCount, 10);
  EXPECT_EQ(+entries[1].recordCount, 0);
  EXPECT_EQ(+entries[2].recordCount, 1234);
  for (const NodeEntry& entry : entries) EXPECT_EQ(+entry.online, 1);
  for (FakeNode* node : {&a, &b, &c}) {
    EXPECT_EQ(Status(*node), "0");
    EXPECT_TRUE(Faults(*node).empty());
    ASSERT_EQ(node->RequestCount(), 1u);
    EXPECT_EQ(node->Requests()[0].Code(), 144);
  }
  EXPECT_EQ(eventLog_.Read(), "");
  // The cursor wraps: the next check probes the first node again.
  HealthCheck(&manager_);
  EXPECT_EQ(manager_.HealthCursor(), 1);
  EXPECT_EQ(a.RequestCount(), 2u);
}

TEST_F(HealthCheckTest, ASilentNodeIsMarkedDownRecordedAndReported) {
  ScopedTimeScale fast(1000);  // the node's 105-second receive time-out lasts 105 ms
  FakeNode quiet, good;
  quiet.SetStanding(144, FakeReply::Silence());
  AnswerCount(good, "3");
  store_.AddNode(quiet);
  store_.AddNode(good);
  ASSERT_TRUE(manager_.LoadNodeTable());
  ProbeAllNodes(manager_);

  std::vector<NodeEntry> entries = Entries(manager_);
  EXPECT_EQ(+entries[0].online, 0);
  EXPECT_EQ(+entries[0].recordCount, 0);
  EXPECT_EQ(+entries[1].online, 1);
  EXPECT_EQ(Status(quiet), "1");
  EXPECT_EQ(Faults(quiet), (Rows{{"-1", "Node down."}}));
  EXPECT_EQ(Status(good), "0");
  EXPECT_NE(
      eventLog_.Read().find("ERROR 0xC0000004 Z7 Rovuzavevu Service: Node 127.0.0.1 is DOWN."),
      std::string::npos)
      << eventLog_.Read();
  EXPECT_EQ(manager_.HealthCursor(), 2);  // the failure moved the cursor on as well
}

TEST_F(HealthCheckTest, ANodeThatStopsAnsweringGoesDownKeepsItsCountAndComesBack) {
  FakeNode node;
  AnswerCount(node, "8");
  store_.AddNode(node);
  ASSERT_TRUE(manager_.LoadNodeTable());
  HealthCheck(&manager_);
  ASSERT_EQ(+Entries(manager_)[0].online, 1);
  NodeSelection selection[1];
  ASSERT_EQ(manager_.SelectNodes(selection, 1), 1);

  node.Push(144, FakeReply::Close());  // the next probe gets no answer
  HealthCheck(&manager_);
  EXPECT_EQ(+Entries(manager_)[0].online, 0);
  EXPECT_EQ(+Entries(manager_)[0].recordCount, 8);
  EXPECT_EQ(manager_.SelectNodes(selection, 1), 0);
  EXPECT_EQ(Faults(node), (Rows{{"-1", "Node down."}}));
  EXPECT_EQ(Status(node), "1");

  HealthCheck(&manager_);
  EXPECT_EQ(+Entries(manager_)[0].online, 1);
  EXPECT_EQ(Status(node), "0");
  EXPECT_EQ(manager_.SelectNodes(selection, 1), 1);
}

TEST_F(HealthCheckTest, TheReportedCountReplacesTheCountedEnrolments) {
  FakeNode node;
  AnswerCount(node, "1234");
  store_.AddNode(node);
  ASSERT_TRUE(manager_.LoadNodeTable());
  HealthCheck(&manager_);
  NodeSelection selection[1];
  ASSERT_EQ(manager_.SelectNodes(selection, 1), 1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(manager_.CountEnrollment(selection[0]));
  EXPECT_EQ(+Entries(manager_)[0].recordCount, 1239);
  HealthCheck(&manager_);
  EXPECT_EQ(+Entries(manager_)[0].recordCount, 1234);
}

TEST_F(HealthCheckTest, ACountTextThatIsNoNumberBringsTheNodeOnlineWithZeroRecords) {
  FakeNode node;
  AnswerCount(node, "many");
  store_.AddNode(node);
  ASSERT_TRUE(manager_.LoadNodeTable());
  HealthCheck(&manager_);
  EXPECT_EQ(+Entries(manager_)[0].online, 1);
  EXPECT_EQ(+Entries(manager_)[0].recordCount, 0);
}

TEST_F(HealthCheckTest, DoesNothingWithoutALoadedTable) {
  HealthCheck(&manager_);
  HealthCheck(nullptr);
  EXPECT_EQ(manager_.HealthCursor(), 0);
  EXPECT_EQ(eventLog_.Read(), "");
}

// Holds the manager's lock on another thread until the object ends.
class LockHeldElsewhere {
 public:
  explicit LockHeldElsewhere(DistributionManager& manager)
      : thread_([this, &manager] {
          platform::TimedMutex* lock = manager.NodeTableLockForTests();
          lock->Wait(1000);
          held_.store(true);
          while (!letGo_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          lock->Release();
        }) {
    while (!held_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LockHeldElsewhere() {
    letGo_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> letGo_{false};
  std::thread thread_;
};

TEST_F(HealthCheckTest, AnAnswerThatCannotBeRecordedLeavesNodeAndCursorForTheNextCheck) {
  FakeNode node, other;
  AnswerCount(node, "6");
  AnswerCount(other, "1");
  store_.AddNode(node);
  store_.AddNode(other);
  ASSERT_TRUE(manager_.LoadNodeTable());
  {
    ScopedTimeScale fast(100);  // the 10-second wait on the lock lasts 100 ms
    LockHeldElsewhere holder(manager_);
    HealthCheck(&manager_);
    EXPECT_EQ(ErrorText(manager_), "Distribution Manager - mutex timeout");
    EXPECT_EQ(manager_.HealthCursor(), 0);
  }
  EXPECT_EQ(+Entries(manager_)[0].online, 0);
  EXPECT_EQ(+Entries(manager_)[0].recordCount, 0);
  EXPECT_EQ(Status(node), "0");  // the store heard of the answer before the lock was tried

  HealthCheck(&manager_);  // the same node again
  EXPECT_EQ(node.RequestCount(), 2u);
  EXPECT_EQ(other.RequestCount(), 0u);
  EXPECT_EQ(+Entries(manager_)[0].online, 1);
  EXPECT_EQ(+Entries(manager_)[0].recordCount, 6);
  EXPECT_EQ(manager_.HealthCursor(), 1);
}

// The first checks of a listener's start wait their turn at the processor mutex, so that the
// probes of a restarted listener never run beside a request that an earlier listener's connection
// is still serving.
TEST_F(HealthCheckTest, EveryNodesFirstCheckWaitsForTheProcessorMutex) {
  FakeNode node;
  AnswerCount(node, "5");
  store_.AddNode(node);
  ASSERT_TRUE(manager_.LoadNodeTable());

  std::atomic<bool> probed{false};
  std::thread probes;
  {
    // A request of an earlier listener is being served.
    ProcessorMutex::Hold request(manager_.processorMutex());
    ASSERT_TRUE(request);
    probes = std::thread([&] {
      HealthCheckEveryNode(&manager_);
      probed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(node.RequestCount(), 0u) << "a probe ran beside the request";
    EXPECT_FALSE(probed.load());
  }
  probes.join();
  EXPECT_EQ(node.RequestCount(), 1u);
  ASSERT_EQ(Entries(manager_).size(), 1u);
  EXPECT_EQ(+Entries(manager_)[0].online, 1);
  EXPECT_EQ(+Entries(manager_)[0].recordCount, 5);
}

// The periodic thread, run on a thread the test can join, with a service state of its own.
class HealthThreadTest : public HealthCheckTest {
 protected:
  void TearDown() override { Stop(); }
  void Start() {
    thread_ = std::thread([this] { result_.store(HealthCheckThread(&manager_, &state_)); });
  }
  void Stop() {
    state_.RequestStop();
    if (thread_.joinable()) thread_.join();
  }
  static bool WaitFor(const std::function<bool()>& condition, int realMilliseconds) {
    for (int waited = 0; waited < realMilliseconds; waited += 5) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }

  base::ServiceState state_;
  std::thread thread_;
  std::atomic<int> result_{-1};
};

TEST_F(HealthThreadTest, PassesComeAfter59SecondsThenEvery300AndStopEndsTheThread) {
  ScopedTimeScale fast(100);  // 59 s are 590 ms, 300 s are 3 s
  FakeNode a, b;
  AnswerCount(a, "1");
  AnswerCount(b, "2");
  store_.AddNode(a);
  store_.AddNode(b);
  ASSERT_TRUE(manager_.LoadNodeTable());
  state_.accepting.store(1);
  auto started = std::chrono::steady_clock::now();
  Start();

  ASSERT_TRUE(WaitFor([&] { return +Entries(manager_)[1].online == 1; }, 5000));
  auto firstPass = std::chrono::steady_clock::now() - started;
  EXPECT_GE(firstPass, std::chrono::milliseconds(550));
  EXPECT_EQ(a.RequestCount(), 1u);
  EXPECT_EQ(+Entries(manager_)[0].online, 1);
  EXPECT_EQ(+Entries(manager_)[1].recordCount, 2);

  // The next pass is 300 seconds (3 s here) away.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(a.RequestCount(), 1u);
  ASSERT_TRUE(WaitFor([&] { return b.RequestCount() == 2; }, 5000));

  auto stopAsked = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::milliseconds(1000));
  EXPECT_EQ(result_.load(), 0);
}

TEST_F(HealthThreadTest, NoNodeIsProbedWhileTheListenerDoesNotAccept) {
  ScopedTimeScale fast(100);
  FakeNode a;
  AnswerCount(a, "1");
  store_.AddNode(a);
  ASSERT_TRUE(manager_.LoadNodeTable());
  state_.accepting.store(0);
  Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the first pass time
  EXPECT_EQ(a.RequestCount(), 0u);
  state_.accepting.store(1);  // the pass after it comes 300 s (3 s) later
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(a.RequestCount(), 0u);
  EXPECT_TRUE(WaitFor([&] { return a.RequestCount() == 1; }, 5000));
}

TEST_F(HealthThreadTest, ARestartRequestEndsThePassBeforeItsNextNode) {
  ScopedTimeScale fast(100);
  FakeNode a, b;
  // The first node answers slowly (90 s, 0.9 s here, within its receive time-out), long enough to
  // ask for a restart meanwhile.
  a.SetStanding(144, FakeReply::HowManyResult("1").After(90000));
  AnswerCount(b, "2");
  store_.AddNode(a);
  store_.AddNode(b);
  ASSERT_TRUE(manager_.LoadNodeTable());
  state_.accepting.store(1);
  Start();
  ASSERT_TRUE(WaitFor([&] { return a.RequestCount() == 1; }, 5000));
  state_.restartRequested.store(1);
  ASSERT_TRUE(WaitFor([&] { return +Entries(manager_)[0].online == 1; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(b.RequestCount(), 0u);
}

TEST_F(HealthThreadTest, AStopDuringAPassEndsTheThreadAfterTheCurrentNode) {
  ScopedTimeScale fast(100);
  FakeNode a, b;
  a.SetStanding(144, FakeReply::HowManyResult("1").After(60000));  // 0.6 s here
  AnswerCount(b, "2");
  store_.AddNode(a);
  store_.AddNode(b);
  ASSERT_TRUE(manager_.LoadNodeTable());
  state_.accepting.store(1);
  Start();
  ASSERT_TRUE(WaitFor([&] { return a.RequestCount() == 1; }, 5000));
  Stop();
  EXPECT_EQ(result_.load(), 0);
  EXPECT_EQ(+Entries(manager_)[0].online, 1);
  EXPECT_EQ(b.RequestCount(), 0u);
}

TEST_F(HealthThreadTest, AProcessorMutexHeldElsewhereSkipsTheCheckAndReportsIt) {
  ScopedTimeScale fast(1000);  // the 105-second wait lasts 105 ms
  FakeNode a;
  AnswerCount(a, "1");
  store_.AddNode(a);
  ASSERT_TRUE(manager_.LoadNodeTable());
  std::atomic<bool> held{false}, letGo{false};
  std::thread holder([&] {
    ProcessorMutex::Hold turn(manager_.processorMutex());
    held.store(static_cast<bool>(turn));
    while (!letGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_TRUE(WaitFor([&] { return held.load(); }, 2000));
  state_.accepting.store(1);
  Start();
  const std::string line =
      "ERROR 0xC0000004 Z7 Rovuzavevu Service: HealthCheck() - ProcessorMutexGet - mutex "
      "timeout, Node: 0";
  EXPECT_TRUE(WaitFor([&] { return eventLog_.Read().find(line) != std::string::npos; }, 5000))
      << eventLog_.Read();
  EXPECT_EQ(a.RequestCount(), 0u);
  EXPECT_EQ(manager_.HealthCursor(), 0);
  letGo.store(true);
  holder.join();
  // With the mutex free again, the next pass (300 ms here) probes the same node.
  EXPECT_TRUE(WaitFor([&] { return a.RequestCount() == 1; }, 5000));
}

// A node that a request could not reach is probed as soon as the request lets go of the processor
// mutex, far from any pass (the first is 59 s away), with the health check's records and event;
// a node handed over twice is probed once, and the cursor stays where the passes left it.
TEST_F(HealthThreadTest, HandedOverNodesAreProbedRightAfterTheRequestAndNotBefore) {
  FakeNode dead, alive;
  AnswerCount(dead, "2");
  AnswerCount(alive, "3");
  store_.AddNode(dead);
  store_.AddNode(alive);
  ASSERT_TRUE(manager_.LoadNodeTable());
  ProbeAllNodes(manager_);
  ASSERT_EQ(+Entries(manager_)[0].online, 1);
  const int32_t cursor = manager_.HealthCursor();
  state_.accepting.store(1);
  Start();

  NodeSelection handed[2];
  ASSERT_EQ(manager_.SelectNodes(handed, 2), 2);
  dead.Stop();
  AnswerCount(alive, "7");
  {
    // The request that found both nodes failing is still being answered.
    ProcessorMutex::Hold request(manager_.processorMutex());
    ASSERT_TRUE(request);
    for (const NodeSelection& node : {handed[0], handed[1], handed[1]}) {
      manager_.probeRequests().Add(node);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(alive.RequestCount(), 1u) << "a probe ran beside the request";
    EXPECT_EQ(+Entries(manager_)[0].online, 1);
  }
  ASSERT_TRUE(WaitFor([&] { return +Entries(manager_)[0].online == 0; }, 5000));
  ASSERT_TRUE(WaitFor([&] { return +Entries(manager_)[1].recordCount == 7; }, 5000));
  EXPECT_TRUE(WaitFor(
      [&] {
        return eventLog_.Read().find(
                   "ERROR 0xC0000004 Z7 Rovuzavevu Service: Node 127.0.0.1 is "
                   "DOWN.") != std::string::npos;
      },
      5000))
      << eventLog_.Read();
  EXPECT_TRUE(WaitFor([&] { return Status(dead) == "1"; }, 5000));
  EXPECT_EQ(Faults(dead), (Rows{{"-1", "Node down."}}));
  EXPECT_EQ(Status(alive), "0");
  EXPECT_EQ(+Entries(manager_)[1].online, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(alive.RequestCount(), 2u);  // the start-up probe and one of its own
  EXPECT_EQ(manager_.HealthCursor(), cursor);
  EXPECT_FALSE(manager_.probeRequests().Pending());
}

// A handed-over node whose turn cannot be had is reported like a health check's and kept for the
// next look.
TEST_F(HealthCheckTest, AHandedOverNodeWithoutATurnIsReportedAndKept) {
  ScopedTimeScale fast(1000);  // the 105-second wait lasts 105 ms
  FakeNode node;
  AnswerCount(node, "1");
  store_.AddNode(node);
  ASSERT_TRUE(manager_.LoadNodeTable());
  NodeSelection selected[1];
  ASSERT_EQ(manager_.SelectNodes(selected, 1), 0);  // not probed yet: offline
  selected[0] = {};
  selected[0].port = node.Port();
  memcpy(selected[0].host, "127.0.0.1", 10);
  manager_.probeRequests().Add(selected[0]);

  std::atomic<bool> held{false}, letGo{false};
  std::thread holder([&] {
    ProcessorMutex::Hold turn(manager_.processorMutex());
    held.store(static_cast<bool>(turn));
    while (!letGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ProbeHandedOverNodes(&manager_);
  letGo.store(true);
  holder.join();
  EXPECT_NE(eventLog_.Read().find("HealthCheck() - ProcessorMutexGet - mutex timeout, Node: 0"),
            std::string::npos)
      << eventLog_.Read();
  EXPECT_EQ(node.RequestCount(), 0u);
  EXPECT_TRUE(manager_.probeRequests().Pending());

  ProbeHandedOverNodes(&manager_);
  EXPECT_EQ(node.RequestCount(), 1u);
  EXPECT_EQ(+Entries(manager_)[0].online, 1);
  EXPECT_FALSE(manager_.probeRequests().Pending());
}

TEST_F(HealthThreadTest, PassesRunWithoutNodesAndCheckNothing) {
  ScopedTimeScale fast(1000);
  // The manager is never loaded.
  state_.accepting.store(1);
  Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // past two pass times
  Stop();
  EXPECT_EQ(result_.load(), 0);
  EXPECT_EQ(eventLog_.Read(), "");
}

}  // namespace

}  // namespace distribution
