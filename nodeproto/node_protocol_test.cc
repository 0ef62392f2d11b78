// NodeProtocol against a fake Node Service on loopback: request bytes, answers, connection
// handling. The searches are in node_protocol_search_test.cc, the time-outs in
// node_protocol_timing_test.cc.
#include "nodeproto/node_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nodeproto/node_protocol_test_support.h"
#include "nodeproto/wire_order.h"

namespace nodeproto {
namespace {

using testfixtures::FakeReply;

using NodeProtocolTest = NodeProtocolFixture;

TEST_F(NodeProtocolTest, DeletePutsExactly142BytesOnTheWire) {
  node_.Push(FakeReply::Deleted());
  ASSERT_EQ(protocol_.Delete("A1", "B1", error_, kErrorSize), 1) << error_;
  std::vector<uint8_t> expected = {0x00, 0x00, 0x00, 0x8A, 0x8E, 'A', '1'};
  expected.insert(expected.end(), 48, 0);
  expected.insert(expected.end(), {'B', '1'});
  expected.insert(expected.end(), 48, 0);
  expected.insert(expected.end(), 37, 0);
  ASSERT_EQ(expected.size(), 142u);
  ASSERT_EQ(node_.RequestCount(), 1u);
  EXPECT_EQ(node_.Requests()[0].wire, expected);
  EXPECT_STREQ(error_, "");
}

TEST_F(NodeProtocolTest, HowManySendsTheBareHeaderAndCopiesTheCountText) {
  node_.Push(FakeReply::HowManyResult("12345"));
  node_.Push(FakeReply::HowManyResult("12345"));
  char count[16];
  memset(count, 'z', sizeof count);
  ASSERT_EQ(protocol_.HowMany(count, sizeof count, error_, kErrorSize), 1) << error_;
  EXPECT_STREQ(count, "12345");
  std::vector<uint8_t> expected(4 + kRequestHeaderSize, 0);
  expected[3] = 138;
  expected[4] = kHowManyRequest;
  EXPECT_EQ(node_.Requests()[0].wire, expected);

  char small[3];
  ASSERT_EQ(protocol_.HowMany(small, sizeof small, error_, kErrorSize), 1);
  EXPECT_STREQ(small, "12");
}

TEST_F(NodeProtocolTest, EnrollRequestLayout) {
  service::g_hitScoreThreshold = 777;  // not carried by an Enroll
  node_.Push(FakeReply::Enrolled());
  const uint8_t image[] = {0xFF, 0xD8, 0x01, 0x02, 0x03};
  uint8_t flag = 9;
  ASSERT_EQ(
      protocol_.Enroll("D-1", "O-1", image, sizeof image, {1, 2, 3, 4}, &flag, error_, kErrorSize),
      1)
      << error_;
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  ASSERT_EQ(message.size(), 142u + sizeof image);
  EXPECT_EQ(message[0], kEnrollRequest);
  EXPECT_STREQ(reinterpret_cast<const char*>(&message[kDIdOffset]), "D-1");
  EXPECT_STREQ(reinterpret_cast<const char*>(&message[kOIdOffset]), "O-1");
  EXPECT_EQ(ReadLe32(&message[kThresholdOffset]), 0u);
  EXPECT_EQ(message[kOptionOffset], 0);
  EXPECT_EQ(ReadLe32(&message[kEyesOffset]), 1u);
  EXPECT_EQ(ReadLe32(&message[kEyesOffset + 12]), 4u);
  EXPECT_EQ(ReadLe32(&message[kEyes2Offset]), 0u);
  EXPECT_EQ(ReadLe32(&message[138]), sizeof image);
  EXPECT_EQ(memcmp(&message[142], image, sizeof image), 0);
}

struct EnrollAnswerCase {
  const char* name;
  FakeReply reply;
  int32_t result;
  uint8_t flag;
  const char* error;
  bool connectionOpen;
};

class EnrollAnswerTest : public NodeProtocolFixture,
                         public ::testing::WithParamInterface<EnrollAnswerCase> {};

TEST_P(EnrollAnswerTest, Answer) {
  const EnrollAnswerCase& c = GetParam();
  node_.Push(c.reply);
  uint8_t flag = 7;
  EXPECT_EQ(protocol_.Enroll("A", "B", kImage, sizeof kImage, {}, &flag, error_, kErrorSize),
            c.result);
  EXPECT_EQ(flag, c.flag);
  EXPECT_STREQ(error_, c.error);
  EXPECT_EQ(protocol_.IsConnectionOpen(), c.connectionOpen);
  if (!c.connectionOpen) {
    EXPECT_TRUE(node_.WaitForClosedConnections(1, 5000));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnrollAnswerTest,
    ::testing::Values(EnrollAnswerCase{"Enrolled", FakeReply::Enrolled(), 1, 0, "", true},
                      EnrollAnswerCase{"Flagged", FakeReply::Enrolled(true), 1, 1, "", true},
                      EnrollAnswerCase{"OneByte170", FakeReply::OneByte(170), 1, 0, "", true},
                      EnrollAnswerCase{"OneByte176", FakeReply::OneByte(176), 1, 1, "", true},
                      EnrollAnswerCase{"DeletedIsInvalid", FakeReply::Deleted(), 0, 0,
                                       "Invalid response from Node Service.", false},
                      EnrollAnswerCase{"UnknownCode", FakeReply::OneByte(200), 0, 0,
                                       "Invalid response from Node Service.", false},
                      EnrollAnswerCase{"NodeError", FakeReply::Error("gallery full"), 0, 0,
                                       "gallery full", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeProtocolTest, DeleteAcceptsAOneByteAnswer) {
  node_.Push(FakeReply::OneByte(172));
  EXPECT_EQ(protocol_.Delete("A1", "B1", error_, kErrorSize), 1) << error_;
  EXPECT_TRUE(protocol_.IsConnectionOpen());
}

TEST_F(NodeProtocolTest, VerifyCarriesThresholdAndOptionAndReadsMatchAndScore) {
  service::g_hitScoreThreshold = 700;
  node_.Push(FakeReply::Verified(2, 70000));
  uint8_t match = 0;
  uint32_t score = 0;
  ASSERT_EQ(protocol_.Verify("A1", "B1", kImage, sizeof kImage, {5, 6, 7, 8}, &match, &score,
                             error_, kErrorSize),
            1)
      << error_;
  EXPECT_EQ(match, 2);
  EXPECT_EQ(score, 70000u);
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  EXPECT_EQ(message[0], kVerifyRequest);
  EXPECT_EQ(ReadLe32(&message[kThresholdOffset]), 700u);
  EXPECT_EQ(message[kOptionOffset], kOptionByte);
  EXPECT_EQ(ReadLe32(&message[kEyesOffset + 4]), 6u);
}

TEST_F(NodeProtocolTest, CompareSendsBothImagesAndBothEyePositions) {
  node_.Push(FakeReply::CompareResult(4464));
  const uint8_t second[] = {7, 7};
  uint32_t score = 0;
  ASSERT_EQ(protocol_.Compare(kImage, sizeof kImage, {1, 1, 1, 1}, second, sizeof second,
                              {2, 2, 2, 2}, &score, error_, kErrorSize),
            1)
      << error_;
  EXPECT_EQ(score, 4464u);
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  ASSERT_EQ(message.size(), 146u + sizeof kImage + sizeof second);
  EXPECT_EQ(message[0], kCompareRequest);
  EXPECT_EQ(ReadLe32(&message[kThresholdOffset]), 1u);
  EXPECT_EQ(message[kOptionOffset], 0);
  EXPECT_EQ(message[kDIdOffset], 0);
  EXPECT_EQ(ReadLe32(&message[kEyesOffset]), 1u);
  EXPECT_EQ(ReadLe32(&message[kEyes2Offset]), 2u);
  size_t second_at = 142 + sizeof kImage;
  EXPECT_EQ(ReadLe32(&message[second_at]), sizeof second);
  EXPECT_EQ(memcmp(&message[second_at + 4], second, sizeof second), 0);
}

TEST_F(NodeProtocolTest, CompareWithAnEmptySecondImageSendsItsLengthOnly) {
  node_.Push(FakeReply::CompareResult(1));
  uint32_t score = 0;
  ASSERT_EQ(
      protocol_.Compare(kImage, sizeof kImage, {}, nullptr, 0, {}, &score, error_, kErrorSize), 1)
      << error_;
  EXPECT_EQ(node_.Requests()[0].Message().size(), 146u + sizeof kImage);
}

// Each operation with an image it must refuse: its own text, and nothing on the wire.
struct InputCheckCase {
  const char* name;
  std::function<int32_t(NodeProtocol&, const uint8_t*, int32_t, char*)> call;
  const char* text;
};

class InputCheckTest : public NodeProtocolFixture,
                       public ::testing::WithParamInterface<InputCheckCase> {};

TEST_P(InputCheckTest, RefusedBeforeAnythingIsSent) {
  const InputCheckCase& c = GetParam();
  const uint8_t* images[] = {kImage, kImage, nullptr};
  const int32_t lengths[] = {0, -5, 10};
  for (int i = 0; i < 3; ++i) {
    memset(error_, 'x', sizeof error_);
    EXPECT_EQ(c.call(protocol_, images[i], lengths[i], error_), 0) << i;
    EXPECT_STREQ(error_, c.text) << i;
  }
  EXPECT_FALSE(protocol_.IsConnectionOpen());
  EXPECT_EQ(node_.AcceptedConnections(), 0);
  EXPECT_EQ(node_.RequestCount(), 0u);
}

const char kBitmapText[] = "Must submit a valid bitmap lenght and pointer.";
int32_t g_hits = 0;
char g_text[64];

INSTANTIATE_TEST_SUITE_P(
    Operations, InputCheckTest,
    ::testing::Values(
        InputCheckCase{"Enroll",
                       [](NodeProtocol& p, const uint8_t* image, int32_t length, char* error) {
                         uint8_t flag;
                         return p.Enroll("A", "B", image, length, {}, &flag, error, 256);
                       },
                       kBitmapText},
        InputCheckCase{"Verify",
                       [](NodeProtocol& p, const uint8_t* image, int32_t length, char* error) {
                         uint8_t match;
                         uint32_t score;
                         return p.Verify("A", "B", image, length, {}, &match, &score, error, 256);
                       },
                       kBitmapText},
        InputCheckCase{"CompareFirstImage",
                       [](NodeProtocol& p, const uint8_t* image, int32_t length, char* error) {
                         uint32_t score;
                         return p.Compare(image, length, {}, kImage, 4, {}, &score, error, 256);
                       },
                       kBitmapText},
        InputCheckCase{"CompareSecondImage",
                       [](NodeProtocol& p, const uint8_t* image, int32_t length, char* error) {
                         uint32_t score;
                         // A zero-length second image is allowed; test the other two cases.
                         if (length == 0) length = -1;
                         return p.Compare(kImage, 4, {}, image, length, {}, &score, error, 256);
                       },
                       kBitmapText},
        InputCheckCase{"Search",
                       [](NodeProtocol& p, const uint8_t* image, int32_t length, char* error) {
                         return p.Search("A", image, length, {}, &g_hits, g_text, 64, error, 256);
                       },
                       kBitmapText},
        InputCheckCase{"SearchVariantA",
                       [](NodeProtocol& p, const uint8_t* image, int32_t length, char* error) {
                         return p.SearchVariantA("A", image, length, &g_hits, g_text, 64, error,
                                                 256);
                       },
                       kBitmapText},
        InputCheckCase{"SearchVariantB",
                       [](NodeProtocol& p, const uint8_t* image, int32_t length, char* error) {
                         return p.SearchVariantB("A", "B", image, length, {}, &g_hits, g_text, 64,
                                                 error, 256);
                       },
                       "Must submit a valid valid lenght and pointer."},
        InputCheckCase{"SearchAgainstList",
                       [](NodeProtocol& p, const uint8_t* image, int32_t length, char* error) {
                         return p.SearchAgainstList("A", "O1,O2", image, length, {}, &g_hits,
                                                    g_text, 64, error, 256);
                       },
                       "Must submit a valid image lenght and pointer."}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers too short for the fields of their code are invalid and close the connection.
struct ShortAnswerCase {
  const char* name;
  uint8_t code;
  size_t length;  // message length, below what the code needs
};

class ShortAnswerTest : public NodeProtocolFixture,
                        public ::testing::WithParamInterface<ShortAnswerCase> {};

TEST_P(ShortAnswerTest, IsInvalid) {
  const ShortAnswerCase& c = GetParam();
  std::vector<uint8_t> message(c.length, 0);
  message[0] = c.code;
  node_.Push(FakeReply::Message(message));
  int32_t result = -1;
  uint8_t match = 0;
  uint32_t score = 0;
  char text[64] = "untouched";
  int32_t hits = 99;
  switch (c.code) {
    case kVerified:
      result = protocol_.Verify("A", "B", kImage, 4, {}, &match, &score, error_, kErrorSize);
      break;
    case kSearchResult:
      result = protocol_.SearchVariantA("A", kImage, 4, &hits, text, 64, error_, kErrorSize);
      break;
    case kHowManyResult:
      result = protocol_.HowMany(text, 64, error_, kErrorSize);
      break;
    case kCompareResult:
      result = protocol_.Compare(kImage, 4, {}, kImage, 4, {}, &score, error_, kErrorSize);
      break;
    case kErrorResult:
      result = protocol_.Delete("A", "B", error_, kErrorSize);
      break;
  }
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(error_, "Invalid response from Node Service.");
  EXPECT_FALSE(protocol_.IsConnectionOpen());
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(hits, 99);
  EXPECT_EQ(score, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortAnswerTest,
                         ::testing::Values(ShortAnswerCase{"Verify142", kVerified, 142},
                                           ShortAnswerCase{"VerifyOneByte", kVerified, 1},
                                           ShortAnswerCase{"Search141", kSearchResult, 141},
                                           ShortAnswerCase{"HowMany138", kHowManyResult, 138},
                                           ShortAnswerCase{"Compare141", kCompareResult, 141},
                                           ShortAnswerCase{"Error137", kErrorResult, 137},
                                           ShortAnswerCase{"ErrorOneByte", kErrorResult, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeProtocolTest, ErrorAnswerKeepsTheConnectionForTheNextRequest) {
  node_.Push(FakeReply::Error("subject not found"));
  node_.Push(FakeReply::Deleted());
  EXPECT_EQ(protocol_.Delete("A1", "B1", error_, kErrorSize), 0);
  EXPECT_STREQ(error_, "subject not found");
  EXPECT_TRUE(protocol_.IsConnectionOpen());
  EXPECT_EQ(protocol_.Delete("A1", "B1", error_, kErrorSize), 1) << error_;
  std::vector<testfixtures::ReceivedRequest> requests = node_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, 1);
  EXPECT_EQ(requests[1].connection, 1);
  EXPECT_EQ(node_.AcceptedConnections(), 1);
}

TEST_F(NodeProtocolTest, ErrorAnswerTexts) {
  struct Case {
    std::vector<uint8_t> text;
    int16_t size;
    std::string expected;
  } cases[] = {
      {{}, kErrorSize, ""},                         // exactly 138 bytes
      {{'a', 'b', 0, 'c', 'd'}, kErrorSize, "ab"},  // up to its first zero
      {std::vector<uint8_t>(300, 'e'), kErrorSize, std::string(255, 'e')},
      {{'v', 'w', 'x', 'y'}, 3, "vw"},  // the caller's size
  };
  for (const Case& c : cases) {
    node_.Push(FakeReply::Code(kErrorResult, c.text));
    memset(error_, 'x', sizeof error_);
    EXPECT_EQ(protocol_.Delete("A", "B", error_, c.size), 0);
    EXPECT_EQ(std::string(error_), c.expected);
  }
  EXPECT_EQ(node_.AcceptedConnections(), 1);
}

TEST_F(NodeProtocolTest, ConnectionIsReusedAfterSuccess) {
  node_.SetDefault(FakeReply::HowManyResult("3"));
  char count[8];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(protocol_.HowMany(count, sizeof count, error_, kErrorSize), 1) << error_;
  }
  EXPECT_EQ(node_.AcceptedConnections(), 1);
  EXPECT_TRUE(protocol_.IsConnectionOpen());
}

TEST_F(NodeProtocolTest, ConnectionClosedByTheNodeWhileIdleIsReopenedAfterOneFailure) {
  node_.Push(FakeReply::HowManyResult("1").ThenClose());
  node_.SetDefault(FakeReply::HowManyResult("2"));
  char count[8];
  ASSERT_EQ(protocol_.HowMany(count, sizeof count, error_, kErrorSize), 1) << error_;
  ASSERT_TRUE(node_.WaitForClosedConnections(1, 5000));
  EXPECT_TRUE(protocol_.IsConnectionOpen());  // the broker has not noticed yet

  // The request meets the closed connection in the send or in the read.
  EXPECT_EQ(protocol_.HowMany(count, sizeof count, error_, kErrorSize), 0);
  std::string failure = error_;
  EXPECT_TRUE(failure == "No response from Node Service." || failure.starts_with("Socket: ") ||
              failure.starts_with("Send: "))
      << failure;
  EXPECT_FALSE(protocol_.IsConnectionOpen());

  ASSERT_EQ(protocol_.HowMany(count, sizeof count, error_, kErrorSize), 1) << error_;
  EXPECT_STREQ(count, "2");
  EXPECT_EQ(node_.AcceptedConnections(), 2);
  EXPECT_EQ(node_.Requests().back().connection, 2);
}

TEST_F(NodeProtocolTest, SendRequestReconnectsOnceWhenThePrefixCannotBeSent) {
  node_.SetDefault(FakeReply::Deleted());
  ASSERT_EQ(protocol_.Delete("A", "B", error_, kErrorSize), 1) << error_;
  protocol_.Close();  // the socket is gone underneath an open connection
  ASSERT_TRUE(protocol_.IsConnectionOpen());
  ASSERT_EQ(protocol_.Delete("A", "B", error_, kErrorSize), 1) << error_;
  EXPECT_EQ(node_.AcceptedConnections(), 2);
  std::vector<testfixtures::ReceivedRequest> requests = node_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 2);
  EXPECT_EQ(requests[1].wire, requests[0].wire);
}

TEST_F(NodeProtocolTest, SendRequestFailsWhenTheReconnectFails) {
  node_.SetDefault(FakeReply::Deleted());
  ASSERT_EQ(protocol_.Delete("A", "B", error_, kErrorSize), 1) << error_;
  protocol_.Close();
  node_.Stop();
  EXPECT_EQ(protocol_.Delete("A", "B", error_, kErrorSize), 0);
  EXPECT_STREQ(error_, "Connect : Connection refused (10061)");
  EXPECT_FALSE(protocol_.IsConnectionOpen());
}

TEST_F(NodeProtocolTest, RefusedConnection) {
  uint16_t port = node_.Port();
  node_.Stop();
  NodeProtocol protocol("127.0.0.1", port);
  EXPECT_EQ(protocol.Delete("A", "B", error_, kErrorSize), 0);
  EXPECT_STREQ(error_, "Connect : Connection refused (10061)");
  EXPECT_FALSE(protocol.IsConnectionOpen());
  char small[8];
  EXPECT_FALSE(protocol.OpenConnection(small, sizeof small));
  EXPECT_STREQ(small, "Connect");
}

TEST_F(NodeProtocolTest, NoResponseAnswers) {
  const FakeReply replies[] = {
      FakeReply::Close(),                  // closed before the length prefix
      FakeReply::Raw({0, 0}).ThenClose(),  // closed inside the prefix
      FakeReply::Raw({0, 0, 0, 0}),        // a length of 0
      FakeReply::Raw({0x80, 0, 0, 1}),     // a negative length
  };
  for (const FakeReply& reply : replies) {
    node_.Push(reply);
    EXPECT_EQ(protocol_.Delete("A", "B", error_, kErrorSize), 0);
    EXPECT_STREQ(error_, "No response from Node Service.");
    EXPECT_FALSE(protocol_.IsConnectionOpen());
  }
  EXPECT_EQ(node_.AcceptedConnections(), 4);
}

TEST_F(NodeProtocolTest, AnnouncedLengthAboveTheBoundIsRefusedAndCloses) {
  const uint32_t lengths[] = {0x7FFFFFFF, static_cast<uint32_t>(kMaxResponseLength) + 1};
  for (uint32_t length : lengths) {
    uint8_t prefix[4];
    WriteBe32(prefix, length);
    node_.Push(FakeReply::Raw({prefix[0], prefix[1], prefix[2], prefix[3], kDeleted}));
    EXPECT_EQ(protocol_.Delete("A", "B", error_, kErrorSize), 0);
    EXPECT_STREQ(error_, "Invalid response from Node Service.  Response length out of range.");
    EXPECT_FALSE(protocol_.IsConnectionOpen());
  }
}

TEST_F(NodeProtocolTest, AnswerOfTheBoundLengthIsRead) {
  std::vector<uint8_t> text(kMaxResponseLength - kRequestHeaderSize, 'n');
  node_.Push(FakeReply::Code(kErrorResult, text));
  EXPECT_EQ(protocol_.Delete("A", "B", error_, kErrorSize), 0);
  EXPECT_EQ(std::string(error_), std::string(255, 'n'));
  EXPECT_TRUE(protocol_.IsConnectionOpen());
}

TEST(NodeProtocolHostTest, HostNameIsCutTo31Characters) {
  std::string host40(40, 'h');
  NodeProtocol protocol(host40.c_str(), 5000);
  EXPECT_EQ(std::string(protocol.NodeHost()), host40.substr(0, 31));
  EXPECT_EQ(protocol.NodePort(), 5000);
  EXPECT_FALSE(protocol.IsConnectionOpen());
}

TEST(NodeProtocolHostTest, UnknownHostGivesTheLookupError) {
  NodeProtocol protocol("no-such-node.invalid", 5000);
  char error[256];
  EXPECT_EQ(protocol.Delete("A", "B", error, sizeof error), 0);
  EXPECT_TRUE(std::string(error).starts_with("lookup address error: ")) << error;
}

}  // namespace
}  // namespace nodeproto
