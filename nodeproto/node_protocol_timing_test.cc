// NodeProtocol's waits, in compressed time: the receive time-outs of a silent node, the send
// deadline of a node that stops reading, and the 7-second decision on a message that the node cut
// short. Durations are read on the scaled clock, in service milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/wire_order.h"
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
  NodeRequest (*request)();
  int64_t timeoutMs;
};

class SilentNodeTest : public NodeProtocolFixture,
                       public ::testing::WithParamInterface<SilentNodeCase> {};

TEST_P(SilentNodeTest, FailsWithTheTimeOutTextAndCloses) {
  platform::SetTimeScaleForTests(100);
  node_.Push(FakeReply::Silence());
  Stopwatch stopwatch;
  NodeAnswer answer = protocol_.Execute(GetParam().request());
  int64_t elapsed = stopwatch.ElapsedMs();
  ExpectFailure(answer, "Socket: Connection timed out (10060)");
  EXPECT_TRUE(answer.connectionFailed);
  EXPECT_FALSE(protocol_.IsConnectionOpen());
  EXPECT_GE(elapsed, GetParam().timeoutMs - 1000);
  EXPECT_LT(elapsed, GetParam().timeoutMs + kLateMarginMs);
  EXPECT_TRUE(node_.WaitForClosedConnections(1, 5000));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, SilentNodeTest,
    ::testing::Values(
        SilentNodeCase{"Search", [] { return MakeRequest(kSearchRequest, "D", {}, Bytes(kImage)); },
                       160000},
        SilentNodeCase{"SearchAgainstList", [] { return MakeListSearch("D", "L", Bytes(kImage)); },
                       160000},
        SilentNodeCase{"HowMany", [] { return MakeRequest(kHowManyRequest); }, 105000},
        SilentNodeCase{
            "Enroll", [] { return MakeRequest(kEnrollRequest, "D", "O", Bytes(kImage)); }, 105000}),
    [](const auto& info) { return std::string(info.param.name); });

// Far more than the buffers of a loopback connection hold without a reader.
constexpr size_t kLargeImage = 16 * 1024 * 1024;
constexpr uint8_t kLargeImageByte = 0x5A;

SharedBytes LargeImage() {
  std::vector<uint8_t> image(kLargeImage, kLargeImageByte);
  return SharedBytes::Copy(image.data(), image.size());
}

// Where the large part begins on the wire in the cases that stop inside it: the prefix, the
// header, the first length, the 4-byte image and the second length.
constexpr size_t kSecondPartOnTheWire = 4 + kRequestHeaderSize + 4 + sizeof kImage + 4;

struct StalledNodeCase {
  const char* name;
  NodeRequest (*request)();
  uint8_t code;
  size_t takenBytes;  // what the node reads of the connection before it stops reading
  int64_t timeoutMs;  // the operation's receive time-out, which is also its send deadline
  const char* text;
};

void PrintTo(const StalledNodeCase& c, std::ostream* out) {
  *out << c.name;
}

class StalledNodeTest : public NodeProtocolFixture,
                        public ::testing::WithParamInterface<StalledNodeCase> {};

// A node that stops reading, at once or in the middle of a large request: the send gives up at
// the operation's deadline with the code's send failure text and closes the connection.
TEST_P(StalledNodeTest, SendFailsAtTheDeadlineAndCloses) {
  const StalledNodeCase& c = GetParam();
  NodeRequest request = c.request();
  node_.StopReadingAfter(c.takenBytes);
  platform::SetTimeScaleForTests(100);
  Stopwatch stopwatch;
  // On a thread of its own, so that a send without a deadline fails the test instead of hanging
  // it: stopping the node then closes the connection, which ends the send.
  std::promise<NodeAnswer> done;
  std::future<NodeAnswer> result = done.get_future();
  std::thread sender([&] { done.set_value(protocol_.Execute(request)); });
  // 1.05 or 1.6 real seconds; without a deadline the send would never end.
  bool inTime = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  int64_t elapsed = stopwatch.ElapsedMs();
  if (!inTime) {
    ADD_FAILURE() << "the send did not end within 20 real seconds";
    node_.Stop();
  }
  sender.join();
  NodeAnswer answer = result.get();
  ExpectFailure(answer, c.text);
  EXPECT_TRUE(answer.connectionFailed);
  EXPECT_FALSE(protocol_.IsConnectionOpen());
  EXPECT_EQ(node_.AcceptedConnections(), 1);  // the prefix went out: no second connection
  EXPECT_GE(elapsed, c.timeoutMs - 1000);
  EXPECT_LT(elapsed, c.timeoutMs + kLateMarginMs);
  EXPECT_EQ(eventLog_.Read(), "");  // a send failure is no event

  // What the node took: the start of the request, the whole length announced in front.
  node_.Stop();
  std::vector<testfixtures::ReceivedRequest> requests = node_.Requests();
  if (c.takenBytes == 0) {
    EXPECT_TRUE(requests.empty());
    return;
  }
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<uint8_t>& wire = requests[0].wire;
  EXPECT_FALSE(requests[0].complete);
  ASSERT_EQ(wire.size(), c.takenBytes);
  EXPECT_EQ(requests[0].Code(), c.code);
  EXPECT_EQ(base::ReadBe32(wire.data()),
            kSecondPartOnTheWire - 4 + kLargeImage + (c.code == kSearchAgainstListRequest ? 1 : 0));
  EXPECT_EQ(base::ReadLe32(&wire[kSecondPartOnTheWire - 4]), kLargeImage);
  EXPECT_EQ(std::count(wire.begin() + kSecondPartOnTheWire, wire.end(), kLargeImageByte),
            static_cast<long>(wire.size() - kSecondPartOnTheWire));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, StalledNodeTest,
    ::testing::Values(
        StalledNodeCase{"SearchNeverRead",
                        [] { return MakeRequest(kSearchRequest, "D", {}, LargeImage()); },
                        kSearchRequest, 0, 160000, "Error sending request to Node Service."},
        StalledNodeCase{"SearchAgainstListStopsInTheList",
                        [] {
                          NodeRequest request = MakeListSearch("D", nullptr, Bytes(kImage));
                          request.filterList = LargeImage();  // sent like an image
                          return request;
                        },
                        kSearchAgainstListRequest, 4096, 160000,
                        "Error sending request to Node Service."},
        StalledNodeCase{"EnrollNeverRead",
                        [] { return MakeRequest(kEnrollRequest, "D", "O", LargeImage()); },
                        kEnrollRequest, 0, 105000, "Send: Connection timed out (10060)"},
        StalledNodeCase{"CompareStopsInTheSecondImage",
                        [] { return MakeCompare(Bytes(kImage), {}, LargeImage(), {}); },
                        kCompareRequest, 4096, 105000, "Send: Connection timed out (10060)"}),
    [](const auto& info) { return std::string(info.param.name); });

