// Clients that strain the front end: one that sends its request a byte at a time, one that stops
// halfway and goes, and 200 that connect at the same moment. Every client that sends a whole
// request gets its answer, the others meanwhile too, and afterwards the service holds no more
// descriptors and threads than before.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tests/fake_node.h"
#include "tests/fault_injection_support.h"
#include "tools/client/client_exchange.h"

namespace testfixtures {
namespace {

constexpr uint32_t kSettleMs = 60000;
constexpr uint32_t kReadMs = 120000;
constexpr const char* kBothHits = "DA,OA,720;DB,OB,640;";
constexpr const char* kIncomplete =
    "ProcessNextMessage(): Failed to receive entire command message before timeout.";

// Decodes a whole response frame (length prefix included) as the answer to a request kind.
client::DecodedResponse DecodeFrame(uint8_t kind, const std::vector<uint8_t>& frame) {
  if (frame.size() < 4) return client::DecodedResponse{};
  return client::DecodeResponse(kind, frame.data() + 4, frame.size() - 4);
}

// Two fake nodes that answer searches and counts at once.
class ClientFaultTest : public TwoFakeNodesTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(TwoFakeNodesTest::SetUp()); }

  // Starts the service, checks that a search gets both nodes' hits and notes the quiet level.
  void StartAndSettle(uint32_t timeScale) {
    StartService(timeScale);
    ASSERT_EQ(Search(), kBothHits);
    before_ = QuietServiceLevel();
    errorsBefore_ = ErrorEvents().size();
  }

  std::string Search() {
    client::DecodedResponse answer = Ask(SearchRequest(face_));
    EXPECT_EQ(answer.code, frontend::kSearchResults) << answer.malformed << answer.errorText;
    return HitsText(answer);
  }

  std::vector<std::string> NewErrors() const {
    std::vector<std::string> errors = ErrorEvents();
    return std::vector<std::string>(errors.begin() + static_cast<long>(errorsBefore_),
                                    errors.end());
  }

  ResourceLevel before_;
  size_t errorsBefore_ = 0;
};

// The service waits for data without a limit while the client keeps sending: a byte every
// second of service time (50 ms here) makes a count request last 105 seconds, past every
// time-out of the request path. Other clients are served meanwhile.
TEST_F(ClientFaultTest, ARequestSentAByteASecondIsAnsweredAndOthersAreServedMeanwhile) {
  constexpr uint32_t kTimeScale = 20;
  StartAndSettle(kTimeScale);
  std::vector<uint8_t> frame = client::EncodeRequest(CountRequest()).frame;
  RawClient slow(port());
  ASSERT_TRUE(slow.connected());
  std::atomic<bool> sent{false};
  std::thread trickling([&] {
    EXPECT_TRUE(slow.SendEach(frame, 0, frame.size(), 1000 / kTimeScale));
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Search(), kBothHits);
  EXPECT_FALSE(sent.load()) << "the other client was answered while the slow one still sent";
  trickling.join();

  client::DecodedResponse answer = DecodeFrame(frontend::kHowMany, slow.ReadToEnd(kReadMs));
  EXPECT_EQ(answer.code, frontend::kHowManyResult) << answer.malformed;
  EXPECT_EQ(answer.count, 7);
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
  EXPECT_TRUE(ServiceReturnsTo(before_, kSettleMs));
}

// A client that trickles half its request and then closes its side is dropped without an
// answer: it has been sending for longer than the three seconds a closed client is waited for.
TEST_F(ClientFaultTest, ARequestThatStopsHalfwayIsDroppedWithoutAnAnswer) {
  constexpr uint32_t kTimeScale = 20;
  StartAndSettle(kTimeScale);
  client::ClientRequest request;
  request.kind = frontend::kDelete;
  request.dId = "D1";
  request.oId = "O1";
  std::vector<uint8_t> frame = client::EncodeRequest(request).frame;
  RawClient slow(port());
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.SendEach(frame, 0, frame.size() / 2, 1000 / kTimeScale));
  slow.StopSending();

  EXPECT_EQ(slow.ReadToEnd(kReadMs), std::vector<uint8_t>{})
      << "the connection closes without a byte";
  ASSERT_TRUE(service().WaitForEvent(kIncomplete, kSettleMs)) << service().Events();
  EXPECT_EQ(NewErrors(), std::vector<std::string>{kIncomplete});
  for (FakeNode* node : {&nodeA_, &nodeB_}) {
    for (const ReceivedRequest& asked : node->Requests()) {
      EXPECT_NE(asked.Code(), nodeproto::kDeleteRequest) << "no node was asked to delete";
    }
  }
  EXPECT_EQ(Search(), kBothHits);
  EXPECT_TRUE(ServiceReturnsTo(before_, kSettleMs));
}

