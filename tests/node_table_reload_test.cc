// The node table reloaded while the service runs (SIGHUP, told to the service manager as
// RELOADING=1 and READY=1): a node added to the table is probed
// before any request may choose it and then answers its share; a node removed gets no further
// requests; a reload that cannot read the table keeps the table as it was. Searches stream from
// a client all the while, and none of them fails.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "frontend/client_protocol.h"
#include "tests/fake_node.h"
#include "tests/fault_injection_support.h"

namespace testfixtures {
namespace {

constexpr uint32_t kTimeScale = 40;
constexpr uint32_t kEventMs = 30000;
constexpr const char* kHitsAB = "DA,OA,700;DB,OB,690;";
constexpr const char* kHitsAC = "DA,OA,700;DC,OC,680;";
constexpr const char* kHitsABC = "DA,OA,700;DB,OB,690;DC,OC,680;";

class NodeTableReloadTest : public FaultInjectionTest {
 protected:
  void SetUp() override {
    FaultInjectionTest::SetUp();
    Serve(a_, "DA,OA,700,", "3");
    Serve(b_, "DB,OB,690,", "4");
    Serve(c_, "DC,OC,680,", "5");
    AddNode(a_.Port());
    AddNode(b_.Port());
    StartService(kTimeScale);
  }

  static void Serve(FakeNode& node, const char* hit, const char* count) {
    ASSERT_TRUE(node.IsListening());
    node.AnswerSearchesAndCounts(hit, count);
  }

  // Sends SIGHUP and waits for the next event line that holds the text.
  void Reload(const std::string& event) {
    const int before = service().CountEvents(event);
    ASSERT_TRUE(service().Signal(platform::ProcessSignal::kHangup));
    ASSERT_TRUE(service().WaitForEvent(event, kEventMs, before + 1)) << service().Events();
  }

  // The service manager heard RELOADING=1 (with the time it asks for), then READY=1.
  void ExpectReloadNotifications() {
    std::string datagram;
    do {
      datagram = service().NextNotification(kEventMs);
    } while (!datagram.empty() && datagram.find("RELOADING=1") == std::string::npos);
    EXPECT_NE(datagram.find("MONOTONIC_USEC="), std::string::npos) << datagram;
    EXPECT_EQ(service().NextNotification(kEventMs), "READY=1");
  }

  std::string SearchHits() {
    client::DecodedResponse answer = Ask(SearchRequest(face_));
    EXPECT_TRUE(answer.ok) << answer.malformed;
    return HitsText(answer);
  }

  // Searches until one gives the hits, at most 10 s.
  bool SearchesReach(const std::string& hits) {
    const int64_t end = RealMilliseconds() + 10000;
    while (RealMilliseconds() < end) {
      if (SearchHits() == hits) return true;
    }
    return false;
  }

  FakeNode a_, b_, c_;
  std::vector<uint8_t> face_ = FaceJpeg(11);
};

TEST_F(NodeTableReloadTest, NodesComeAndGoBetweenStreamingSearches) {
  ASSERT_EQ(SearchHits(), kHitsAB);
  std::atomic<bool> streaming{true};
  std::atomic<int> searches{0};
  std::atomic<int> failures{0};
  std::thread stream([&] {
    while (streaming.load()) {
      client::DecodedResponse answer = Ask(SearchRequest(face_));
      if (!answer.ok || answer.code != frontend::kSearchResults) ++failures;
      ++searches;
    }
  });

  // Added: probed first, then chosen.
  AddNode(c_.Port());
  Reload("Node table reloaded: 3 nodes, 1 added, 0 removed.");
  ExpectReloadNotifications();
  EXPECT_TRUE(SearchesReach(kHitsABC));
  std::vector<ReceivedRequest> seenByC = c_.Requests();
  ASSERT_FALSE(seenByC.empty());
  EXPECT_EQ(seenByC.front().Code(), nodeproto::kHowManyRequest);

  // Removed: no further requests.
  ASSERT_EQ(Execute("DELETE FROM qor_node WHERE port = " + std::to_string(b_.Port())), "");
  Reload("Node table reloaded: 2 nodes, 0 added, 1 removed.");
  const size_t seenByB = b_.RequestCount();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(SearchHits(), kHitsAC);

  // A table that cannot be read: the old one stays.
  ASSERT_EQ(Execute("DELETE FROM qor_node"), "");
  Reload("Node table reload failed, the old table stays: No Matching Node Definitions Found");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SearchHits(), kHitsAC);
  EXPECT_EQ(b_.RequestCount(), seenByB);

  streaming = false;
  stream.join();
  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace testfixtures
