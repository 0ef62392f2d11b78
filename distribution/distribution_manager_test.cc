// The node table: the load from the store's node list, node selection, enrolment counts, the
// lookups and the copy of the table, and the lock with its time-out and abandonment.
#include "distribution/distribution_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "distribution/distribution_test_support.h"
#include "distribution/node_worker.h"
#include "platform/test_support.h"
#include "platform/timed_mutex.h"

namespace distribution {

namespace {

using distribution_testing::AnswerCount;
using distribution_testing::Entries;
using distribution_testing::ErrorText;
using distribution_testing::FakeNode;
using distribution_testing::ProbeAllNodes;
using distribution_testing::ScopedTimeScale;
using distribution_testing::TestStore;

class NodeTableTest : public ::testing::Test {
 protected:
  TestStore store_;
  // Declared after store_, so the store is built first and outlives the manager, as the
  // constructor requires.
  DistributionManager manager_{store_};
};

TEST_F(NodeTableTest, LoadsTheRowsOfTheNodeListInTheirOrder) {
  store_.AddNode("10.0.0.2", 40001);
  store_.AddNode("node-b.example", 40000);
  // Nothing is read from the store before the load.
  EXPECT_EQ(manager_.GetNodeCount(), 0);

  ASSERT_TRUE(manager_.LoadNodeTable()) << ErrorText(manager_);
  EXPECT_EQ(ErrorText(manager_), "");
  ASSERT_EQ(manager_.GetNodeCount(), 2);
  std::vector<NodeEntry> entries = Entries(manager_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_STREQ(entries[0].host, "10.0.0.2");
  // The unary plus prints the fields as numbers in failure messages.
  EXPECT_EQ(+entries[0].port, 40001);
  EXPECT_STREQ(entries[1].host, "node-b.example");
  EXPECT_EQ(+entries[1].port, 40000);
  for (const NodeEntry& entry : entries) {
    EXPECT_EQ(+entry.recordCount, 0);
    // Entries start offline with no records until a health check answers.
    EXPECT_EQ(+entry.online, 0);
  }
  // Each entry has a worker of its own for its host and port.
  NodeWorker* first = manager_.FindWorker("10.0.0.2", 40001);
  NodeWorker* second = manager_.FindWorker("node-b.example", 40000);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Each entry gets its own worker, even for the same host.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->Host(), "10.0.0.2");
  EXPECT_EQ(second->Port(), 40000);
}

TEST_F(NodeTableTest, AnEmptyNodeListFailsTheLoad) {
  ASSERT_FALSE(manager_.LoadNodeTable());
  EXPECT_EQ(ErrorText(manager_), "No Matching Node Definitions Found");
  EXPECT_FALSE(manager_.IsInitialized());
  EXPECT_EQ(manager_.GetNodeCount(), 0);
  NodeSelection selection[4];
  EXPECT_EQ(manager_.SelectNodes(selection, 4), 0);
  // The failed selection replaces the load's error text.
  EXPECT_EQ(ErrorText(manager_), "Distribution Manager is not initialized.");
}

TEST_F(NodeTableTest, ReadsAtMost128Nodes) {
  for (int n = 1; n <= 130; ++n) {
    store_.AddNode("node" + std::to_string(n), static_cast<uint16_t>(1000 + n));
  }
  ASSERT_TRUE(manager_.LoadNodeTable()) << ErrorText(manager_);
  // 130 rows are listed, but the table stops at kMaxNodes.
  ASSERT_EQ(manager_.GetNodeCount(), kMaxNodes);
  std::vector<NodeEntry> entries = Entries(manager_);
  ASSERT_EQ(entries.size(), 128u);
  EXPECT_STREQ(entries[0].host, "node1");
  EXPECT_STREQ(entries[127].host, "node128");
  EXPECT_EQ(+entries[127].port, 1128);
  // The rows past the cap get no entry and no worker.
  EXPECT_EQ(manager_.FindWorker("node129", 1129), nullptr);
  EXPECT_NE(manager_.FindWorker("node128", 1128), nullptr);
}

TEST_F(NodeTableTest, ASecondLoadLeavesTableCountsAndWorkersAsTheyAre) {
  FakeNode a;
  FakeNode b;
  AnswerCount(a, "5");
  AnswerCount(b, "9");
  store_.AddNode(a);
  store_.AddNode(b);
  ASSERT_TRUE(manager_.LoadNodeTable()) << ErrorText(manager_);
  // One health check per node, so every node is probed once.
  ProbeAllNodes(manager_);
  NodeWorker* workerA = manager_.FindWorker(a.Host(), a.Port());
  std::vector<NodeEntry> before = Entries(manager_);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(+before[1].recordCount, 9);

  // The node list changes; the loaded table does not (and is not read again).
  store_.AddNode("10.9.9.9", 9999);
  // A second load returns true at once without reading the list again, as NodeListReads confirms
  // below.
  ASSERT_TRUE(manager_.LoadNodeTable());
  EXPECT_EQ(ErrorText(manager_), "");
  std::vector<NodeEntry> after = Entries(manager_);
  ASSERT_EQ(after.size(), before.size());
  // The entries are byte-for-byte unchanged, counts and online flags included.
  EXPECT_EQ(memcmp(after.data(), before.data(), after.size() * sizeof(NodeEntry)), 0);
  EXPECT_EQ(manager_.FindWorker(a.Host(), a.Port()), workerA);
  EXPECT_EQ(manager_.FindWorker("10.9.9.9", 9999), nullptr);
  EXPECT_EQ(store_.NodeListReads(), 1);
}

TEST_F(NodeTableTest, AListOfOnlyRowsWithoutNodesLoadsEmpty) {
  store_.AddNode("", 1);
  store_.AddNode("x", 0);
  ASSERT_TRUE(manager_.LoadNodeTable()) << ErrorText(manager_);
  // Rows with an empty host or port 0 give no entries, yet the load still succeeds, unlike an
  // empty list.
  EXPECT_EQ(manager_.GetNodeCount(), 0);
  NodeSelection selection[1];
  EXPECT_EQ(manager_.SelectNodes(selection, 1), 0);
}

TEST_F(NodeTableTest, AFailingNodeListFailsWithTheStoresTextAndCanBeRepeated) {
  store_.AddNode("10.1.1.1", 1);
  store_.FailNodeList("SQLExecDirect : 22012 : 1 : ERROR: division by zero");
  EXPECT_FALSE(manager_.LoadNodeTable());
  // The store's text is passed through unchanged.
  EXPECT_EQ(ErrorText(manager_), "SQLExecDirect : 22012 : 1 : ERROR: division by zero");
  EXPECT_FALSE(manager_.IsInitialized());
  EXPECT_EQ(manager_.GetNodeCount(), 0);

  store_.FailNodeList("");
  // A failed load leaves the manager unloaded, so the next load reads the list again.
  ASSERT_TRUE(manager_.LoadNodeTable()) << ErrorText(manager_);
  EXPECT_EQ(manager_.GetNodeCount(), 1);
  EXPECT_EQ(ErrorText(manager_), "");
}

TEST_F(NodeTableTest, SelectionBeforeAnyHealthCheckIsEmpty) {
  store_.AddNode("10.1.1.1", 1);
  ASSERT_TRUE(manager_.LoadNodeTable());
  NodeSelection selection[1];
  // Loaded but never probed: every entry is offline, so the result is 0 and no error is set.
  EXPECT_EQ(manager_.SelectNodes(selection, 1), 0);
  EXPECT_EQ(ErrorText(manager_), "");
}

TEST_F(NodeTableTest, ChoosesOnlineNodesWithFewestRecordsFirstKeepingTableOrderForTies) {
  FakeNode a, b, c, offline;
  AnswerCount(a, "7");
  AnswerCount(b, "3");
  AnswerCount(c, "3");
  offline.Stop();  // refuses connections: its probe fails
  // Table order is a (0), offline (1), b (2), c (3).
  for (FakeNode* node : {&a, &offline, &b, &c}) store_.AddNode(*node);
  ASSERT_TRUE(manager_.LoadNodeTable());
  ProbeAllNodes(manager_);

  NodeSelection selection[4];
  // Poisoned first, so the test can see that SelectNodes clears the slots.
  memset(selection, 0x5A, sizeof selection);
  ASSERT_EQ(manager_.SelectNodes(selection, 4), 3);
  EXPECT_EQ(selection[0].port, b.Port());
  // b and c tie at 3 and keep table order (2, then 3); a, with 7, comes last.
  EXPECT_EQ(selection[0].tableIndex, 2);
  EXPECT_EQ(selection[1].port, c.Port());
  EXPECT_EQ(selection[1].tableIndex, 3);
  EXPECT_EQ(selection[2].port, a.Port());
  EXPECT_EQ(selection[2].tableIndex, 0);
  EXPECT_STREQ(selection[2].host, "127.0.0.1");
  // Slots beyond the chosen nodes are cleared.
  NodeSelection zero{};
  EXPECT_EQ(memcmp(&selection[3], &zero, sizeof zero), 0);

  // Only the first max entries of the table are looked at.
  EXPECT_EQ(manager_.SelectNodes(selection, 1), 1);
  EXPECT_EQ(selection[0].port, a.Port());
}

TEST_F(NodeTableTest, AReloadKeepsStayingNodesAndStartsNewOnesOfflineBehindAProbe) {
  FakeNode a, b, c;
  AnswerCount(a, "7");
  AnswerCount(b, "3");
  for (FakeNode* node : {&a, &b}) store_.AddNode(*node);
  ASSERT_TRUE(manager_.LoadNodeTable());
  ProbeAllNodes(manager_);
  NodeWorker* worker = manager_.FindWorker("127.0.0.1", a.Port());
  // A probe that a request asked for b is still waiting when b leaves the table.
  NodeSelection waiting[2];
  ASSERT_EQ(manager_.SelectNodes(waiting, 2), 2);
  // Three records against seven, so b is waiting[0].
  manager_.probeRequests().Add(waiting[0]);  // b: fewer records

  store_.RemoveNodes(b.Port());
  store_.AddNode(c);
  // The new list is a, c, a: a stays at 0, while c and the second a are new (added 2), and b is
  // gone (removed 1).
  store_.AddNode(a);  // listed twice: the second entry is a node of its own
  DistributionManager::ReloadOutcome outcome;
  ASSERT_TRUE(manager_.ReloadNodeTable(&outcome)) << ErrorText(manager_);
  EXPECT_EQ(outcome.nodes, 3);
  EXPECT_EQ(outcome.added, 2);
  EXPECT_EQ(outcome.removed, 1);

  std::vector<NodeEntry> entries = Entries(manager_);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(+entries[0].port, a.Port());
  EXPECT_EQ(+entries[0].recordCount, 7);
  EXPECT_EQ(+entries[0].online, 1);
  for (int i : {1, 2}) {
    EXPECT_EQ(+entries[i].online, 0) << i;
    EXPECT_EQ(+entries[i].recordCount, 0) << i;
  }
  EXPECT_EQ(+entries[1].port, c.Port());
  // The staying entry keeps its worker object.
  EXPECT_EQ(manager_.FindWorker("127.0.0.1", a.Port()), worker);
  EXPECT_EQ(manager_.FindWorker("127.0.0.1", b.Port()), nullptr);
  ASSERT_NE(manager_.FindWorker("127.0.0.1", c.Port()), nullptr);

  // Only the node that stayed may be chosen; the new entries wait for their probes, and b's
  // probe went with it.
  NodeSelection selection[3];
  ASSERT_EQ(manager_.SelectNodes(selection, 3), 1);
  EXPECT_EQ(selection[0].port, a.Port());
  std::vector<int> probes;
  NodeSelection probe;
  while (manager_.probeRequests().Take(&probe)) probes.push_back(probe.tableIndex);
  // Probes are queued for the two new entries, indices 1 and 2, and the probe waiting for b is
  // gone.
  EXPECT_EQ(probes, (std::vector<int>{1, 2}));
}

TEST_F(NodeTableTest, AReloadThatFailsLeavesTheTableAsItWas) {
  DistributionManager::ReloadOutcome outcome;
  EXPECT_FALSE(manager_.ReloadNodeTable(&outcome));
  // A reload before any load is refused.
  EXPECT_EQ(ErrorText(manager_), "The node table has not been loaded yet.");

  FakeNode a;
  AnswerCount(a, "2");
  store_.AddNode(a);
  ASSERT_TRUE(manager_.LoadNodeTable());
  ProbeAllNodes(manager_);
  const std::vector<NodeEntry> before = Entries(manager_);
  store_.FailNodeList("connection refused");
  EXPECT_FALSE(manager_.ReloadNodeTable(&outcome));
  EXPECT_EQ(ErrorText(manager_), "connection refused");
  store_.FailNodeList("");
  store_.RemoveNodes(a.Port());
  // An empty list is refused too, so the table keeps its one entry.
  EXPECT_FALSE(manager_.ReloadNodeTable(&outcome));
  EXPECT_EQ(ErrorText(manager_), "No Matching Node Definitions Found");

  const std::vector<NodeEntry> after = Entries(manager_);
  ASSERT_EQ(after.size(), before.size());
  // The single entry is unchanged, count and online flag included.
  EXPECT_EQ(memcmp(after.data(), before.data(), sizeof(NodeEntry)), 0);
  EXPECT_NE(manager_.FindWorker("127.0.0.1", a.Port()), nullptr);
}

TEST_F(NodeTableTest, CountEnrollmentRaisesTheCountOfAMatchingEntryOnly) {
  FakeNode a, b;
  AnswerCount(a, "4");
  AnswerCount(b, "5");
  store_.AddNode(a);
  store_.AddNode(b);
  ASSERT_TRUE(manager_.LoadNodeTable());
  ProbeAllNodes(manager_);
  NodeSelection selection[2];
  ASSERT_EQ(manager_.SelectNodes(selection, 2), 2);

  EXPECT_TRUE(manager_.CountEnrollment(selection[0]));
  EXPECT_TRUE(manager_.CountEnrollment(selection[0]));
  // 4 + 2 = 6.
  EXPECT_EQ(+Entries(manager_)[0].recordCount, 6);

  NodeSelection renamed = selection[1];
  strcpy(renamed.host, "127.0.0.2");
  EXPECT_FALSE(manager_.CountEnrollment(renamed));
  NodeSelection otherPort = selection[1];
  otherPort.port = static_cast<uint16_t>(otherPort.port + 1);
  EXPECT_FALSE(manager_.CountEnrollment(otherPort));
  NodeSelection outside = selection[1];
  outside.tableIndex = 2;
  // Index 2 is past the two-entry table.
  EXPECT_FALSE(manager_.CountEnrollment(outside));
  EXPECT_EQ(+Entries(manager_)[1].recordCount, 5);
  // A mismatched selection fails without setting the error text.
  EXPECT_EQ(ErrorText(manager_), "");
}

TEST_F(NodeTableTest, CountEnrollmentBeforeTheLoadFails) {
  NodeSelection selection{};
  EXPECT_FALSE(manager_.CountEnrollment(selection));
  EXPECT_EQ(ErrorText(manager_), "Distribution Manager is not initialized.");
}

TEST_F(NodeTableTest, FindWorkerComparesHostExactlyAndPortWhole) {
  store_.AddNode("node1", 40000);
  // Both rows are loaded as entries; lookups find the first.
  store_.AddNode("node1", 40000);  // a duplicate row: the first entry counts
  ASSERT_TRUE(manager_.LoadNodeTable());
  ASSERT_EQ(manager_.GetNodeCount(), 2);
  NodeWorker* found = manager_.FindWorker("node1", 40000);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Port(), 40000);
  EXPECT_EQ(manager_.FindWorker("NODE1", 40000), nullptr);
  EXPECT_EQ(manager_.FindWorker("node1", 40001), nullptr);
  // A prefix does not match, because strncmp also compares the terminator.
  EXPECT_EQ(manager_.FindWorker("node", 40000), nullptr);
}

TEST_F(NodeTableTest, GetNodesStatusBeforeTheLoadCopiesNothing) {
  std::vector<NodeEntry> out(kMaxNodes);
  memset(out.data(), 0xAB, out.size() * sizeof(NodeEntry));
  // Before the load the count is 0, so the poisoned buffer stays untouched.
  EXPECT_EQ(manager_.GetNodesStatus(out.data(), kMaxNodes), 0);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(out.data());
  for (size_t i = 0; i < out.size() * sizeof(NodeEntry); ++i) ASSERT_EQ(bytes[i], 0xAB);
}

TEST_F(NodeTableTest, GetNodesStatusCopiesWholeEntriesAndLeavesTheRest) {
  FakeNode a;
  AnswerCount(a, "1234");
  store_.AddNode(a);
  ASSERT_TRUE(manager_.LoadNodeTable());
  ProbeAllNodes(manager_);
  std::vector<NodeEntry> out(kMaxNodes);
  memset(out.data(), 0xAB, out.size() * sizeof(NodeEntry));
  ASSERT_EQ(manager_.GetNodesStatus(out.data(), kMaxNodes), 1);
  NodeEntry expected{};
  strcpy(expected.host, "127.0.0.1");
  expected.port = a.Port();
  expected.recordCount = 1234;
  expected.online = 1;
  EXPECT_EQ(memcmp(&out[0], &expected, sizeof expected), 0);
  // Only the first entry is written; the rest keep the poison.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&out[1])[0], 0xAB);
}

TEST_F(NodeTableTest, TheLastErrorIsTheLoadsText) {
  ASSERT_FALSE(manager_.LoadNodeTable());
  EXPECT_EQ(manager_.LastError().view(), "No Matching Node Definitions Found");
}

// Holds the manager's lock on a thread of its own until told to let go, or ends holding it.
class LockHolder {
 public:
  LockHolder(DistributionManager& manager, bool abandon) {
    // The thread waits up to 1000 ms for the lock, then sets taken_ whether or not it got it.
    thread_ = std::thread([this, &manager, abandon] {
      platform::TimedMutex* lock = manager.NodeTableLockForTests();
      held_ = lock->Wait(1000) == platform::WaitResult::kObject0;
      taken_.store(true);
      // The thread ends still owning the lock, so the next wait reports it abandoned.
      if (abandon) return;  // the thread ends owning the lock
      while (!letGo_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lock->Release();
    });
    while (!taken_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LockHolder() {
    // Lets a non-abandoning holder release the lock; an abandoning thread has already ended, and
    // join just reaps it.
    letGo_.store(true);
    thread_.join();
  }
  bool held() const { return held_; }

 private:
  std::thread thread_;
  // Written before taken_ is set, and read only after taken_ is seen true.
  bool held_ = false;
  std::atomic<bool> taken_{false};
  std::atomic<bool> letGo_{false};
};

TEST_F(NodeTableTest, ALockHeldLongerThanTenSecondsFailsEveryLockedOperation) {
  FakeNode a;
  AnswerCount(a, "2");
  store_.AddNode(a);
  ASSERT_TRUE(manager_.LoadNodeTable());
  ProbeAllNodes(manager_);
  NodeSelection selection[1];
  ASSERT_EQ(manager_.SelectNodes(selection, 1), 1);

  // The 10-second wait lasts 100 ms.
  ScopedTimeScale fast(100);  // the 10-second wait lasts 100 ms
  LockHolder holder(manager_, false);
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(manager_.SelectNodes(selection, 1), 0);
  EXPECT_EQ(ErrorText(manager_), "Distribution Manager - mutex timeout");
  EXPECT_FALSE(manager_.CountEnrollment(selection[0]));
  std::vector<NodeEntry> out(kMaxNodes);
  // The locked methods each fail while the holder keeps the lock.
  EXPECT_EQ(manager_.GetNodesStatus(out.data(), kMaxNodes), -1);
  // GetNodeCount and FindWorker take no lock.
  EXPECT_EQ(manager_.GetNodeCount(), 1);
  EXPECT_NE(manager_.FindWorker(a.Host(), a.Port()), nullptr);
}

TEST_F(NodeTableTest, AnAbandonedLockFailsOnceIsReportedAndThenWorks) {
  // Captures what base::ReportError writes, so the report can be checked.
  platform::testing::TempEventLog eventLog;
  FakeNode a;
  AnswerCount(a, "2");
  store_.AddNode(a);
  ASSERT_TRUE(manager_.LoadNodeTable());
  ProbeAllNodes(manager_);
  { LockHolder holder(manager_, true); }

  NodeSelection selection[1];
  // The first wait finds the lock abandoned and fails with the time-out text.
  EXPECT_EQ(manager_.SelectNodes(selection, 1), 0);
  EXPECT_EQ(ErrorText(manager_), "Distribution Manager - mutex timeout");
  EXPECT_NE(eventLog.Read().find("ERROR 0xC0000004 Z7 Rovuzavevu Service: Mutex Abandoned Error."),
            std::string::npos)
      << eventLog.Read();
  // The failed wait gave the lock back, so this copy succeeds, and the count is unchanged.
  EXPECT_EQ(+Entries(manager_)[0].recordCount, 2);
  // The next selection gets the lock normally.
  EXPECT_EQ(manager_.SelectNodes(selection, 1), 1);
}

}  // namespace

}  // namespace distribution
