// NodeProtocol against a fake Node Service on loopback: request bytes, answers, connection
// handling. The searches are in node_protocol_search_test.cc, the time-outs in
// node_protocol_timing_test.cc.
#include "nodeproto/node_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/wire_order.h"
#include "nodeproto/node_protocol_test_support.h"

namespace nodeproto {
namespace {

using testfixtures::FakeReply;

using NodeProtocolTest = NodeProtocolFixture;

// Delete carries only the two identifiers, with no image or eye positions.
NodeRequest DeleteRequest(const std::string& dId = "A", const std::string& oId = "B") {
  return MakeRequest(kDeleteRequest, dId, oId);
}

// HowMany carries nothing but its operation code.
NodeRequest HowManyRequest() {
  return MakeRequest(kHowManyRequest);
}

// Trace of the bytes: a prefix of 138 (0x8A) big-endian, then the Delete code, 50 bytes of D ("A1"
// and zeros), 50 bytes of O, and 37 zero bytes for the header fields Delete does not fill. That is
// 4 + 1 + 50 + 50 + 37 = 142.
TEST_F(NodeProtocolTest, DeletePutsExactly142BytesOnTheWire) {
  node_.Push(FakeReply::Deleted());
  NodeAnswer answer = protocol_.Execute(DeleteRequest("A1", "B1"));
  ASSERT_TRUE(answer.success) << answer.text;
  std::vector<uint8_t> expected = {0x00, 0x00, 0x00, 0x8A, 0x8E, 'A', '1'};
  expected.insert(expected.end(), 48, 0);
  expected.insert(expected.end(), {'B', '1'});
  expected.insert(expected.end(), 48, 0);
  expected.insert(expected.end(), 37, 0);
  ASSERT_EQ(expected.size(), 142u);
  ASSERT_EQ(node_.RequestCount(), 1u);
  EXPECT_EQ(node_.Requests()[0].wire, expected);
  EXPECT_EQ(answer.text, "");
}

// The answer's count text is parsed into answer.count.
TEST_F(NodeProtocolTest, HowManySendsTheBareHeaderAndReadsTheCountText) {
  node_.Push(FakeReply::HowManyResult("12345"));
  NodeAnswer answer = protocol_.Execute(HowManyRequest());
  ASSERT_TRUE(answer.success) << answer.text;
  EXPECT_EQ(answer.count, 12345u);
  EXPECT_EQ(answer.text, "");
  std::vector<uint8_t> expected(4 + kRequestHeaderSize, 0);
  // The request is the bare header: a prefix of 138, the HowMany code, and zeros everywhere else.
  expected[3] = 138;
  expected[4] = kHowManyRequest;
  EXPECT_EQ(node_.Requests()[0].wire, expected);
}

// The count text is read like "%ld" from at most kCountTextCapacity - 1 characters.
TEST_F(NodeProtocolTest, HowManyCountTextForms) {
  const size_t kLongest = static_cast<size_t>(kCountTextCapacity) - 1;  // 510
  struct Case {
    std::string text;
    uint32_t count;
  } cases[] = {
      {"3", 3},
      {"  +17 nodes", 17},
      {"no number", 0},
      {"", 0},
      {std::string(kLongest - 2, ' ') + "42", 42},  // the longest text read whole
      {std::string(kLongest - 1, ' ') + "42", 4},   // one longer: its last character is cut
  };
  for (const Case& c : cases) {
    node_.Push(FakeReply::HowManyResult(c.text));
    NodeAnswer answer = protocol_.Execute(HowManyRequest());
    ASSERT_TRUE(answer.success) << answer.text;
    EXPECT_EQ(answer.count, c.count) << "\"" << c.text << "\"";
  }
  // Each answer is a success, so all six requests share the first connection.
  EXPECT_EQ(node_.AcceptedConnections(), 1);
}

TEST_F(NodeProtocolTest, EnrollRequestLayout) {
  g_requestThreshold = 777;  // not carried by an Enroll
  node_.Push(FakeReply::Enrolled());
  const uint8_t image[] = {0xFF, 0xD8, 0x01, 0x02, 0x03};
  NodeAnswer answer =
      protocol_.Execute(MakeRequest(kEnrollRequest, "D-1", "O-1", Bytes(image), {1, 2, 3, 4}));
  ASSERT_TRUE(answer.success) << answer.text;
  // A plain Enrolled answer gives flag 0.
  EXPECT_EQ(answer.flag, 0);
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  ASSERT_EQ(message.size(), 142u + sizeof image);
  EXPECT_EQ(message[0], kEnrollRequest);
  EXPECT_STREQ(reinterpret_cast<const char*>(&message[kDIdOffset]), "D-1");
  EXPECT_STREQ(reinterpret_cast<const char*>(&message[kOIdOffset]), "O-1");
  // The threshold field stays zero even though g_requestThreshold is set, and the option byte
  // stays zero too.
  EXPECT_EQ(base::ReadLe32(&message[kThresholdOffset]), 0u);
  EXPECT_EQ(message[kOptionOffset], 0);
  EXPECT_EQ(base::ReadLe32(&message[kEyesOffset]), 1u);
  EXPECT_EQ(base::ReadLe32(&message[kEyesOffset + 12]), 4u);
  EXPECT_EQ(base::ReadLe32(&message[kEyes2Offset]), 0u);
  EXPECT_EQ(base::ReadLe32(&message[138]), sizeof image);
  EXPECT_EQ(memcmp(&message[142], image, sizeof image), 0);
}

// One Enroll answer and what it must produce: success, flag, failure text, and whether the
// connection stays open.
struct EnrollAnswerCase {
  const char* name;
  FakeReply reply;
  bool success;
  uint8_t flag;
  const char* error;
  bool connectionOpen;
};

class EnrollAnswerTest : public NodeProtocolFixture,
                         public ::testing::WithParamInterface<EnrollAnswerCase> {};

TEST_P(EnrollAnswerTest, Answer) {
  const EnrollAnswerCase& c = GetParam();
  node_.Push(c.reply);
  NodeAnswer answer = protocol_.Execute(MakeRequest(kEnrollRequest, "A", "B", Bytes(kImage)));
  EXPECT_EQ(answer.success, c.success);
  EXPECT_EQ(answer.flag, c.flag);
  EXPECT_EQ(answer.text, c.error);
  EXPECT_EQ(protocol_.IsConnectionOpen(), c.connectionOpen);
  // The fake node sees the close asynchronously. The test waits for one closed connection, within
  // the given limit.
  if (!c.connectionOpen) {
    EXPECT_TRUE(node_.WaitForClosedConnections(1, 5000));
  }
}

// 170 and 176 one-byte answers are accepted as enrolled, with flags 0 and 1. Deleted and the code
// 200 are invalid and close the connection. The node's error text keeps it open.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnrollAnswerTest,
    ::testing::Values(EnrollAnswerCase{"Enrolled", FakeReply::Enrolled(), true, 0, "", true},
                      EnrollAnswerCase{"Flagged", FakeReply::Enrolled(true), true, 1, "", true},
                      EnrollAnswerCase{"OneByte170", FakeReply::OneByte(170), true, 0, "", true},
                      EnrollAnswerCase{"OneByte176", FakeReply::OneByte(176), true, 1, "", true},
                      EnrollAnswerCase{"DeletedIsInvalid", FakeReply::Deleted(), false, 0,
                                       "Invalid response from Node Service.", false},
                      EnrollAnswerCase{"UnknownCode", FakeReply::OneByte(200), false, 0,
                                       "Invalid response from Node Service.", false},
                      EnrollAnswerCase{"NodeError", FakeReply::Error("gallery full"), false, 0,
                                       "gallery full", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Delete accepts a one-byte 172 answer as success, and the connection is kept.
TEST_F(NodeProtocolTest, DeleteAcceptsAOneByteAnswer) {
  node_.Push(FakeReply::OneByte(172));
  NodeAnswer answer = protocol_.Execute(DeleteRequest("A1", "B1"));
  EXPECT_TRUE(answer.success) << answer.text;
  EXPECT_TRUE(protocol_.IsConnectionOpen());
}

// Verify sends the threshold and the option byte. The answer's flag and 32-bit score come back as
// they are; 70000 checks that the score is not truncated to 16 bits.
TEST_F(NodeProtocolTest, VerifyCarriesThresholdAndOptionAndReadsMatchAndScore) {
  g_requestThreshold = 700;
  node_.Push(FakeReply::Verified(2, 70000));
  NodeAnswer answer =
      protocol_.Execute(MakeRequest(kVerifyRequest, "A1", "B1", Bytes(kImage), {5, 6, 7, 8}));
  ASSERT_TRUE(answer.success) << answer.text;
  EXPECT_EQ(answer.flag, 2);
  EXPECT_EQ(answer.score, 70000u);
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  EXPECT_EQ(message[0], kVerifyRequest);
  EXPECT_EQ(base::ReadLe32(&message[kThresholdOffset]), 700u);
  EXPECT_EQ(message[kOptionOffset], kOptionByte);
  // The second eye value, at offset 4, is 6.
  EXPECT_EQ(base::ReadLe32(&message[kEyesOffset + 4]), 6u);
}

// Compare sends 142 header bytes with the first image, then a second 4-byte length and the second
// image, giving 146 + both image sizes.
TEST_F(NodeProtocolTest, CompareSendsBothImagesAndBothEyePositions) {
  node_.Push(FakeReply::CompareResult(4464));
  const uint8_t second[] = {7, 7};
  NodeAnswer answer =
      protocol_.Execute(MakeCompare(Bytes(kImage), {1, 1, 1, 1}, Bytes(second), {2, 2, 2, 2}));
  ASSERT_TRUE(answer.success) << answer.text;
  EXPECT_EQ(answer.score, 4464u);
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  ASSERT_EQ(message.size(), 146u + sizeof kImage + sizeof second);
  EXPECT_EQ(message[0], kCompareRequest);
  // Compare leaves the D field empty, the option byte zero and the threshold field at 1. The first
  // eye block holds the first image's positions and the second eye block the second's.
  EXPECT_EQ(base::ReadLe32(&message[kThresholdOffset]), 1u);
  EXPECT_EQ(message[kOptionOffset], 0);
  EXPECT_EQ(message[kDIdOffset], 0);
  EXPECT_EQ(base::ReadLe32(&message[kEyesOffset]), 1u);
  EXPECT_EQ(base::ReadLe32(&message[kEyes2Offset]), 2u);
  size_t second_at = 142 + sizeof kImage;
  EXPECT_EQ(base::ReadLe32(&message[second_at]), sizeof second);
  EXPECT_EQ(memcmp(&message[second_at + 4], second, sizeof second), 0);
}

// An empty second image is allowed. Only its zero length is sent, so the message is 146 + sizeof
// kImage bytes.
TEST_F(NodeProtocolTest, CompareWithAnEmptySecondImageSendsItsLengthOnly) {
  node_.Push(FakeReply::CompareResult(1));
  NodeAnswer answer = protocol_.Execute(MakeCompare(Bytes(kImage), {}, Bytes(nullptr, 0), {}));
  ASSERT_TRUE(answer.success) << answer.text;
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  ASSERT_EQ(message.size(), 146u + sizeof kImage);
  EXPECT_EQ(base::ReadLe32(&message[142 + sizeof kImage]), 0u);
}

// The identifiers of the request are sent cut to 49 characters, whatever their length.
TEST_F(NodeProtocolTest, IdentifiersAreCutTo49Characters) {
  // Both identifiers longer than 49 characters are cut to 49. A 50-character O shows that the cut
  // happens at exactly 49.
  node_.Push(FakeReply::Deleted());
  std::string d60(60, 'd');
  std::string o50(50, 'o');
  ASSERT_TRUE(protocol_.Execute(DeleteRequest(d60, o50)).success);
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  // Delete carries nothing after the header, so the message is the header alone.
  ASSERT_EQ(message.size(), kRequestHeaderSize);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&message[kDIdOffset])), d60.substr(0, 49));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&message[kOIdOffset])), o50.substr(0, 49));
}

