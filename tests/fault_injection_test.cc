// Node Services that fail while the service works with them: a reference node killed while it
// works on a search or between searches, nodes that close the connection while answering, a node
// that accepts a search and never answers, and nodes that answer garbage. In every case the client
// gets the other node's hits, the database holds the failing node's fault record, the event log
// shows what the node protocol reports, the next request is answered by both nodes again, and the
// service holds no more descriptors and threads than before.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_node.h"
#include "tests/fault_injection_support.h"
#include "tests/loopback_relay.h"
#include "tools/node-service/test_images.h"

namespace testfixtures {
namespace {

// 160-second search time-outs last 4 s, health passes come every 7.5 s.
constexpr uint32_t kTimeScale = 40;
constexpr uint32_t kSearchTimeoutMs = 160000 / kTimeScale;
constexpr uint32_t kHealthPassMs = 300000 / kTimeScale;
constexpr uint32_t kSettleMs = 30000;
constexpr const char* kNoResponse = "No response from Node Service.";
// The repeat of an event within a minute of service time comes as one line when it is over.
constexpr uint32_t kEventSettleMs = 10000;
constexpr const char* kInvalid = "Invalid response from Node Service.";
constexpr const char* kMutexTimeout = "ProcessorMutexGet - mutex timeout";

constexpr const char* kFaultyHits = "DF,OF,720;";
constexpr const char* kGoodHits = "DG,OG,640;";

const std::vector<std::string> kSuccessRecord = {"0", ""};

// One way for the faulty node to answer a search, and what the service makes of it.
struct FaultyAnswer {
  const char* name;
  FakeReply reply;
  const char* faultText;  // the node's fault record
  const char* event;      // the error event of the node protocol, "" for none
  bool closes;            // the service drops the connection to the node
};

// Two fake nodes, the one to fail first in the node list. Both answer searches and counts by a
// standing reply; a test queues the faulty node's next answer.
class NodeFaultTest : public FaultInjectionTest {
 protected:
  void SetUp() override {
    FaultInjectionTest::SetUp();
    ASSERT_TRUE(faulty_.IsListening() && good_.IsListening());
    faulty_.AnswerSearchesAndCounts("DF,OF,720,", "3");
    good_.AnswerSearchesAndCounts("DG,OG,640,", "4");
    AddNode(faulty_.Port());
    AddNode(good_.Port());
    StartService(kTimeScale);
  }

  // A search that both nodes answer, recorded as a success for both.
  void ExpectBothNodesAnswer() {
    client::DecodedResponse answer = Ask(SearchRequest(face_));
    ASSERT_TRUE(answer.ok) << answer.malformed;
    EXPECT_EQ(HitsText(answer), std::string(kFaultyHits) + kGoodHits);
    EXPECT_EQ(LastFaultOf(faulty_.Port()), kSuccessRecord);
    EXPECT_EQ(LastFaultOf(good_.Port()), kSuccessRecord);
  }

  // A search while the faulty node answers as the case says: the good node's hit alone, the
  // case's record and event, and the connection dropped when it should be.
  void ExpectOtherNodesHits(const FaultyAnswer& fault) {
    std::map<std::string, int> errors = ErrorOccurrences();
    int connection = faulty_.AcceptedConnections();
    faulty_.Push(nodeproto::kSearchRequest, fault.reply);

    client::DecodedResponse answer = Ask(SearchRequest(face_));
    ASSERT_TRUE(answer.ok) << answer.malformed;
    EXPECT_EQ(answer.code, frontend::kSearchResults);
    EXPECT_EQ(HitsText(answer), kGoodHits);
    EXPECT_EQ(LastFaultOf(faulty_.Port()), (std::vector<std::string>{"-1", fault.faultText}));
    EXPECT_EQ(LastFaultOf(good_.Port()), kSuccessRecord);
    if (*fault.event) ++errors[fault.event];
    EXPECT_TRUE(WaitForErrorOccurrences(errors, kEventSettleMs));
    EXPECT_EQ(ErrorOccurrences(), errors);

    ExpectBothNodesAnswer();
    // A dropped connection is replaced by a new one; a kept one carries the next search.
    int next = faulty_.Requests().back().connection;
    if (fault.closes) {
      EXPECT_GT(next, connection);
    } else {
      EXPECT_EQ(next, connection);
    }
  }

