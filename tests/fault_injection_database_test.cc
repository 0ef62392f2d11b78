// The database goes away and comes back while the service serves requests and checks its nodes.
//
// The shared database server stays up for everyone else: the service reaches it through a relay
// that the test cuts (every open connection closed, every new one closed at once) and restores.
// The service makes a connection per statement and retries a failed connect for up to 300
// seconds (7.5 s here), so a short outage costs no record, and a long one costs the records of
// its time but neither a request nor a health check; recording resumes by itself afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_node.h"
#include "tests/fault_injection_support.h"
#include "tests/loopback_relay.h"

namespace testfixtures {
namespace {

// Database retries wait 375 ms and give up after 7.5 s; health passes come every 7.5 s; the
// processor mutex is waited for 2.6 s.
constexpr uint32_t kTimeScale = 40;
constexpr uint32_t kHealthPassMs = 300000 / kTimeScale;
constexpr uint32_t kSettleMs = 60000;
constexpr int kAttemptsPerStatement = 21;
constexpr const char* kMutexTimeout = "ProcessorMutexGet - mutex timeout";
constexpr const char* kBothHits = "DA,OA,720;DB,OB,640;";

// The port of a data source in an odbc.ini text, 0 when it is not there.
uint16_t DataSourcePort(const std::string& iniPath, const std::string& name) {
  std::ifstream ini(iniPath);
  bool inSection = false;
  for (std::string line; std::getline(ini, line);) {
    if (!line.empty() && line[0] == '[') inSection = line == "[" + name + "]";
    size_t equals = line.find('=');
    if (inSection && equals != std::string::npos && line.substr(0, equals).starts_with("Port")) {
      return static_cast<uint16_t>(std::stoi(line.substr(equals + 1)));
    }
  }
  return 0;
}

class DatabaseOutageTest : public FaultInjectionTest {
 protected:
  void SetUp() override {
    FaultInjectionTest::SetUp();
    db::testing::TestDataSources& sources = database().sources();
    relay_ = std::make_unique<LoopbackRelay>(DataSourcePort(sources.odbcIniPath(), "VIRIROR"));
    ASSERT_TRUE(relay_->IsListening());
    sources.DefineAt("VIRIROR", relay_->port(), database().name());
    ASSERT_TRUE(nodeA_.IsListening() && nodeB_.IsListening());
    nodeA_.SetStanding(nodeproto::kSearchRequest, FakeReply::SearchResult(1, "DA,OA,720,"));
    nodeA_.SetStanding(nodeproto::kHowManyRequest, FakeReply::HowManyResult("3"));
    nodeB_.SetStanding(nodeproto::kSearchRequest, FakeReply::SearchResult(1, "DB,OB,640,"));
    nodeB_.SetStanding(nodeproto::kHowManyRequest, FakeReply::HowManyResult("4"));
    AddNode(nodeA_.Port());
    AddNode(nodeB_.Port());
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

  // The record counts that the node table shows, polled until they are the given ones. Every
  // answer on the way is the table or, while a health check holds the processor mutex, the
  // mutex's time-out.
  bool WaitForCounts(int32_t a, int32_t b) {
    int64_t deadline = RealMilliseconds() + kSettleMs;
    while (RealMilliseconds() < deadline) {
      client::DecodedResponse status = Ask(StatusRequest());
      if (status.code == frontend::kErrorResponse) {
        EXPECT_EQ(status.errorText, kMutexTimeout);
      } else {
        EXPECT_EQ(status.code, frontend::kNodeStatusResult) << status.malformed;
        if (status.nodes.size() == 2u && status.nodes[0].online && status.nodes[1].online &&
            status.nodes[0].recordCount == a && status.nodes[1].recordCount == b) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // Whether both nodes' status records were written after the given database time.
  bool StatusesReportedAfter(const std::string& time) {
    return Query("SELECT count(*) FROM qor_fr_node_status WHERE status = 0 AND reported_at > '" +
                 time + "'")[0][0] == "2";
  }

  // The error events since the set-up; only processor mutex time-outs are allowed.
  void ExpectOnlyMutexTimeoutsReported() {
    std::vector<std::string> errors = ErrorEvents();
    for (size_t i = errorsBefore_; i < errors.size(); ++i) {
      EXPECT_NE(errors[i].find(kMutexTimeout), std::string::npos) << errors[i];
    }
  }

  std::string Now() { return Query("SELECT clock_timestamp()")[0][0]; }

  std::vector<uint8_t> face_ = FaceJpeg(7);
  std::unique_ptr<LoopbackRelay> relay_;
  FakeNode nodeA_;
  FakeNode nodeB_;
  ResourceLevel before_;
  size_t errorsBefore_ = 0;
};

TEST_F(DatabaseOutageTest, AShortOutageDuringASearchDelaysItsRecordsButLosesNone) {
  WaitForHealthPassEnd(nodeB_, kHealthPassMs);
  relay_->Cut();
  int refusedAtCut = relay_->refused();
  std::string hits;
  std::thread asking([&] { hits = Search(); });
  // The search's first record waits for the database: let it fail a few times, then restore.
  int64_t deadline = RealMilliseconds() + kSettleMs;
  while (relay_->refused() < refusedAtCut + 3 && RealMilliseconds() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  relay_->Restore();
  asking.join();

  EXPECT_EQ(hits, kBothHits);
  EXPECT_GE(relay_->refused(), refusedAtCut + 3);
  EXPECT_EQ(FaultsOf(nodeA_.Port()), (db::testing::Rows{{"0", ""}, {"0", ""}}));
  EXPECT_EQ(FaultsOf(nodeB_.Port()), (db::testing::Rows{{"0", ""}, {"0", ""}}));
  EXPECT_EQ(ErrorEvents().size(), errorsBefore_) << service().Events();
  EXPECT_EQ(Search(), kBothHits);
  EXPECT_TRUE(ServiceReturnsTo(before_, kSettleMs));
}

TEST_F(DatabaseOutageTest, ALongOutageCostsOnlyItsRecordsAndRecordingResumesAfterIt) {
  WaitForHealthPassEnd(nodeB_, kHealthPassMs);
  relay_->Cut();
  int refusedAtCut = relay_->refused();

  // Requests that need no database are answered as usual.
  client::DecodedResponse count = Ask(CountRequest());
  EXPECT_EQ(count.code, frontend::kHowManyResult) << count.malformed << count.errorText;
  EXPECT_EQ(count.count, 7);
  EXPECT_TRUE(WaitForCounts(3, 4));

  // A search is answered in full once its records have given up on the database.
  nodeA_.SetStanding(nodeproto::kHowManyRequest, FakeReply::HowManyResult("13"));
  nodeB_.SetStanding(nodeproto::kHowManyRequest, FakeReply::HowManyResult("14"));
  EXPECT_EQ(Search(), kBothHits);
  EXPECT_GE(relay_->refused(), refusedAtCut + 2 * kAttemptsPerStatement);
  EXPECT_EQ(FaultsOf(nodeA_.Port()).size(), 1u);
  EXPECT_EQ(FaultsOf(nodeB_.Port()).size(), 1u);

  // A health pass in the outage still takes the nodes' answers: the new counts, both online.
  EXPECT_TRUE(WaitForCounts(13, 14));

  relay_->Restore();
  std::string restored = Now();
  EXPECT_EQ(Search(), kBothHits);
  EXPECT_EQ(FaultsOf(nodeA_.Port()).size(), 2u);
  EXPECT_EQ(FaultsOf(nodeB_.Port()).size(), 2u);
  int64_t deadline = RealMilliseconds() + 3 * kHealthPassMs;
  while (!StatusesReportedAfter(restored) && RealMilliseconds() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(StatusesReportedAfter(restored)) << "the health check records again";

  EXPECT_EQ(service().CountEvents("is DOWN."), 0) << service().Events();
  ExpectOnlyMutexTimeoutsReported();
  EXPECT_TRUE(ServiceReturnsTo(before_, kSettleMs));
}

}  // namespace
}  // namespace testfixtures