// Each operation with an image it must refuse: its own text, and nothing on the wire.
struct InputCheckCase {
  // The test name suffix.
  const char* name;
  // Wraps the invalid image into the request for this case's operation.
  std::function<NodeRequest(SharedBytes)> request;
  // The failure text this operation gives for a bad image.
  const char* text;
};

class InputCheckTest : public NodeProtocolFixture,
                       public ::testing::WithParamInterface<InputCheckCase> {};

// Three invalid images: a pointer with length 0, a pointer with a negative length, and a null
// pointer with length 10. Each must be refused with the case's text.
TEST_P(InputCheckTest, RefusedBeforeAnythingIsSent) {
  const InputCheckCase& c = GetParam();
  const uint8_t* images[] = {kImage, kImage, nullptr};
  const int32_t lengths[] = {0, -5, 10};
  for (int i = 0; i < 3; ++i) {
    NodeAnswer answer = protocol_.Execute(c.request(Bytes(images[i], lengths[i])));
    SCOPED_TRACE(i);
    ExpectFailure(answer, c.text);
  }
  // No connection was opened, so nothing was accepted and no request arrived.
  EXPECT_FALSE(protocol_.IsConnectionOpen());
  EXPECT_EQ(node_.AcceptedConnections(), 0);
  EXPECT_EQ(node_.RequestCount(), 0u);
}