  std::vector<uint8_t> face_ = FaceJpeg(7);
  FakeNode faulty_;
  FakeNode good_;
};

TEST_F(NodeFaultTest, ANodeThatDiesWhileAnsweringLeavesTheOtherNodesHits) {
  ExpectBothNodesAnswer();
  ResourceLevel before = QuietServiceLevel();
  const FaultyAnswer cases[] = {
      {"closed as soon as the search is in", FakeReply::Close(), kNoResponse, kNoResponse, true},
      {"closed after the length of its answer",
       FakeReply::SearchResult(1, "DF,OF,720,").CutAfter(4), kNoResponse, kNoResponse, true},
      {"closed inside the answer's header", FakeReply::SearchResult(1, "DF,OF,720,").CutAfter(60),
       kInvalid, kInvalid, true},
      // Read as if whole, the score would be 7: a cut answer is no answer.
      {"closed inside its hit text", FakeReply::SearchResult(1, "DF,OF,720,").CutAfter(4 + 142 + 7),
       kInvalid, kInvalid, true},
  };
  for (const FaultyAnswer& fault : cases) {
    SCOPED_TRACE(fault.name);
    ExpectOtherNodesHits(fault);
  }
  EXPECT_TRUE(ServiceReturnsTo(before, kSettleMs));
}

TEST_F(NodeFaultTest, ANodeThatAnswersGarbageLeavesTheOtherNodesHits) {
  ExpectBothNodesAnswer();
  ResourceLevel before = QuietServiceLevel();
  const std::string webPage = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  const FaultyAnswer cases[] = {
      {"an unknown answer code", FakeReply::Code(99), kInvalid, kInvalid, true},
      {"a hit count above 255", FakeReply::SearchResult(300, "DF,OF,720,"),
       "Invalid response from Node Service.  HitCount out of range.",
       "Invalid response from Node Service.  HitCount out-of-range: 300.  Response Msg Len: 153",
       true},
      {"a search answer without its hit count", FakeReply::Message({173, 1, 2}), kInvalid, kInvalid,
       true},
      {"a web page", FakeReply::Raw(std::vector<uint8_t>(webPage.begin(), webPage.end())),
       "Invalid response from Node Service.  Response length out of range.", "", true},
      {"a length of zero", FakeReply::Raw({0, 0, 0, 0}), kNoResponse, kNoResponse, true},
      {"an error text with quotes and a backslash",
       FakeReply::Error("store 'B' unreadable: C:\\gallery\\b.db"),
       "store 'B' unreadable: C:\\gallery\\b.db", "", false},
  };
  for (const FaultyAnswer& fault : cases) {
    SCOPED_TRACE(fault.name);
    ExpectOtherNodesHits(fault);
  }
  EXPECT_TRUE(ServiceReturnsTo(before, kSettleMs));
}

TEST_F(NodeFaultTest, ANodeThatNeverAnswersIsGivenUpAfterItsTimeOut) {
  ExpectBothNodesAnswer();
  ResourceLevel before = QuietServiceLevel();
  size_t errorsBefore = ErrorEvents().size();
  faulty_.Push(nodeproto::kSearchRequest, FakeReply::Silence());

  int64_t sent = RealMilliseconds();
  client::DecodedResponse answer = Ask(SearchRequest(face_));
  int64_t answered = RealMilliseconds();
  ASSERT_TRUE(answer.ok) << answer.malformed;
  EXPECT_EQ(answer.code, frontend::kSearchResults);
  EXPECT_EQ(HitsText(answer), kGoodHits);
  EXPECT_GE(answered - sent, kSearchTimeoutMs - 100) << "the node's time-out was waited for";
  EXPECT_EQ(LastFaultOf(faulty_.Port()),
            (std::vector<std::string>{"-1", "Socket: Connection timed out (10060)"}));
  EXPECT_EQ(LastFaultOf(good_.Port()), kSuccessRecord);
  // A time-out goes to the database only. A health pass that fell into the wait could not have
  // the processor mutex and says so; nothing else is reported.
  std::vector<std::string> errors = ErrorEvents();
  for (size_t i = errorsBefore; i < errors.size(); ++i) {
    EXPECT_NE(errors[i].find(kMutexTimeout), std::string::npos) << errors[i];
  }
  // The service dropped the silent connection; the next search opens a new one.
  EXPECT_TRUE(faulty_.WaitForClosedConnections(1, kSettleMs));
  ExpectBothNodesAnswer();
  EXPECT_GT(faulty_.Requests().back().connection, 1);
  EXPECT_TRUE(ServiceReturnsTo(before, kSettleMs));
}

// A node that takes the first bytes of a large search and then stops reading: the send to it
// runs into the search's time-out, the request is answered with the other node's hits, the
// processor mutex is free for everyone else at once, and the health check marks the node down.
TEST_F(NodeFaultTest, ANodeThatStopsReadingARequestIsGivenUpAfterItsTimeOutAndMarkedDown) {
  ExpectBothNodesAnswer();
  // More than every socket buffer between the service and the node can hold.
  nodeservice::testing::RgbImage picture = nodeservice::testing::MakePattern(3300, 3300, 11);
  std::string bmp = nodeservice::testing::EncodeBmp(picture, {});
  std::vector<uint8_t> big(bmp.begin(), bmp.end());
  faulty_.StopReadingAfter(0);

  int64_t sent = RealMilliseconds();
  client::DecodedResponse answer = Ask(SearchRequest(big));
  int64_t answered = RealMilliseconds();
  ASSERT_TRUE(answer.ok) << answer.malformed;
  EXPECT_EQ(HitsText(answer), kGoodHits);
  EXPECT_GE(answered - sent, kSearchTimeoutMs - 100) << "the send waited for its time-out";
  EXPECT_LT(answered - sent, 3 * kSearchTimeoutMs);
  EXPECT_EQ(LastFaultOf(faulty_.Port()),
            (std::vector<std::string>{"-1", "Error sending request to Node Service."}));
  // Nothing waits behind the stuck node any more.
  client::DecodedResponse status = Ask(StatusRequest(), 2 * kSearchTimeoutMs);
  EXPECT_TRUE(status.ok) << status.malformed << status.errorText;

  // The next health pass asks the node for its count, which it never reads: it goes down.
  int64_t deadline = RealMilliseconds() + 3 * kHealthPassMs;
  while (StatusOf(faulty_.Port()) != 1 && RealMilliseconds() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(StatusOf(faulty_.Port()), 1);
  EXPECT_EQ(LastFaultOf(faulty_.Port()), (std::vector<std::string>{"-1", "Node down."}));
  std::vector<std::string> errors = ErrorEvents();
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Node 127.0.0.1 is DOWN."), errors.end());
  answer = Ask(SearchRequest(face_));
  ASSERT_TRUE(answer.ok) << answer.malformed;
  EXPECT_EQ(HitsText(answer), kGoodHits);
}

// A picture of random dots: decoding it keeps a node busy for a while.
std::vector<uint8_t> NoiseJpeg(int side) {
  nodeservice::testing::RgbImage image;
  image.width = side;
  image.height = side;
  image.rgb.resize(static_cast<size_t>(side) * side * 3);
  uint32_t state = 12345;
  for (uint8_t& value : image.rgb) {
    state = state * 1664525u + 1013904223u;
    value = static_cast<uint8_t>(state >> 24);
  }
  std::string bytes = nodeservice::testing::EncodeJpeg(image, 95);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A reference node first in the list, holding one enrolled face, and a fake node after it. The
// service reaches the reference node through a relay, which tells the test when the whole of a
// request has been passed on to the node.
class ReferenceNodeKillTest : public FaultInjectionTest {
 protected:
  void SetUp() override {
    FaultInjectionTest::SetUp();
    ASSERT_EQ(real_.Start(), "");
    relay_ = std::make_unique<LoopbackRelay>(real_.port());
    ASSERT_TRUE(relay_->IsListening());
    ASSERT_TRUE(good_.IsListening());
    good_.AnswerSearchesAndCounts("DG,OG,640,", "4");
    AddNode(relay_->port());
    AddNode(good_.Port());
    StartService(kTimeScale);
    // The reference node holds no record yet, so the enrolment goes to it first.
    client::DecodedResponse enrolled = Ask(EnrollRequest("DA", "OA", face_));
    ASSERT_EQ(enrolled.code, frontend::kEnrollDone) << enrolled.malformed << enrolled.errorText;
  }

  std::string Search() {
    client::DecodedResponse answer = Ask(SearchRequest(face_));
    EXPECT_TRUE(answer.ok) << answer.malformed << answer.errorText;
    return HitsText(answer);
  }

  // Polls the node's recorded status until it is `status`.
  bool WaitForStatus(int status) {
    int64_t deadline = RealMilliseconds() + 4 * kHealthPassMs;
    while (StatusOf(relay_->port()) != status) {
      if (RealMilliseconds() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  std::vector<uint8_t> face_ = FaceJpeg(7);
  NodeServiceProcess real_;
  std::unique_ptr<LoopbackRelay> relay_;
  FakeNode good_;
};

TEST_F(ReferenceNodeKillTest, ANodeKilledWhileItWorksOnASearchIsLeftOutAndComesBackAfterARestart) {
  ASSERT_EQ(Search(), std::string("DA,OA,1000;") + kGoodHits);
  ResourceLevel before = QuietServiceLevel();

  // Decoding a picture of 16 million random dots keeps the node busy long after it has read
  // the request; it is killed as soon as the whole request has been passed on to it. No health
  // probe goes through the relay in between.
  client::ClientRequest request = SearchRequest(NoiseJpeg(4000));
  WaitForHealthPassEnd(good_, kHealthPassMs);
  int64_t whole = relay_->bytesToTarget() + 4 + 142 + static_cast<int64_t>(request.image1.size());
  client::DecodedResponse answer;
  std::thread asking([&] { answer = Ask(request); });
  int64_t deadline = RealMilliseconds() + kSettleMs;
  while (relay_->bytesToTarget() < whole && RealMilliseconds() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(relay_->bytesToTarget(), whole);
  ASSERT_TRUE(real_.Kill());
  asking.join();

  ASSERT_TRUE(answer.ok) << answer.malformed;
  EXPECT_EQ(answer.code, frontend::kSearchResults);
  EXPECT_EQ(HitsText(answer), kGoodHits);

  // The probe that the failed search handed over finds it down, and the searches leave it out.
  ASSERT_TRUE(service().WaitForEvent("Node 127.0.0.1 is DOWN.", 4 * kHealthPassMs))
      << service().Events();
  EXPECT_TRUE(WaitForStatus(1));
  db::testing::Rows faults = FaultsOf(relay_->port());
  ASSERT_GE(faults.size(), 2u);
  EXPECT_EQ(db::testing::Rows(faults.end() - 2, faults.end()),
            (db::testing::Rows{{"-1", kNoResponse}, {"-1", "Node down."}}));
  EXPECT_EQ(LastFaultOf(good_.Port()), kSuccessRecord);
  EXPECT_EQ(service().CountEvents(kNoResponse), 1) << service().Events();
  client::DecodedResponse status = Ask(StatusRequest());
  ASSERT_TRUE(status.ok && status.nodes.size() == 2u) << status.malformed;
  EXPECT_FALSE(status.nodes[0].online);
  EXPECT_TRUE(status.nodes[1].online);
  EXPECT_EQ(Search(), kGoodHits);

  // Started again on its port and gallery, it is back at the next health pass with its record.
  ASSERT_EQ(real_.Start(), "");
  EXPECT_TRUE(WaitForStatus(0));
  EXPECT_EQ(Search(), std::string("DA,OA,1000;") + kGoodHits);
  EXPECT_TRUE(ServiceReturnsTo(before, kSettleMs));
}

// Two reference nodes and the service in real time, whose first health pass is 59 seconds away:
// what notices a node that dies between requests is the probe that the failed request hands over.
class DeadNodeTest : public FaultInjectionTest {
 protected:
  void SetUp() override {
    FaultInjectionTest::SetUp();
    ASSERT_EQ(first_.Start(), "");
    ASSERT_EQ(second_.Start(), "");
    AddNode(first_.port());
    AddNode(second_.port());
    StartService(1);
    // One face on each node (an enrolment goes to the node with the fewest records).
    for (const char* id : {"DA", "DB"}) {
      client::DecodedResponse enrolled = Ask(EnrollRequest(id, "O", face_));
      ASSERT_EQ(enrolled.code, frontend::kEnrollDone) << enrolled.malformed << enrolled.errorText;
    }
  }

  std::vector<uint8_t> face_ = FaceJpeg(7);
  NodeServiceProcess first_;
  NodeServiceProcess second_;
};

TEST_F(DeadNodeTest, ANodeKilledDuringAStreamOfSearchesIsShownOfflineWithinSeconds) {
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::vector<std::string> answers;  // the hits of every search, or its failure
  std::thread stream([&] {
    while (!stop.load()) {
      client::DecodedResponse answer = Ask(SearchRequest(face_), 30000);
      answers.push_back(answer.ok ? HitsText(answer) + answer.errorText : answer.malformed);
      searches.fetch_add(1);
    }
  });
  int64_t deadline = RealMilliseconds() + kSettleMs;
  while (searches.load() < 5 && RealMilliseconds() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int before = searches.load();
  const int64_t killed = RealMilliseconds();
  ASSERT_TRUE(first_.Kill());

  bool offline = false;
  while (!offline && RealMilliseconds() - killed < 20000) {
    client::DecodedResponse status = Ask(StatusRequest(), 10000);
    offline =
        status.ok && status.nodes.size() == 2u && !status.nodes[0].online && status.nodes[1].online;
    if (!offline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int64_t noticed = RealMilliseconds() - killed;
  while (searches.load() < before + 10 && RealMilliseconds() - killed < 30000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.store(true);
  stream.join();

  ASSERT_TRUE(offline) << "still online " << noticed << " ms after the kill";
  // Far less than the 59 s to the first health pass; a loaded machine still takes well under 10 s.
  EXPECT_LT(noticed, 10000);
  EXPECT_TRUE(service().WaitForEvent("Node 127.0.0.1 is DOWN.", 5000)) << service().Events();
  EXPECT_EQ(StatusOf(first_.port()), 1);
  EXPECT_EQ(LastFaultOf(first_.port()), (std::vector<std::string>{"-1", "Node down."}));
  EXPECT_EQ(StatusOf(second_.port()), 0);
  // Every search was answered: both faces before the kill, the living node's face after it.
  ASSERT_GE(answers.size(), static_cast<size_t>(before + 10));
  for (int i = 0; i < before; ++i) EXPECT_EQ(answers[i], "DA,O,1000;DB,O,1000;") << i;
  for (size_t i = answers.size() - 5; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i], "DB,O,1000;") << i;
  }
}

}  // namespace
}  // namespace testfixtures
