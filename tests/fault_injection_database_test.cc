// The database goes away and comes back while the service serves requests and checks its nodes.
//
// The shared database server stays up for everyone else: the service reaches it through a relay
// that the test cuts (every open connection closed, every new one closed at once) and restores.
// Requests and health checks hand their records to the recorder and go on; while the database is
// away the recorder keeps them in its spool (in a state folder of the test's own) and writes them,
// in order, once it is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_node.h"
#include "tests/fault_injection_support.h"
#include "tests/loopback_relay.h"

namespace testfixtures {
namespace {

// Health passes come every 7.5 s; the processor mutex is waited for 2.6 s; the recorder's back-off
// runs from 25 ms to 750 ms.
constexpr uint32_t kTimeScale = 40;
constexpr uint32_t kHealthPassMs = 300000 / kTimeScale;
constexpr uint32_t kSettleMs = 60000;
// What a search may take in the outage, in real time (it took minutes when each record waited
// for the database).
constexpr int64_t kSearchBoundMs = 2000;
constexpr const char* kBothHits = "DA,OA,720;DB,OB,640;";
constexpr const char* kRecordingFailed =
    "Recording to the database failed; records are held until it is back: ";
constexpr const char* kCaughtUp = "Recording caught up: ";

class DatabaseOutageTest : public TwoFakeNodesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TwoFakeNodesTest::SetUp());
    db::testing::TestDataSources& sources = database().sources();
    relay_ = std::make_unique<LoopbackRelay>(sources.LocalPort());
    ASSERT_TRUE(relay_->IsListening());
    sources.DefineAt("VIRIROR", relay_->port(), database().name());
    StartService(kTimeScale);
    ASSERT_GT(relay_->relayed(), 0) << "the service reaches its database through the relay";
    ASSERT_EQ(Search(), kBothHits);
    before_ = QuietServiceLevel();
    errorsBefore_ = ErrorEvents().size();
  }

  std::string Search() {
    client::DecodedResponse answer = Ask(SearchRequest(face_));
    EXPECT_EQ(answer.code, frontend::kSearchResults) << answer.malformed << answer.errorText;
    return HitsText(answer);
  }

  // The error events since the set-up: only the recorder's line of the outage.
  void ExpectOnlyRecordingReported() {
    std::vector<std::string> errors = ErrorEvents();
    for (size_t i = errorsBefore_; i < errors.size(); ++i) {
      EXPECT_NE(errors[i].find(kRecordingFailed), std::string::npos) << errors[i];
    }
  }

  std::string Now() { return Query("SELECT clock_timestamp()")[0][0]; }

  // Cuts the relay and waits until the recorder's open session is closed as well.
  void CutDatabase() {
    relay_->Cut();
    while (relay_->open() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Waits until the node faults number count in all.
  bool WaitForFaults(size_t count) {
    int64_t deadline = RealMilliseconds() + kSettleMs;
    while (RealMilliseconds() < deadline) {
      if (Query("SELECT count(*) FROM qor_fr_node_fault")[0][0] == std::to_string(count)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Every node fault from the given one on (0: the first), in the order written: port, code, text.
  db::testing::Rows FaultsFrom(size_t first) {
    return Query(
        "SELECT port::text, fault_code::text, fault_text FROM qor_fr_node_fault "
        "ORDER BY fault_id OFFSET " +
        std::to_string(first));
  }

  // The ports of every node fault, in the order written.
  std::vector<std::string> FaultPorts() {
    std::vector<std::string> ports;
    for (const auto& row : Query("SELECT port FROM qor_fr_node_fault ORDER BY fault_id")) {
      ports.push_back(row[0]);
    }
    return ports;
  }

  // Searches until realMs have passed; each must be answered in full within kSearchBoundMs.
  int StreamSearches(int64_t realMs) {
    int searches = 0;
    int64_t end = RealMilliseconds() + realMs;
    while (RealMilliseconds() < end) {
      int64_t started = RealMilliseconds();
      EXPECT_EQ(Search(), kBothHits);
      EXPECT_LT(RealMilliseconds() - started, kSearchBoundMs);
      ++searches;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return searches;
  }

  std::unique_ptr<LoopbackRelay> relay_;
  ResourceLevel before_;
  size_t errorsBefore_ = 0;
};

TEST_F(DatabaseOutageTest, SearchesStayFastInAnOutageAndItsRecordsAreWrittenInOrderAfterIt) {
  WaitForHealthPassEnd(nodeB_, kHealthPassMs);
  const size_t faultsBefore = FaultPorts().size();
  CutDatabase();
  std::string cutAt = Now();

  // Over six minutes of service time, a health pass among them, with searches all the while.
  const int searches = StreamSearches(int64_t{kHealthPassMs} + 2000);
  EXPECT_GT(searches, 5);
  EXPECT_EQ(FaultPorts().size(), faultsBefore) << "nothing reaches the database in the outage";
  EXPECT_TRUE(service().WaitForEvent(kRecordingFailed, kSettleMs)) << service().Events();

  relay_->Restore();
  ASSERT_TRUE(WaitForFaults(faultsBefore + 2 * static_cast<size_t>(searches)))
      << service().Events();
  // Node A has fewer records: each search records A, then B.
  std::vector<std::string> ports = FaultPorts();
  for (size_t i = faultsBefore; i < ports.size(); ++i) {
    EXPECT_EQ(ports[i], std::to_string((i - faultsBefore) % 2 == 0 ? nodeA_.Port() : nodeB_.Port()))
        << i;
  }
  EXPECT_EQ(Query("SELECT count(*) FROM qor_fr_node_fault WHERE fault_code <> 0")[0][0], "0");
  // The health pass of the outage recorded both nodes as answering, after the cut.
  EXPECT_EQ(Query("SELECT count(*) FROM qor_fr_node_status WHERE status = 0 AND reported_at > '" +
                  cutAt + "'")[0][0],
            "2");
  ASSERT_TRUE(service().WaitForEvent(kCaughtUp, kSettleMs)) << service().Events();
  EXPECT_EQ(service().CountEvents(kRecordingFailed), 1) << service().Events();
  EXPECT_EQ(service().CountEvents(kCaughtUp), 1) << service().Events();
  EXPECT_EQ(service().CountEvents("is DOWN."), 0) << service().Events();
  ExpectOnlyRecordingReported();
  EXPECT_EQ(Search(), kBothHits);
  EXPECT_TRUE(ServiceReturnsTo(before_, kSettleMs));
}

// A Delete asks the database whether the pair is known before any node sees it. In the outage
// that question cannot be had: the Delete goes to the nodes at once (it waited out 21 connect
// attempts, 300 s, before, with every other request behind it), and later Deletes of the next
// 15 s do not even try.
TEST_F(DatabaseOutageTest, DeletesInAnOutageGoToTheNodesAtOnceAndHoldUpNobody) {
  nodeA_.SetStanding(142, FakeReply::Deleted());
  nodeB_.SetStanding(142, FakeReply::Deleted());
  CutDatabase();
  for (int i = 0; i < 3; ++i) {
    int64_t started = RealMilliseconds();
    client::DecodedResponse answer = Ask(DeleteRequest("D" + std::to_string(i), "O"));
    EXPECT_EQ(answer.code, frontend::kDeleteDone) << answer.malformed << answer.errorText;
    EXPECT_LT(RealMilliseconds() - started, kSearchBoundMs) << i;
    started = RealMilliseconds();
    EXPECT_EQ(Search(), kBothHits);
    EXPECT_LT(RealMilliseconds() - started, kSearchBoundMs) << i;
  }
  size_t deletes = 0;
  for (const auto& request : nodeA_.Requests()) deletes += request.Code() == 142;
  EXPECT_EQ(deletes, 3u);
  relay_->Restore();
  ExpectOnlyRecordingReported();
}

TEST_F(DatabaseOutageTest, RecordsHeldWhenTheServiceStopsAreWrittenAfterItsNextStart) {
  WaitForHealthPassEnd(nodeB_, kHealthPassMs);
  const size_t faultsBefore = FaultPorts().size();
  CutDatabase();
  // Each search of the outage: node A answers, node B fails with a text of the search's own.
  const std::string a = std::to_string(nodeA_.Port());
  const std::string b = std::to_string(nodeB_.Port());
  db::testing::Rows held;
  for (int i = 0; i < 12; ++i) {
    const std::string text = "held " + std::to_string(i);
    nodeB_.Push(nodeproto::kSearchRequest, FakeReply::Error(text));
    EXPECT_EQ(Search(), "DA,OA,720;");
    held.push_back({a, "0", ""});
    held.push_back({b, "-1", text});
  }
  ASSERT_TRUE(service().WaitForEvent(kRecordingFailed, kSettleMs)) << service().Events();

  ASSERT_TRUE(service().Signal(platform::ProcessSignal::kTerminate));
  int exitCode = -1;
  ASSERT_TRUE(service().WaitForExit(kSettleMs, &exitCode));
  EXPECT_EQ(FaultPorts().size(), faultsBefore);

  relay_->Restore();
  StartService(kTimeScale);
  ASSERT_TRUE(WaitForFaults(faultsBefore + held.size())) << service().Events();
  EXPECT_TRUE(service().WaitForEvent(kCaughtUp, kSettleMs)) << service().Events();
  EXPECT_EQ(FaultsFrom(faultsBefore), held);
  // The held records come before those of the new run's first search.
  EXPECT_EQ(Search(), kBothHits);
  ASSERT_TRUE(WaitForFaults(faultsBefore + held.size() + 2));
  held.push_back({a, "0", ""});
  held.push_back({b, "0", ""});
  EXPECT_EQ(FaultsFrom(faultsBefore), held);
}

}  // namespace
}  // namespace testfixtures
