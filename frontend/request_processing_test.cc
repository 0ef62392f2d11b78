/*
 * Drives request processing end to end through a harness with fake nodes. It frames client
 * requests, sends them over a socket, and checks the response code, body and frame length, the
 * node messages, the event log and the store's rows. The cases cover framing failures, each answer
 * form, failures in text and field form, image checks and mending, truncated bodies, the processor
 * mutex's timeout, the order of concurrent requests, and a client that leaves its response unread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "distribution/processor_mutex.h"
#include "frontend/client_protocol.h"
#include "frontend/frontend_test_support.h"
#include "net/socket_server.h"
#include "platform/socket.h"
#include "platform/test_support.h"

namespace frontend {
namespace {

using distribution::ProcessorMutex;
using frontend_testing::FakeReply;
using frontend_testing::FrontendHarness;
using frontend_testing::JpegImage;
using frontend_testing::Request;
using frontend_testing::Response;
using ::testing::HasSubstr;

// The 4-byte big-endian length prefix of a framed request, sent alone to test framing.
std::vector<uint8_t> Prefix(uint32_t length) {
  std::vector<uint8_t> wire(4);
  base::WriteBe32(wire.data(), length);
  return wire;
}

// A field-form error is a 256-byte body; its text ends at the first NUL.
std::string ErrorFieldText(const Response& response) {
  EXPECT_EQ(response.body.size(), 256u);
  return std::string(reinterpret_cast<const char*>(response.body.data()));
}

TEST(RequestProcessingTest, BadLengthPrefixesCloseWithoutAResponse) {
  FrontendHarness harness(0);
  // 0 and, read as signed 32-bit values, INT32_MIN and -1: all lengths of 0 or less.
  for (uint32_t prefix : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(prefix);
    platform::testing::TempEventLog log;
    Response response = harness.Exchange(Prefix(prefix));
    EXPECT_FALSE(response.received);
    EXPECT_THAT(log.Read(), HasSubstr("Receive command message len parameter of 0 or less"));
  }
  platform::testing::TempEventLog log;
  // With no prefix at all, the read sees the peer close and logs a zero length.
  harness.Exchange({}, /*closeAfterSend=*/true);  // nothing at all
  EXPECT_THAT(log.Read(), HasSubstr("ProcessNextMessage(): Receive command len value <= 0 : 0"));
  EXPECT_THAT(log.Read(), HasSubstr("Connection closed by peer."));
}

TEST(RequestProcessingTest, TooLargeRequestIsAnsweredAfterTheLimitWasRead) {
  FrontendHarness harness(0);
  // Declares one byte more than the 104857600 body bytes sent, so the answer shows the size is
  // refused without waiting for the last byte.
  std::vector<uint8_t> wire = Prefix(104857601);
  wire.resize(4 + 104857600, 0x41);
  Response response = harness.Exchange(wire);
  ASSERT_TRUE(response.received);
  EXPECT_EQ(response.code, kErrorResponse);
  EXPECT_EQ(response.BodyText(), "Client request message is too large: 104857601 bytes");
}

TEST(RequestProcessingTest, HalfABodyAndACloseTimesOutWithoutAResponse) {
  distribution_testing::ScopedTimeScale fast(4);  // the 3 seconds pass in about one
  FrontendHarness harness(0);
  platform::testing::TempEventLog log;
  std::vector<uint8_t> wire = Prefix(200);
  // Only half of the declared 200 bytes arrive before the close, so the read gives up at its
  // timeout with no response.
  wire.resize(4 + 100, 7);
  harness.Exchange(wire, /*closeAfterSend=*/true);
  EXPECT_THAT(log.Read(), HasSubstr("ProcessNextMessage(): Failed to receive entire command "
                                    "message before timeout."));
}

