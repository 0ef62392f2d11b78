// NodeProtocol's waits, in compressed time: the receive time-outs of a silent node and the
// 7-second decision on a message that the node cut short. Durations are read on the scaled clock,
// in service milliseconds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nodeproto/node_protocol.h"
#include "nodeproto/node_protocol_test_support.h"
#include "platform/clock.h"

namespace nodeproto {
namespace {

using testfixtures::FakeReply;

// Generous upper margin: scheduling delays on a busy machine are multiplied by the time scale.
constexpr int64_t kLateMarginMs = 40000;

class Stopwatch {
 public:
  Stopwatch() : start_(platform::ClockMilliseconds()) {}
  int64_t ElapsedMs() const { return platform::ClockMilliseconds() - start_; }

 private:
  int64_t start_;
};

struct SilentNodeCase {
  const char* name;
  std::function<int32_t(NodeProtocol&, char*)> call;
  int64_t timeoutMs;
};

class SilentNodeTest : public NodeProtocolFixture,
                       public ::testing::WithParamInterface<SilentNodeCase> {};

TEST_P(SilentNodeTest, FailsWithTheTimeOutTextAndCloses) {
  platform::SetTimeScaleForTests(100);
  node_.Push(FakeReply::Silence());
  Stopwatch stopwatch;
  EXPECT_EQ(GetParam().call(protocol_, error_), 0);
  int64_t elapsed = stopwatch.ElapsedMs();
  EXPECT_STREQ(error_, "Socket: Connection timed out (10060)");
  EXPECT_FALSE(protocol_.IsConnectionOpen());
  EXPECT_GE(elapsed, GetParam().timeoutMs - 1000);
  EXPECT_LT(elapsed, GetParam().timeoutMs + kLateMarginMs);
  EXPECT_TRUE(node_.WaitForClosedConnections(1, 5000));
}

int32_t g_hits;
char g_text[64];

INSTANTIATE_TEST_SUITE_P(
    Operations, SilentNodeTest,
    ::testing::Values(SilentNodeCase{"Search",
                                     [](NodeProtocol& p, char* error) {
                                       return p.Search("D", kImage, 4, {}, &g_hits, g_text, 64,
                                                       error, 256);
                                     },
                                     160000},
                      SilentNodeCase{"SearchAgainstList",
                                     [](NodeProtocol& p, char* error) {
                                       return p.SearchAgainstList("D", "L", kImage, 4, {}, &g_hits,
                                                                  g_text, 64, error, 256);
                                     },
                                     160000},
                      SilentNodeCase{"HowMany",
                                     [](NodeProtocol& p, char* error) {
                                       return p.HowMany(g_text, 64, error, 256);
                                     },
                                     105000},
                      SilentNodeCase{"Enroll",
                                     [](NodeProtocol& p, char* error) {
                                       uint8_t flag;
                                       return p.Enroll("D", "O", kImage, 4, {}, &flag, error, 256);
                                     },
                                     105000}),
    [](const auto& info) { return std::string(info.param.name); });

using TimingTest = NodeProtocolFixture;

// After the one reconnect of SendRequest the receive time-out is 105 s, even for a search.
TEST_F(TimingTest, SearchAfterTheReconnectWaits105Seconds) {
  platform::SetTimeScaleForTests(100);
  node_.Push(FakeReply::SearchResult(0, ""));
  node_.Push(FakeReply::Silence());
  int32_t hits = 0;
  char text[8];
  ASSERT_EQ(protocol_.Search("D", kImage, 4, {}, &hits, text, 8, error_, kErrorSize), 1);
  protocol_.Close();  // the prefix of the next request cannot be sent
  Stopwatch stopwatch;
  EXPECT_EQ(protocol_.Search("D", kImage, 4, {}, &hits, text, 8, error_, kErrorSize), 0);
  int64_t elapsed = stopwatch.ElapsedMs();
  EXPECT_STREQ(error_, "Socket: Connection timed out (10060)");
  EXPECT_EQ(node_.AcceptedConnections(), 2);
  EXPECT_GE(elapsed, 105000 - 1000);
  EXPECT_LT(elapsed, 105000 + kLateMarginMs);
}

TEST_F(TimingTest, SlowAnswerWithinTheTimeOutSucceeds) {
  platform::SetTimeScaleForTests(100);
  node_.Push(FakeReply::Deleted().After(100000));
  EXPECT_EQ(protocol_.Delete("A", "B", error_, kErrorSize), 1) << error_;
}

// The node closes the connection after part of the message: the reader keeps trying for a
// little over 7 seconds, then decides on what came in.
TEST_F(TimingTest, PartialMessageIsDecidedAfterSevenSeconds) {
  platform::SetTimeScaleForTests(10);
  node_.Push(FakeReply::Enrolled(true).CutAfter(4 + 1));  // the prefix and the code byte
  uint8_t flag = 0;
  Stopwatch stopwatch;
  EXPECT_EQ(protocol_.Enroll("D", "O", kImage, 4, {}, &flag, error_, kErrorSize), 0);
  int64_t elapsed = stopwatch.ElapsedMs();
  EXPECT_STREQ(error_, "Invalid response from Node Service.");
  EXPECT_EQ(flag, 0);
  EXPECT_GE(elapsed, 7000);
  EXPECT_LT(elapsed, 9000 + kLateMarginMs / 4);  // whole-second clock: 7 to 9 seconds
}

TEST_F(TimingTest, AnAnswerCutShortByACloseIsInvalidAndClosesTheConnection) {
  platform::SetTimeScaleForTests(10);
  // The second hit's score would read as 7 instead of 75.
  node_.Push(FakeReply::SearchResult(2, "A1,B1,87,A2,B2,75").CutAfter(4 + 142 + 16));
  int32_t hits = 0;
  char text[64] = "untouched";
  EXPECT_EQ(protocol_.Search("D", kImage, 4, {}, &hits, text, 64, error_, kErrorSize), 0);
  EXPECT_STREQ(error_, "Invalid response from Node Service.");
  EXPECT_EQ(hits, 0);
  EXPECT_FALSE(protocol_.IsConnectionOpen());
}

TEST_F(TimingTest, PartialAnswerTooShortForItsCodeIsInvalid) {
  platform::SetTimeScaleForTests(10);
  node_.Push(FakeReply::Verified(1, 80).CutAfter(4 + 140));
  uint8_t match = 0;
  uint32_t score = 0;
  EXPECT_EQ(protocol_.Verify("D", "O", kImage, 4, {}, &match, &score, error_, kErrorSize), 0);
  EXPECT_STREQ(error_, "Invalid response from Node Service.");
  EXPECT_EQ(score, 0u);
}

TEST_F(TimingTest, ClosedBeforeThePrefixFailsAtOnce) {
  node_.Push(FakeReply::Close());
  Stopwatch stopwatch;  // real time: the scale is 1
  EXPECT_EQ(protocol_.Delete("A", "B", error_, kErrorSize), 0);
  EXPECT_STREQ(error_, "No response from Node Service.");
  EXPECT_LT(stopwatch.ElapsedMs(), 5000);
}

TEST_F(TimingTest, ClosedAfterThePrefixWithNothingElseIsNoResponse) {
  platform::SetTimeScaleForTests(10);
  node_.Push(FakeReply::Deleted().CutAfter(4));
  Stopwatch stopwatch;
  EXPECT_EQ(protocol_.Delete("A", "B", error_, kErrorSize), 0);
  EXPECT_STREQ(error_, "No response from Node Service.");
  EXPECT_GE(stopwatch.ElapsedMs(), 7000);
  EXPECT_FALSE(protocol_.IsConnectionOpen());
}

}  // namespace
}  // namespace nodeproto