using TimingTest = NodeProtocolFixture;

// After the one reconnect of SendRequest the receive time-out is 105 s, even for a search.
TEST_F(TimingTest, SearchAfterTheReconnectWaits105Seconds) {
  platform::SetTimeScaleForTests(100);
  node_.Push(FakeReply::SearchResult(0, ""));
  node_.Push(FakeReply::Silence());
  NodeRequest search = MakeRequest(kSearchRequest, "D", {}, Bytes(kImage));
  ASSERT_TRUE(protocol_.Execute(search).success);
  protocol_.Close();  // the prefix of the next request cannot be sent
  Stopwatch stopwatch;
  NodeAnswer answer = protocol_.Execute(search);
  int64_t elapsed = stopwatch.ElapsedMs();
  ExpectFailure(answer, "Socket: Connection timed out (10060)");
  EXPECT_EQ(node_.AcceptedConnections(), 2);
  EXPECT_GE(elapsed, 105000 - 1000);
  EXPECT_LT(elapsed, 105000 + kLateMarginMs);
}

TEST_F(TimingTest, SlowAnswerWithinTheTimeOutSucceeds) {
  platform::SetTimeScaleForTests(100);
  node_.Push(FakeReply::Deleted().After(100000));
  NodeAnswer answer = protocol_.Execute(MakeRequest(kDeleteRequest, "A", "B"));
  EXPECT_TRUE(answer.success) << answer.text;
}

// The node closes the connection after part of the message: the reader keeps trying for a
// little over 7 seconds, then decides on what came in.
TEST_F(TimingTest, PartialMessageIsDecidedAfterSevenSeconds) {
  platform::SetTimeScaleForTests(10);
  node_.Push(FakeReply::Enrolled(true).CutAfter(4 + 1));  // the prefix and the code byte
  Stopwatch stopwatch;
  NodeAnswer answer = protocol_.Execute(MakeRequest(kEnrollRequest, "D", "O", Bytes(kImage)));
  int64_t elapsed = stopwatch.ElapsedMs();
  ExpectFailure(answer, "Invalid response from Node Service.");  // flag 0
  EXPECT_GE(elapsed, 7000);
  EXPECT_LT(elapsed, 9000 + kLateMarginMs / 4);  // whole-second clock: 7 to 9 seconds
}

TEST_F(TimingTest, AnAnswerCutShortByACloseIsInvalidAndClosesTheConnection) {
  platform::SetTimeScaleForTests(10);
  // The second hit's score would read as 7 instead of 75.
  node_.Push(FakeReply::SearchResult(2, "A1,B1,87,A2,B2,75").CutAfter(4 + 142 + 16));
  NodeAnswer answer = protocol_.Execute(MakeRequest(kSearchRequest, "D", {}, Bytes(kImage)));
  ExpectFailure(answer, "Invalid response from Node Service.");  // no hits
  EXPECT_TRUE(answer.connectionFailed);  // the connection ended inside the answer
  EXPECT_FALSE(protocol_.IsConnectionOpen());
}

TEST_F(TimingTest, PartialAnswerTooShortForItsCodeIsInvalid) {
  platform::SetTimeScaleForTests(10);
  node_.Push(FakeReply::Verified(1, 80).CutAfter(4 + 140));
  ExpectFailure(protocol_.Execute(MakeRequest(kVerifyRequest, "D", "O", Bytes(kImage))),
                "Invalid response from Node Service.");  // score 0
}

TEST_F(TimingTest, ClosedBeforeThePrefixFailsAtOnce) {
  node_.Push(FakeReply::Close());
  Stopwatch stopwatch;  // real time: the scale is 1
  ExpectFailure(protocol_.Execute(MakeRequest(kDeleteRequest, "A", "B")),
                "No response from Node Service.");
  EXPECT_LT(stopwatch.ElapsedMs(), 5000);
}

TEST_F(TimingTest, ClosedAfterThePrefixWithNothingElseIsNoResponse) {
  platform::SetTimeScaleForTests(10);
  node_.Push(FakeReply::Deleted().CutAfter(4));
  Stopwatch stopwatch;
  ExpectFailure(protocol_.Execute(MakeRequest(kDeleteRequest, "A", "B")),
                "No response from Node Service.");
  EXPECT_GE(stopwatch.ElapsedMs(), 7000);
  EXPECT_FALSE(protocol_.IsConnectionOpen());
}

}  // namespace
}  // namespace nodeproto