TEST(RequestProcessingTest, SearchResultsBodies) {
  FrontendHarness harness(1);
  harness.node(0).Push(143, FakeReply::SearchResult(0, ""));
  Response none = harness.Send(Request(kSearch, "A").Image(JpegImage()));
  EXPECT_EQ(none.code, kSearchResults);
  // 102 bytes: the 101-byte header, as the enrolment answer below shows, plus the single count
  // byte 0.
  EXPECT_EQ(none.frameLength, 102u);
  EXPECT_EQ(none.body, std::vector<uint8_t>{0});

  harness.node(0).Push(143, FakeReply::SearchResult(2, "A1,B1,87,A2,B2,75,"));
  Response two = harness.Send(Request(kSearch, "A").Image(JpegImage()));
  EXPECT_EQ(two.code, kSearchResults);
  // The count byte comes first, then the node's text as it was.
  EXPECT_EQ(two.BodyText(), std::string("\x02") + "A1,B1,87,A2,B2,75,");

  std::string many;
  for (int i = 0; i < 255; ++i) many += "D" + std::to_string(i) + ",O,500,";
  // 255 hits, the most a count byte holds, in a list search sent with an Int after the image.
  harness.node(0).Push(152, FakeReply::SearchResult(255, many));
  Response full = harness.Send(Request(kSearchAgainstList, "A").Image(JpegImage()).Int(0));
  EXPECT_EQ(full.body[0], 255);
}

TEST(RequestProcessingTest, VerifyCountCompareAndEnrollAnswers) {
  FrontendHarness harness(1);
  harness.node(0).Push(141, FakeReply::Verified(1, 87));
  Response match = harness.Send(Request(kVerify, "A", "B").Image(JpegImage()));
  EXPECT_EQ(match.code, kVerifyResult);
  // Match byte 1, then the score 87 as 0x57 in four little-endian bytes.
  EXPECT_EQ(match.body, (std::vector<uint8_t>{0x01, 0x57, 0, 0, 0}));

  harness.node(0).Push(141, FakeReply::Verified(1, 0xFFFF));  // -1 as a 16-bit score
  Response negative =
      harness.Send(Request(kVerifyWithEyes, "A", "B").Eyes(1, 2, 3, 4).Image(JpegImage()));
  // A score of -1 comes back sign-extended to four 0xFF bytes.
  EXPECT_EQ(negative.body, (std::vector<uint8_t>{0x01, 0xFF, 0xFF, 0xFF, 0xFF}));

  harness.node(0).Push(144, FakeReply::HowManyResult("1234"));
  Response count = harness.Send(Request(kHowMany));
  EXPECT_EQ(count.code, kHowManyResult);
  EXPECT_EQ(count.BodyText(), "1234");

  harness.node(0).Push(145, FakeReply::CompareResult(0xFFFB));  // -5
  // The second image starts with 'BM', so it passes as a BMP without the image-buffer checks.
  Response compare = harness.Send(Request(kCompare).Image(JpegImage()).Image({'B', 'M', 0, 0, 0}));
  EXPECT_EQ(compare.code, kCompareResult);
  // The score -5 as a little-endian 32-bit value.
  EXPECT_EQ(compare.body, (std::vector<uint8_t>{0xFB, 0xFF, 0xFF, 0xFF}));

  harness.node(0).Push(140, FakeReply::Enrolled());
  Response enrolled = harness.Send(Request(kEnroll, "A", "B").Image(JpegImage()));
  EXPECT_EQ(enrolled.code, kEnrollDone);
  // An enrolment answer has no body, so the frame is the 101-byte header alone.
  EXPECT_EQ(enrolled.frameLength, 101u);
}

TEST(RequestProcessingTest, FailuresInTextAndFieldForm) {
  FrontendHarness harness(1);
  harness.store().AddRecord("A1", "B1");
  harness.node(0).Push(142, FakeReply::Error("record is busy"));
  Response deleted = harness.Send(Request(kDelete, "A1", "B1"));
  EXPECT_EQ(deleted.code, kErrorResponse);
  // Delete's row keeps the default text form, so the body is the bare text.
  EXPECT_EQ(deleted.BodyText(), "record is busy");

  harness.node(0).Push(145, FakeReply::Error("cannot compare"));
  Response compare = harness.Send(Request(kCompareWithEyes)
                                      .Eyes(0, 0, 0, 0)
                                      .Image(JpegImage())
                                      .Eyes(0, 0, 0, 0)
                                      .Image(JpegImage()));
  EXPECT_EQ(compare.code, kErrorResponse);
  // The compare rows use field form, so the text sits in a 256-byte field.
  EXPECT_EQ(ErrorFieldText(compare), "cannot compare");

  // 119 and 136 lie just outside 120..135; none of these four codes has a row, so each is answered
  // as an invalid operation.
  for (uint8_t code : {uint8_t{119}, uint8_t{136}, uint8_t{0}, uint8_t{255}}) {
    Response invalid = harness.Send(Request(code));
    EXPECT_EQ(invalid.code, kErrorResponse);
    EXPECT_EQ(invalid.BodyText(), "ERROR - Invalid operation requested.");
  }
}