// The text shared by the operations that use it. Variant B and SearchAgainstList have texts of
// their own.
const char kBitmapText[] = "Must submit a valid bitmap lenght and pointer.";

INSTANTIATE_TEST_SUITE_P(
    Operations, InputCheckTest,
    ::testing::Values(
        InputCheckCase{"Enroll",
                       [](SharedBytes image) {
                         return MakeRequest(kEnrollRequest, "A", "B", std::move(image));
                       },
                       kBitmapText},
        InputCheckCase{"Verify",
                       [](SharedBytes image) {
                         return MakeRequest(kVerifyRequest, "A", "B", std::move(image));
                       },
                       kBitmapText},
        InputCheckCase{
            "CompareFirstImage",
            [](SharedBytes image) { return MakeCompare(std::move(image), {}, Bytes(kImage), {}); },
            kBitmapText},
        InputCheckCase{"CompareSecondImage",
                       [](SharedBytes image) {
                         // A zero-length second image is allowed; test the other two cases.
                         if (image.length == 0) image.length = -1;
                         return MakeCompare(Bytes(kImage), {}, std::move(image), {});
                       },
                       kBitmapText},
        InputCheckCase{"Search",
                       [](SharedBytes image) {
                         return MakeRequest(kSearchRequest, "A", {}, std::move(image));
                       },
                       kBitmapText},
        InputCheckCase{"SearchVariantA",
                       [](SharedBytes image) {
                         return MakeRequest(kSearchVariantARequest, "A", {}, std::move(image));
                       },
                       kBitmapText},
        InputCheckCase{"SearchVariantB",
                       [](SharedBytes image) {
                         return MakeRequest(kSearchVariantBRequest, "A", "B", std::move(image));
                       },
                       "Must submit a valid valid lenght and pointer."},
        InputCheckCase{
            "SearchAgainstList",
            [](SharedBytes image) { return MakeListSearch("A", "O1,O2", std::move(image)); },
            "Must submit a valid image lenght and pointer."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeProtocolTest, CodeThatNamesNoOperationIsRefusedBeforeAnythingIsSent) {
  // Answer codes such as kEnrolled and kErrorResult, and codes that are not operations, are all
  // refused before any connection is opened. OperationName returns nullptr for every one of them.
  for (uint8_t code : {uint8_t{0}, uint8_t{139}, uint8_t{146}, kEnrolled, kErrorResult}) {
    SCOPED_TRACE(code);
    ExpectFailure(protocol_.Execute(MakeRequest(code, "A", "B", Bytes(kImage))),
                  "Invalid operation code.");
    EXPECT_EQ(OperationName(code), nullptr);
  }
  EXPECT_FALSE(protocol_.IsConnectionOpen());
  EXPECT_EQ(node_.AcceptedConnections(), 0);
}

// Every search operation maps to the single word "Search".
TEST(OperationNameTest, TheWordOfEachCode) {
  EXPECT_STREQ(OperationName(kEnrollRequest), "Enroll");
  EXPECT_STREQ(OperationName(kVerifyRequest), "Verify");
  EXPECT_STREQ(OperationName(kDeleteRequest), "Delete");
  EXPECT_STREQ(OperationName(kHowManyRequest), "HowMany");
  EXPECT_STREQ(OperationName(kCompareRequest), "Compare");
  for (uint8_t code : {kSearchRequest, kSearchVariantARequest, kSearchVariantBRequest,
                       kSearchAgainstListRequest}) {
    EXPECT_STREQ(OperationName(code), "Search") << int{code};
  }
}

// Answers too short for the fields of their code are invalid and close the connection.
struct ShortAnswerCase {
  // The test name suffix.
  const char* name;
  // The answer code written into byte 0 of the short message.
  uint8_t code;
  size_t length;  // message length, below what the code needs
};

class ShortAnswerTest : public NodeProtocolFixture,
                        public ::testing::WithParamInterface<ShortAnswerCase> {};

// The rest of the message is zeros. Only the code and the length vary.
TEST_P(ShortAnswerTest, IsInvalid) {
  const ShortAnswerCase& c = GetParam();
  std::vector<uint8_t> message(c.length, 0);
  message[0] = c.code;
  node_.Push(FakeReply::Message(message));
  NodeRequest request;
  // The switch picks a request whose operation expects this answer code, so the refusal comes from
  // the length alone. An error answer is allowed for any operation.
  switch (c.code) {
    case kVerified:
      request = MakeRequest(kVerifyRequest, "A", "B", Bytes(kImage));
      break;
    case kSearchResult:
      request = MakeRequest(kSearchVariantARequest, "A", {}, Bytes(kImage));
      break;
    case kHowManyResult:
      request = HowManyRequest();
      break;
    case kCompareResult:
      request = MakeCompare(Bytes(kImage), {}, Bytes(kImage), {});
      break;
    case kErrorResult:
      request = DeleteRequest();
      break;
  }
  ExpectFailure(protocol_.Execute(request), "Invalid response from Node Service.");
  EXPECT_FALSE(protocol_.IsConnectionOpen());
}

// An error answer of exactly 138 bytes is accepted in ErrorAnswerTexts, so 137 is one byte short.
// The other lengths are the ones each code is expected to refuse.
INSTANTIATE_TEST_SUITE_P(Cases, ShortAnswerTest,
                         ::testing::Values(ShortAnswerCase{"Verify142", kVerified, 142},
                                           ShortAnswerCase{"VerifyOneByte", kVerified, 1},
                                           ShortAnswerCase{"Search141", kSearchResult, 141},
                                           ShortAnswerCase{"HowMany138", kHowManyResult, 138},
                                           ShortAnswerCase{"Compare141", kCompareResult, 141},
                                           ShortAnswerCase{"Error137", kErrorResult, 137},
                                           ShortAnswerCase{"ErrorOneByte", kErrorResult, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// After an error answer, the next Delete goes out on the same connection and succeeds.
TEST_F(NodeProtocolTest, ErrorAnswerKeepsTheConnectionForTheNextRequest) {
  node_.Push(FakeReply::Error("subject not found"));
  node_.Push(FakeReply::Deleted());
  ExpectFailure(protocol_.Execute(DeleteRequest("A1", "B1")), "subject not found");
  EXPECT_TRUE(protocol_.IsConnectionOpen());
  NodeAnswer answer = protocol_.Execute(DeleteRequest("A1", "B1"));
  EXPECT_TRUE(answer.success) << answer.text;
  EXPECT_EQ(answer.text, "");
  std::vector<testfixtures::ReceivedRequest> requests = node_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, 1);
  EXPECT_EQ(requests[1].connection, 1);
  EXPECT_EQ(node_.AcceptedConnections(), 1);
}

// Every long text comes back as 255 characters. The failure text is capped there, whether or not
// the message reached kAnswerTextMax.
TEST_F(NodeProtocolTest, ErrorAnswerTexts) {
  struct Case {
    std::vector<uint8_t> text;
    std::string expected;
  } cases[] = {
      {{}, ""},                         // exactly 138 bytes
      {{'a', 'b', 0, 'c', 'd'}, "ab"},  // up to its first zero
      {std::vector<uint8_t>(300, 'e'), std::string(255, 'e')},
      {std::vector<uint8_t>(kAnswerTextMax, 'f'), std::string(255, 'f')},      // the longest whole
      {std::vector<uint8_t>(kAnswerTextMax + 1, 'g'), std::string(255, 'g')},  // one cut
  };
  for (const Case& c : cases) {
    node_.Push(FakeReply::Code(kErrorResult, c.text));
    ExpectFailure(protocol_.Execute(DeleteRequest()), c.expected);
  }
  // Error answers keep the connection, so all five cases use one connection.
  EXPECT_EQ(node_.AcceptedConnections(), 1);
}

// Successful answers leave the connection open, so all three HowMany requests share it.
TEST_F(NodeProtocolTest, ConnectionIsReusedAfterSuccess) {
  node_.SetDefault(FakeReply::HowManyResult("3"));
  for (int i = 0; i < 3; ++i) {
    NodeAnswer answer = protocol_.Execute(HowManyRequest());
    ASSERT_TRUE(answer.success) << answer.text;
    EXPECT_EQ(answer.count, 3u);
  }
  EXPECT_EQ(node_.AcceptedConnections(), 1);
  EXPECT_TRUE(protocol_.IsConnectionOpen());
}

TEST_F(NodeProtocolTest, ConnectionClosedByTheNodeWhileIdleIsReopenedAfterOneFailure) {
  // ThenClose makes the fake node close the connection right after sending the first answer.
  node_.Push(FakeReply::HowManyResult("1").ThenClose());
  node_.SetDefault(FakeReply::HowManyResult("2"));
  NodeAnswer first = protocol_.Execute(HowManyRequest());
  ASSERT_TRUE(first.success) << first.text;
  ASSERT_TRUE(node_.WaitForClosedConnections(1, 5000));
  EXPECT_TRUE(protocol_.IsConnectionOpen());  // the broker has not noticed yet

  // The request meets the closed connection in the send or in the read.
  NodeAnswer failed = protocol_.Execute(HowManyRequest());
  // The failed request is not retried. The protocol marks the connection closed, and the next
  // request opens connection 2.
  EXPECT_FALSE(failed.success);
  const std::string& failure = failed.text;
  EXPECT_TRUE(failure == "No response from Node Service." || failure.starts_with("Socket: ") ||
              failure.starts_with("Send: "))
      << failure;
  EXPECT_FALSE(protocol_.IsConnectionOpen());

  NodeAnswer again = protocol_.Execute(HowManyRequest());
  ASSERT_TRUE(again.success) << again.text;
  EXPECT_EQ(again.count, 2u);
  EXPECT_EQ(node_.AcceptedConnections(), 2);
  EXPECT_EQ(node_.Requests().back().connection, 2);
}

// protocol_.Close() closes the socket but leaves the connection marked open. Sending the prefix
// then fails, the protocol reconnects once and sends the same bytes on connection 2.
TEST_F(NodeProtocolTest, SendRequestReconnectsOnceWhenThePrefixCannotBeSent) {
  node_.SetDefault(FakeReply::Deleted());
  ASSERT_TRUE(protocol_.Execute(DeleteRequest()).success);
  protocol_.Close();  // the socket is gone underneath an open connection
  ASSERT_TRUE(protocol_.IsConnectionOpen());
  NodeAnswer answer = protocol_.Execute(DeleteRequest());
  ASSERT_TRUE(answer.success) << answer.text;
  EXPECT_EQ(node_.AcceptedConnections(), 2);
  std::vector<testfixtures::ReceivedRequest> requests = node_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 2);
  EXPECT_EQ(requests[1].wire, requests[0].wire);
}

// The same through SendRequest itself: the framing is the length prefix and the message.
TEST_F(NodeProtocolTest, SendRequestAloneFramesTheMessageAndReconnectsOnce) {
  node_.SetDefault(FakeReply::Deleted());
  std::string error = "stale";
  // A successful OpenConnection clears the error string it is given.
  ASSERT_TRUE(protocol_.OpenConnection(&error));
  EXPECT_EQ(error, "");
  protocol_.Close();
  const uint8_t message[] = {kDeleteRequest, 'x', 'y'};
  // SendRequest prefixes the message with its length as a 4-byte big-endian value. Because the
  // socket was closed, it reconnects first.
  ASSERT_TRUE(protocol_.SendRequest(message, sizeof message));
  ASSERT_TRUE(node_.WaitForRequests(1, 5000));
  EXPECT_EQ(node_.Requests()[0].wire, (std::vector<uint8_t>{0, 0, 0, 3, kDeleteRequest, 'x', 'y'}));
  EXPECT_EQ(node_.Requests()[0].connection, 2);
  std::unique_ptr<uint8_t[]> response;
  // ReadResponse returns the message length, 138 for a Deleted answer, and fills the buffer with
  // the message.
  ASSERT_EQ(protocol_.ReadResponse(&response), static_cast<int32_t>(kRequestHeaderSize));
  EXPECT_EQ(response[0], kDeleted);
  EXPECT_EQ(response[kRequestHeaderSize], 0);  // zero-terminated
}

// When the one reconnect is refused, Delete reports the connect error text and the connection
// stays closed.
TEST_F(NodeProtocolTest, SendRequestFailsWhenTheReconnectFails) {
  node_.SetDefault(FakeReply::Deleted());
  ASSERT_TRUE(protocol_.Execute(DeleteRequest()).success);
  protocol_.Close();
  node_.Stop();
  ExpectFailure(protocol_.Execute(DeleteRequest()), "Connect : Connection refused (10061)");
  EXPECT_FALSE(protocol_.IsConnectionOpen());
}

// With nothing listening on the port, Execute and OpenConnection give the same refused text.
// OpenConnection also accepts a null error pointer.
TEST_F(NodeProtocolTest, RefusedConnection) {
  uint16_t port = node_.Port();
  node_.Stop();
  NodeProtocol protocol("127.0.0.1", port);
  ExpectFailure(protocol.Execute(DeleteRequest()), "Connect : Connection refused (10061)");
  EXPECT_FALSE(protocol.IsConnectionOpen());
  std::string error;
  EXPECT_FALSE(protocol.OpenConnection(&error));
  EXPECT_EQ(error, "Connect : Connection refused (10061)");
  EXPECT_FALSE(protocol.OpenConnection(nullptr));
  EXPECT_FALSE(protocol.IsConnectionOpen());
}

TEST_F(NodeProtocolTest, NoResponseAnswers) {
  // An announced length of 0 and one with the top bit set are treated like no answer at all.
  const FakeReply replies[] = {
      FakeReply::Close(),                  // closed before the length prefix
      FakeReply::Raw({0, 0}).ThenClose(),  // closed inside the prefix
      FakeReply::Raw({0, 0, 0, 0}),        // a length of 0
      FakeReply::Raw({0x80, 0, 0, 1}),     // a negative length
  };
  for (const FakeReply& reply : replies) {
    node_.Push(reply);
    ExpectFailure(protocol_.Execute(DeleteRequest()), "No response from Node Service.");
    EXPECT_FALSE(protocol_.IsConnectionOpen());
  }
  // Each of the four failures closes the connection, so each case reconnects.
  EXPECT_EQ(node_.AcceptedConnections(), 4);
}

TEST_F(NodeProtocolTest, AnnouncedLengthAboveTheBoundIsRefusedAndCloses) {
  // Both the largest positive length and one above kMaxResponseLength are refused before the body
  // is read.
  const uint32_t lengths[] = {0x7FFFFFFF, static_cast<uint32_t>(kMaxResponseLength) + 1};
  for (uint32_t length : lengths) {
    uint8_t prefix[4];
    base::WriteBe32(prefix, length);
    node_.Push(FakeReply::Raw({prefix[0], prefix[1], prefix[2], prefix[3], kDeleted}));
    ExpectFailure(protocol_.Execute(DeleteRequest()),
                  "Invalid response from Node Service.  Response length out of range.");
    EXPECT_FALSE(protocol_.IsConnectionOpen());
  }
}

// What the health check hears of: a failure of the connection, as against an answer the node gave.
TEST_F(NodeProtocolTest, TheConnectionsFailuresAreToldFromTheNodesAnswers) {
  struct Case {
    const char* name;
    FakeReply reply;
    bool connectionFailed;
  } cases[] = {
      {"closed before the length prefix", FakeReply::Close(), true},
      {"closed inside the prefix", FakeReply::Raw({0, 0}).ThenClose(), true},
      {"the node's own error text", FakeReply::Error("subject not found"), false},
      {"an unknown answer code", FakeReply::Code(99), false},
      {"a length above the bound", FakeReply::Raw({0x7F, 0xFF, 0xFF, 0xFF, kDeleted}), false},
      {"an answer", FakeReply::Deleted(), false},
  };
  // Only the socket closing before an answer, and a refused connect, count as connection failures.
  // The node's error text, an unknown code and an over-bound length do not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node_.Push(c.reply);
    EXPECT_EQ(protocol_.Execute(DeleteRequest()).connectionFailed, c.connectionFailed);
  }
  uint16_t port = node_.Port();
  node_.Stop();
  NodeProtocol refused("127.0.0.1", port);
  EXPECT_TRUE(refused.Execute(DeleteRequest()).connectionFailed);
}

// A message of exactly kMaxResponseLength bytes is read. Its error text is still cut to 255
// characters, and the connection stays open.
TEST_F(NodeProtocolTest, AnswerOfTheBoundLengthIsRead) {
  std::vector<uint8_t> text(kMaxResponseLength - kRequestHeaderSize, 'n');
  node_.Push(FakeReply::Code(kErrorResult, text));
  ExpectFailure(protocol_.Execute(DeleteRequest()), std::string(255, 'n'));
  EXPECT_TRUE(protocol_.IsConnectionOpen());
}

// The node table holds host names of up to 255 characters; the protocol keeps the whole name.
TEST(NodeProtocolHostTest, HostNameIsKeptWhole) {
  // The constructor only stores the host and port; nothing is connected yet.
  std::string host255(255, 'h');
  NodeProtocol protocol(host255, 5000);
  EXPECT_EQ(protocol.NodeHost(), host255);
  EXPECT_EQ(protocol.NodePort(), 5000);
  EXPECT_FALSE(protocol.IsConnectionOpen());
}

// A 61-character name of the loopback address (the last number with octal zeros in front, which
// the resolver reads like inet_aton): its first 31 characters name 127.0.0.0, where nothing
// listens, so a protocol that cut the name would be refused.
TEST_F(NodeProtocolTest, ConnectUsesTheWholeLongHostName) {
  // 8 characters of "127.0.0.", 52 zeros and "1" make 61 characters.
  const std::string host = "127.0.0." + std::string(52, '0') + "1";
  ASSERT_EQ(host.size(), 61u);
  NodeProtocol protocol(host, node_.Port());
  EXPECT_EQ(protocol.NodeHost(), host);
  node_.Push(FakeReply::Deleted());
  NodeAnswer answer = protocol.Execute(DeleteRequest());
  ASSERT_TRUE(answer.success) << answer.text;
  EXPECT_TRUE(protocol.IsConnectionOpen());
  EXPECT_EQ(node_.AcceptedConnections(), 1);
  EXPECT_EQ(node_.Requests()[0].Code(), kDeleteRequest);
}

TEST(NodeProtocolHostTest, UnknownHostGivesTheLookupError) {
  // Names under .invalid never resolve, so the failure comes from the address lookup, before any
  // connect.
  NodeProtocol protocol("no-such-node.invalid", 5000);
  NodeAnswer answer = protocol.Execute(DeleteRequest());
  EXPECT_FALSE(answer.success);
  EXPECT_TRUE(answer.text.starts_with("lookup address error: ")) << answer.text;
  EXPECT_FALSE(protocol.IsConnectionOpen());
}

}  // namespace
}  // namespace nodeproto