// 200 clients connect at the same moment, each with a search. Every one gets both nodes' hits,
// each search leaves its two records, nothing is reported, and the service comes back to the
// descriptors and threads it had.
TEST_F(ClientFaultTest, TwoHundredClientsAtOnceAreAllAnswered) {
  constexpr int kClients = 200;
  StartAndSettle(1);
  size_t recordsBefore = FaultsOf(nodeA_.Port()).size() + FaultsOf(nodeB_.Port()).size();
  std::vector<uint8_t> frame = client::EncodeRequest(SearchRequest(face_)).frame;

  std::vector<client::ExchangeResult> results(kClients);
  std::latch ready(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      ready.arrive_and_wait();
      results[i] = client::ExchangeFrame("127.0.0.1", port(), frame, 2 * kReadMs);
    });
  }
  for (std::thread& each : clients) each.join();

  // What each client received: the hits, or why the exchange failed.
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    const client::ExchangeResult& result = results[i];
    std::string received =
        result.ok ? HitsText(client::DecodeResponse(frontend::kSearch, result.response.data(),
                                                    result.response.size()))
                  : result.error;
    EXPECT_EQ(received, kBothHits) << "client " << i;
    answered += received == kBothHits;
  }
  EXPECT_EQ(answered, kClients);
  size_t recordsAfter = FaultsOf(nodeA_.Port()).size() + FaultsOf(nodeB_.Port()).size();
  EXPECT_EQ(recordsAfter - recordsBefore, 2u * kClients);
  EXPECT_EQ(Query("SELECT count(*) FROM qor_fr_node_fault WHERE fault_code <> 0")[0][0], "0");
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
  EXPECT_EQ(service().CountEvents("slow to start"), 0);
  EXPECT_TRUE(ServiceReturnsTo(before_, kSettleMs));
  EXPECT_EQ(Search(), kBothHits);
}

// Counts take the processor mutex for as long as the nodes need to answer them, so a crowd of
// clients asking for counts in a loop leaves room for everyone else: a search among them waits
// for the counts ahead of it, not for poll intervals.
TEST_F(ClientFaultTest, FiftyClientsLoopingOnCountsDoNotHoldUpASearch) {
  constexpr int kClients = 50;
  constexpr int kSearches = 10;
  constexpr int64_t kSearchBoundMs = 1000;
  StartAndSettle(1);
  std::vector<uint8_t> count = client::EncodeRequest(CountRequest()).frame;

  std::atomic<bool> stop{false};
  std::atomic<int> counted{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        client::ExchangeResult result = client::ExchangeFrame("127.0.0.1", port(), count, kReadMs);
        client::DecodedResponse answer =
            result.ok ? client::DecodeResponse(frontend::kHowMany, result.response.data(),
                                               result.response.size())
                      : client::DecodedResponse{};
        (answer.code == frontend::kHowManyResult && answer.count == 7 ? counted : wrong)++;
      }
    });
  }
  // Let the crowd build up before the searches come.
  while (counted.load() < 5 * kClients && wrong.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<int64_t> waits;
  for (int i = 0; i < kSearches; ++i) {
    int64_t sent = RealMilliseconds();
    EXPECT_EQ(Search(), kBothHits);
    waits.push_back(RealMilliseconds() - sent);
  }
  stop = true;
  for (std::thread& each : clients) each.join();

  for (int64_t wait : waits) EXPECT_LT(wait, kSearchBoundMs);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(NewErrors(), std::vector<std::string>{});
  EXPECT_TRUE(ServiceReturnsTo(before_, kSettleMs));
}

}  // namespace
}  // namespace testfixtures