TEST(RequestProcessingTest, EnrollImageFailureIsRecordedOnce) {
  FrontendHarness harness(1);
  harness.node(0).Push(140, FakeReply::Error("Failed extracting template from image: blurred"));
  Response enroll = harness.Send(Request(kEnroll, "D7", "O7").Image(JpegImage()));
  EXPECT_EQ(enroll.BodyText(), "Failed extracting template from image: blurred");
  // The same text from a delete is not recorded, since Dispatch records it only for rows with
  // logsImageFailure, such as enroll.
  harness.node(0).Push(142, FakeReply::Error("Failed extracting template from image"));
  harness.store().AddRecord("D7", "O7");
  harness.Send(Request(kDelete, "D7", "O7"));
  // Exactly one row: error code 7 with the enrolment's identifiers and the node's text.
  EXPECT_EQ(
      harness.store().EnrolmentErrorRows(),
      (store::testing::Rows{{"7", "D7", "O7", "Failed extracting template from image: blurred"}}));
}

TEST(RequestProcessingTest, NodeStatusIsAlways33665Bytes) {
  FrontendHarness empty(0);
  Response none = empty.Send(Request(kNodeStatus));
  EXPECT_EQ(none.code, kNodeStatusResult);
  // 1 count byte plus 128 node slots of 263 bytes: 1 + 128 * 263 = 33665, whatever the node count.
  ASSERT_EQ(none.body.size(), 33665u);
  EXPECT_EQ(none.body[0], 0);

  FrontendHarness harness(3);
  Response three = harness.Send(Request(kNodeStatus));
  ASSERT_EQ(three.body.size(), 33665u);
  EXPECT_EQ(three.body[0], 3);
  for (int slot = 0; slot < 3; ++slot) {
    // Each slot holds the address as text at 0, the port little-endian at 256 and 257, and the
    // online flag at 262.
    const uint8_t* entry = three.body.data() + 1 + slot * 263;
    EXPECT_STREQ(reinterpret_cast<const char*>(entry), "127.0.0.1");
    EXPECT_EQ(entry[256] | (entry[257] << 8), harness.node(slot).Port());
    EXPECT_EQ(entry[262], 1);  // online after its probe
  }
  // The 125 slots past the three nodes are all zero.
  EXPECT_EQ(std::vector<uint8_t>(three.body.begin() + 1 + 3 * 263, three.body.end()),
            std::vector<uint8_t>(125 * 263, 0));
}

TEST(RequestProcessingTest, ImageChecksBeforeTheNodes) {
  FrontendHarness harness(1);
  struct Case {
    const char* name;
    Request request;
    std::string text;
  } cases[] = {
      {"PNG in a verify", Request(kVerify, "A", "B").Image({0x89, 0x50, 0x4E, 0x47}),
       "Failed extracting template from image. Bad JPG buffer header: ffffff89 50"},
      {"3-byte image in a compare", Request(kCompare).Image({0xFF, 0xD8, 0}).Image(JpegImage()),
       "Failed extracting template from image. Message length: 119.  Image buffer length: 3"},
      {"image one byte past the end", Request(kSearch, "A").Int(8).Bytes(JpegImage()),
       "Failed extracting template from image. Bad JPG buffer length: 8"},
      {"second compare image past the end",
       Request(kCompare).Image(JpegImage()).Int(8).Bytes(JpegImage()),
       "Failed extracting template from image. Message length: 112.  Image buffer length: 8"},
  };
  // Each is refused before the nodes. The 3-byte image fails in a compare, which uses the
  // image-buffer checks, though a 3-byte JPEG passes in an enroll below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = harness.Send(c.request);
    EXPECT_EQ(response.code, kErrorResponse);
    EXPECT_EQ(response.BodyText(), c.text);
  }
  EXPECT_EQ(harness.node(0).RequestCount(), 1u);  // only the start-up count reached the node
}

TEST(RequestProcessingTest, ImagesReachTheNodesAsCheckedAndMended) {
  FrontendHarness harness(1);
  struct Case {
    std::vector<uint8_t> sent;
    std::vector<uint8_t> atNode;
  } cases[] = {
      {{'B', 'M', 1, 2, 3}, {'B', 'M', 1, 2, 3}},                        // BMP: no JPEG checks
      {{0xFF, 0xD8, 5, 0xFF, 0xD9, 0}, {0xFF, 0xD8, 5, 0xFF, 0xD9, 0}},  // FF D9 00 kept
      {{0xFF, 0xD8, 5, 6, 7, 8}, {0xFF, 0xD8, 5, 6, 0xFF, 0xD9}},        // end mended
      {{0xFF, 0xD8, 0}, {0xFF, 0xFF, 0xD9}},                             // 3 bytes in kind 120
  };
  // The enroll's image is checked and mended in place in the body, and the node message shares
  // that body, so the node sees the mended bytes.
  for (const Case& c : cases) {
    harness.node(0).Push(140, FakeReply::Enrolled());
    Response response = harness.Send(Request(kEnroll, "A", "B").Image(c.sent));
    EXPECT_EQ(response.code, kEnrollDone);
    std::vector<uint8_t> message = harness.node(0).Requests().back().Message();
    ASSERT_GE(message.size(), 142u);
    // The image's bytes in the node message begin at offset 142.
    EXPECT_EQ(std::vector<uint8_t>(message.begin() + 142, message.end()), c.atNode);
  }
}

// Truncated and lying bodies of every kind: an error response, and nothing read outside the
// body (the sanitizer build runs this too).
TEST(RequestProcessingTest, TruncatedAndLyingBodiesAreRefused) {
  FrontendHarness harness(1);
  std::vector<Request> requests;
  for (uint8_t code = kEnroll; code <= kNodeStatus; ++code) {
    // Every kind cut to 60 and to 100 bytes.
    requests.push_back(Request(code).Cut(60));
    requests.push_back(Request(code).Cut(100));
  }
  for (uint8_t code : {kEnroll, kVerify, kSearch, kSearchVariantB, kSearchAgainstList, kCompare,
                       kSearchVariantA}) {
    // Kinds without eyes: a two-byte text where a length belongs, a length of 0x7FFFFFFF, and a
    // negative length, each before a small JPEG.
    requests.push_back(Request(code).Text("ab"));
    requests.push_back(Request(code).Int(0x7FFFFFFF).Bytes(JpegImage()));
    requests.push_back(Request(code).Int(-3).Bytes(JpegImage()));
  }
  for (uint8_t code : {kEnrollWithEyes, kSearchWithEyes, kCompareWithEyes, kVerifyWithEyes,
                       kSearchVariantBWithEyes, kSearchAgainstListWithEyes}) {
    // Kinds with eyes: two ints where the eyes belong, a length of 100 over a small JPEG, and a
    // length of -1.
    requests.push_back(Request(code).Int(1).Int(2));
    requests.push_back(Request(code).Eyes(1, 2, 3, 4).Int(100).Bytes(JpegImage()));
    requests.push_back(Request(code).Eyes(1, 2, 3, 4).Int(-1));
  }
  // Bodies broken after a valid first image: a short tail in a list search, a cut second length in
  // the compare kinds, and a second length of 0xFFFFFFF0, which is -16 as int32.
  requests.push_back(Request(kSearchAgainstList).Image(JpegImage()).Text("x"));
  requests.push_back(Request(kCompare).Image(JpegImage()).Text("xy"));
  requests.push_back(Request(kCompareWithEyes).Eyes(0, 0, 0, 0).Image(JpegImage()).Int(1));
  requests.push_back(Request(kCompareWithEyes)
                         .Eyes(0, 0, 0, 0)
                         .Image(JpegImage())
                         .Eyes(0, 0, 0, 0)
                         .Int(static_cast<int32_t>(0xFFFFFFF0)));
  // Every request must get an error response with a body; none may be dropped or reach the node.
  for (const Request& request : requests) {
    SCOPED_TRACE("kind " + std::to_string(request.body()[0]) + ", " +
                 std::to_string(request.body().size()) + " bytes");
    Response response = harness.Send(request);
    ASSERT_TRUE(response.received);
    EXPECT_EQ(response.code, kErrorResponse);
    EXPECT_FALSE(response.body.empty());
  }
  EXPECT_EQ(harness.node(0).RequestCount(), 1u);  // none of them reached the node
}

TEST(RequestProcessingTest, MutexTimeOutIsAnsweredAndLogged) {
  distribution_testing::ScopedTimeScale fast(1000);  // 105 s become 105 ms
  FrontendHarness harness(0);
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  std::thread holder([&] {
    // Holds the processor mutex on another thread until the request has been answered.
    ProcessorMutex::Hold turn(harness.manager().processorMutex());
    ASSERT_TRUE(turn);
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  platform::testing::TempEventLog log;
  // The count waits for the mutex, times out after the scaled 105 s, and is answered with the
  // mutex's error text, which is also logged with MsgCode 124.
  Response response = harness.Send(Request(kHowMany));
  done = true;
  holder.join();
  EXPECT_EQ(response.code, kErrorResponse);
  EXPECT_EQ(response.BodyText(), "ProcessorMutexGet - mutex timeout");
  EXPECT_THAT(log.Read(), HasSubstr("ProcessorMutexGet - mutex timeout: MsgCode: 124"));
}

TEST(RequestProcessingTest, ConcurrentRequestsAreServedOneAfterTheOther) {
  FrontendHarness harness(1);
  // The count's node answers 600 ms after it gets the request, so the count holds the mutex that
  // long.
  harness.node(0).Push(144, FakeReply::HowManyResult("5").After(600));
  std::thread slow([&] {
    Response response = harness.Send(Request(kHowMany));
    EXPECT_EQ(response.BodyText(), "5");
  });
  harness.node(0).WaitForRequests(2, 5000);  // the count is at the node and holds the mutex
  auto sent = std::chrono::steady_clock::now();
  // NodeStatus needs the same mutex, so it is sent while the count holds it.
  Response status = harness.Send(Request(kNodeStatus));
  auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent)
          .count();
  slow.join();
  EXPECT_EQ(status.code, kNodeStatusResult);
  // Served only once the count, whose node answers 600 ms after the request came, let go of the
  // mutex; once both are free, which response comes back first is up to the scheduler.
  EXPECT_GE(waited, 300);
}

// A client that does not take its response holds up only itself: the processor mutex is let go
// before the response is written, and the write gives up after the idle time-out with an event.
// The client's receive buffer and the service's send buffer are a few KiB, too small for the
// 33,670 bytes of a NodeStatus response.
TEST(RequestProcessingTest, AClientThatDoesNotTakeItsResponseHoldsUpNobodyElse) {
  distribution_testing::ScopedTimeScale fast(10);  // the 30-second idle time-out lasts 3 s
  FrontendHarness harness(0);
  platform::testing::TempEventLog log;
  const int small = 4096;
  net::SocketServer server(0);
  ASSERT_TRUE(server.IsListening());
  platform::SocketHandle client = platform::SocketCreateTcp();
  ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(platform::SocketConnect(client, platform::InetAddr("127.0.0.1"), server.BoundPort()));
  platform::SocketHandle accepted = server.AcceptConnections();
  ASSERT_EQ(setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::atomic<bool> served{false};
  std::thread serving([&] {
    // Serves the accepted socket as a connection would, on its own thread, so the test can act
    // while the write is stuck.
    frontend_testing::ServeConnection(accepted, &harness.manager());
    served = true;
  });
  std::vector<uint8_t> wire = Request(kNodeStatus).Frame();
  ASSERT_EQ(platform::SocketSend(client, wire.data(), static_cast<int>(wire.size())),
            static_cast<int>(wire.size()));

  // The first bytes of the response are here: the service is writing it.
  char first = 0;
  // MSG_PEEK waits for the first byte without taking it, so the response stays unread and the
  // service stays blocked in its write.
  ASSERT_EQ(recv(client, &first, 1, MSG_PEEK), 1);
  const auto asked = std::chrono::steady_clock::now();
  ProcessorMutex::Hold turn(harness.manager().processorMutex());  // waits 10.5 s at most
  EXPECT_TRUE(turn) << turn.error().c_str();
  // Had at once, not once the write has given up.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
  EXPECT_FALSE(served);  // still writing the response
  // Letting go lets the blocked write run on to its idle timeout; join waits for it.
  turn.Release();
  serving.join();
  platform::SocketClose(client);
  EXPECT_THAT(log.Read(), HasSubstr("ProcessNextMessage(): Error return when writing the "
                                    "response: Send: Connection timed out (10060)"));
}

}  // namespace
}  // namespace frontend
