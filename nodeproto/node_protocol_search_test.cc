// The four searches of NodeProtocol against a fake Node Service: request bodies, the 173 answer,
// the HitCount range, the error events and the trace lines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nodeproto/hit_text.h"
#include "nodeproto/node_protocol.h"
#include "nodeproto/node_protocol_test_support.h"
#include "nodeproto/wire_order.h"

namespace nodeproto {
namespace {

using testfixtures::FakeReply;

constexpr int32_t kHitTextCapacity = 92160;

struct SearchCall {
  int32_t result = -1;
  int32_t hitCount = -77;  // marks an output that was not written
  std::string hitText;
  std::string error;
};

using SearchFunction = std::function<SearchCall(NodeProtocol&)>;

SearchCall Finish(int32_t result, int32_t hitCount, const std::vector<char>& text,
                  const char* error) {
  return {result, hitCount, text.data(), error};
}

SearchCall RunSearch(NodeProtocol& p) {
  int32_t hits = -77;
  std::vector<char> text(kHitTextCapacity, 0);
  char error[kErrorSize];
  int32_t r = p.Search("D1", kImage, sizeof kImage, {1, 2, 3, 4}, &hits, text.data(),
                       kHitTextCapacity, error, kErrorSize);
  return Finish(r, hits, text, error);
}

SearchCall RunVariantA(NodeProtocol& p) {
  int32_t hits = -77;
  std::vector<char> text(kHitTextCapacity, 0);
  char error[kErrorSize];
  int32_t r = p.SearchVariantA("D1", kImage, sizeof kImage, &hits, text.data(), kHitTextCapacity,
                               error, kErrorSize);
  return Finish(r, hits, text, error);
}

SearchCall RunVariantB(NodeProtocol& p) {
  int32_t hits = -77;
  std::vector<char> text(kHitTextCapacity, 0);
  char error[kErrorSize];
  int32_t r = p.SearchVariantB("D1", "O1", kImage, sizeof kImage, {1, 2, 3, 4}, &hits, text.data(),
                               kHitTextCapacity, error, kErrorSize);
  return Finish(r, hits, text, error);
}

SearchCall RunAgainstList(NodeProtocol& p) {
  int32_t hits = -77;
  std::vector<char> text(kHitTextCapacity, 0);
  char error[kErrorSize];
  int32_t r = p.SearchAgainstList("D1", "O1,O2", kImage, sizeof kImage, {1, 2, 3, 4}, &hits,
                                  text.data(), kHitTextCapacity, error, kErrorSize);
  return Finish(r, hits, text, error);
}

struct SearchKind {
  const char* name;
  SearchFunction run;
  uint8_t code;
  bool isSearch;  // the plain Search, with its own events
};

const SearchKind kSearchKinds[] = {
    {"Search", RunSearch, kSearchRequest, true},
    {"SearchVariantA", RunVariantA, kSearchVariantARequest, false},
    {"SearchVariantB", RunVariantB, kSearchVariantBRequest, false},
    {"SearchAgainstList", RunAgainstList, kSearchAgainstListRequest, false},
};

class SearchKindTest : public NodeProtocolFixture,
                       public ::testing::WithParamInterface<SearchKind> {};

TEST_P(SearchKindTest, HitCount255IsAccepted) {
  std::string text;
  for (int i = 0; i < 255; ++i) text += "D" + std::to_string(i) + ",O,50,";
  node_.Push(FakeReply::SearchResult(255, text));
  SearchCall call = GetParam().run(protocol_);
  EXPECT_EQ(call.result, 1) << call.error;
  EXPECT_EQ(call.hitCount, 255);
  EXPECT_EQ(call.hitText, text);
  EXPECT_EQ(call.error, "");
  EXPECT_TRUE(protocol_.IsConnectionOpen());
  EXPECT_EQ(node_.Requests()[0].Code(), GetParam().code);
}

TEST_P(SearchKindTest, HitCountZeroWithEmptyText) {
  node_.Push(FakeReply::SearchResult(0, ""));
  SearchCall call = GetParam().run(protocol_);
  EXPECT_EQ(call.result, 1) << call.error;
  EXPECT_EQ(call.hitCount, 0);
  EXPECT_EQ(call.hitText, "");
}

TEST_P(SearchKindTest, HitCountOutOfRangeIsRefusedAndReported) {
  const SearchKind& kind = GetParam();
  for (int32_t hitCount : {256, -1}) {
    node_.Push(FakeReply::SearchResult(hitCount, "A1,B1,87"));
    SearchCall call = kind.run(protocol_);
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.error, "Invalid response from Node Service.  HitCount out of range.");
    EXPECT_EQ(call.hitCount, kind.isSearch ? 0 : -77);
    EXPECT_EQ(call.hitText, "");
    EXPECT_FALSE(protocol_.IsConnectionOpen());
  }
  std::string events = eventLog_.Read();
  if (kind.isSearch) {
    // 142 bytes of header and count, the 8 characters of the text and its zero.
    EXPECT_NE(events.find("ERROR 0xC0000004 Z7 Rovuzavevu Service: Invalid response from Node "
                          "Service.  HitCount out-of-range: 256.  Response Msg Len: 151\n"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("HitCount out-of-range: -1.  Response Msg Len: 151\n"), std::string::npos)
        << events;
  } else {
    std::string line =
        "ERROR 0xC0000004 Z7 Rovuzavevu Service: Invalid response from Node "
        "Service.  HitCount out of range.\n";
    size_t first = events.find(line);
    ASSERT_NE(first, std::string::npos) << events;
    EXPECT_NE(events.find(line, first + 1), std::string::npos) << events;
  }
  EXPECT_EQ(node_.AcceptedConnections(), 2);
}

TEST_P(SearchKindTest, UnexpectedCodeIsInvalidAndReported) {
  node_.Push(FakeReply::Deleted());
  SearchCall call = GetParam().run(protocol_);
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(call.error, "Invalid response from Node Service.");
  EXPECT_FALSE(protocol_.IsConnectionOpen());
  EXPECT_NE(eventLog_.Read().find(
                "ERROR 0xC0000004 Z7 Rovuzavevu Service: Invalid response from Node Service.\n"),
            std::string::npos);
}

TEST_P(SearchKindTest, NoResponseIsReportedBySearchOnly) {
  node_.Push(FakeReply::Close());
  SearchCall call = GetParam().run(protocol_);
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(call.error, "No response from Node Service.");
  bool reported =
      eventLog_.Read().find("Service: No response from Node Service.\n") != std::string::npos;
  EXPECT_EQ(reported, GetParam().isSearch);
}

TEST_P(SearchKindTest, ErrorAnswerIsNotReportedAndKeepsTheConnection) {
  node_.Push(FakeReply::Error("no gallery"));
  SearchCall call = GetParam().run(protocol_);
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(call.error, "no gallery");
  EXPECT_EQ(call.hitCount, -77);
  EXPECT_TRUE(protocol_.IsConnectionOpen());
  EXPECT_EQ(eventLog_.Read(), "");
}

TEST_P(SearchKindTest, SendFailureHasTheSearchText) {
  node_.SetDefault(FakeReply::SearchResult(0, ""));
  ASSERT_EQ(GetParam().run(protocol_).result, 1);
  protocol_.Close();  // the prefix fails, and so does the one reconnect
  node_.Stop();
  SearchCall call = GetParam().run(protocol_);
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(call.error, "Error sending request to Node Service.");
  EXPECT_FALSE(protocol_.IsConnectionOpen());
}

TEST_P(SearchKindTest, ThresholdAndOptionAreCarried) {
  service::g_hitScoreThreshold = 321;
  node_.Push(FakeReply::SearchResult(0, ""));
  ASSERT_EQ(GetParam().run(protocol_).result, 1);
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  EXPECT_EQ(ReadLe32(&message[kThresholdOffset]), 321u);
  EXPECT_EQ(message[kOptionOffset], kOptionByte);
  EXPECT_STREQ(reinterpret_cast<const char*>(&message[kDIdOffset]), "D1");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SearchKindTest, ::testing::ValuesIn(kSearchKinds),
                         [](const auto& info) { return std::string(info.param.name); });

using SearchTest = NodeProtocolFixture;

TEST_F(SearchTest, SearchAgainstListPrefixIs160AndTheListEndsWithOneZero) {
  node_.Push(FakeReply::SearchResult(0, ""));
  const uint8_t image[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  int32_t hits = 0;
  char text[16];
  ASSERT_EQ(protocol_.SearchAgainstList("D1", "X,Y", image, sizeof image, {9, 8, 7, 6}, &hits, text,
                                        sizeof text, error_, kErrorSize),
            1)
      << error_;
  std::vector<uint8_t> wire = node_.Requests()[0].wire;
  ASSERT_EQ(wire.size(), 4u + 160u);
  EXPECT_EQ(ReadBe32(wire.data()), 160u);
  const uint8_t* message = wire.data() + 4;
  EXPECT_EQ(message[0], kSearchAgainstListRequest);
  EXPECT_EQ(message[kOIdOffset], 0);
  EXPECT_EQ(ReadLe32(message + kEyesOffset), 9u);
  EXPECT_EQ(ReadLe32(message + 138), 10u);
  EXPECT_EQ(memcmp(message + 142, image, 10), 0);
  EXPECT_EQ(ReadLe32(message + 152), 3u);
  EXPECT_EQ(memcmp(message + 156, "X,Y", 3), 0);
  EXPECT_EQ(message[159], 0);
}

TEST_F(SearchTest, BodiesAndHeadersOfTheOtherSearches) {
  node_.SetDefault(FakeReply::SearchResult(0, ""));
  int32_t hits = 0;
  char text[16];
  std::string long60(60, 'w');
  ASSERT_EQ(protocol_.Search(long60.c_str(), kImage, sizeof kImage, {1, 2, 3, 4}, &hits, text,
                             sizeof text, error_, kErrorSize),
            1);
  ASSERT_EQ(protocol_.SearchVariantA("DA", kImage, sizeof kImage, &hits, text, sizeof text, error_,
                                     kErrorSize),
            1);
  ASSERT_EQ(protocol_.SearchVariantB("DB", "OB", kImage, sizeof kImage, {5, 6, 7, 8}, &hits, text,
                                     sizeof text, error_, kErrorSize),
            1);
  std::vector<testfixtures::ReceivedRequest> requests = node_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    std::vector<uint8_t> message = request.Message();
    ASSERT_EQ(message.size(), 142u + sizeof kImage);
    EXPECT_EQ(ReadLe32(&message[138]), sizeof kImage);
    EXPECT_EQ(memcmp(&message[142], kImage, sizeof kImage), 0);
    EXPECT_EQ(ReadLe32(&message[kEyes2Offset]), 0u);
  }
  std::vector<uint8_t> search = requests[0].Message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&search[kDIdOffset])), long60.substr(0, 49));
  EXPECT_EQ(search[kOIdOffset], 0);
  EXPECT_EQ(ReadLe32(&search[kEyesOffset + 12]), 4u);
  std::vector<uint8_t> variantA = requests[1].Message();
  EXPECT_EQ(variantA[0], kSearchVariantARequest);
  EXPECT_EQ(ReadLe32(&variantA[kEyesOffset]), 0u);  // no eye positions
  std::vector<uint8_t> variantB = requests[2].Message();
  EXPECT_STREQ(reinterpret_cast<const char*>(&variantB[kOIdOffset]), "OB");
  EXPECT_EQ(ReadLe32(&variantB[kEyesOffset]), 5u);
  EXPECT_EQ(node_.AcceptedConnections(), 1);
}

TEST_F(SearchTest, HitTextIsCutToTheCallersCapacity) {
  node_.Push(FakeReply::SearchResult(1, "A1,B1,87"));
  int32_t hits = 0;
  char text[6];
  ASSERT_EQ(protocol_.Search("D", kImage, sizeof kImage, {}, &hits, text, sizeof text, error_,
                             kErrorSize),
            1);
  EXPECT_STREQ(text, "A1,B1");
}

TEST_F(SearchTest, SixtyCharacterIdentifierInTheHitTextIsCutTo49) {
  std::string d60(60, 'd');
  std::string o60(60, 'o');
  node_.Push(FakeReply::SearchResult(2, d60 + "," + o60 + ",91,A2,B2,75"));
  int32_t hitCount = 0;
  std::vector<char> text(kHitTextCapacity, 0);
  ASSERT_EQ(protocol_.Search("D", kImage, sizeof kImage, {}, &hitCount, text.data(),
                             kHitTextCapacity, error_, kErrorSize),
            1);
  SearchHit hits[kMaxHits];
  ASSERT_EQ(ReadSearchHits(text.data(), hitCount, hits, kMaxHits), 2);
  EXPECT_EQ(std::string(hits[0].D_ID), d60.substr(0, 49));
  EXPECT_EQ(std::string(hits[0].O_ID), o60.substr(0, 49));
  EXPECT_EQ(hits[0].score, 91);
  EXPECT_STREQ(hits[1].D_ID, "A2");
}

TEST_F(SearchTest, NullListIsSentEmpty) {
  node_.Push(FakeReply::SearchResult(0, ""));
  int32_t hits = 0;
  char text[4];
  ASSERT_EQ(protocol_.SearchAgainstList("D", nullptr, kImage, sizeof kImage, {}, &hits, text,
                                        sizeof text, error_, kErrorSize),
            1);
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  ASSERT_EQ(message.size(), 147u + sizeof kImage);
  EXPECT_EQ(ReadLe32(&message[142 + sizeof kImage]), 0u);
}

// Only SearchAgainstList traces, and "end" only on success.
TEST_F(SearchTest, TraceLines) {
  const std::string prefix = "NodeProtocol::SearchAgainstList() ";
  node_.Push(FakeReply::SearchResult(0, ""));
  node_.Push(FakeReply::Error("busy"));
  node_.Push(FakeReply::SearchResult(0, ""));

  ::testing::internal::CaptureStdout();
  RunAgainstList(protocol_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            prefix + "start\n" + prefix + "receiving response\n" + prefix +
                "processing response\n" + prefix + "end\n");

  ::testing::internal::CaptureStdout();
  RunAgainstList(protocol_);
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      prefix + "start\n" + prefix + "receiving response\n" + prefix + "processing response\n");

  ::testing::internal::CaptureStdout();
  RunSearch(protocol_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  ::testing::internal::CaptureStdout();
  int32_t hits = 0;
  char text[4];
  protocol_.SearchAgainstList("D", "L", kImage, 0, {}, &hits, text, 4, error_, kErrorSize);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), prefix + "start\n");
}

TEST_F(SearchTest, OtherOperationsReportNothing) {
  node_.Push(FakeReply::Close());
  node_.Push(FakeReply::OneByte(173));
  EXPECT_EQ(protocol_.Delete("A", "B", error_, kErrorSize), 0);
  EXPECT_STREQ(error_, "No response from Node Service.");
  char count[8];
  EXPECT_EQ(protocol_.HowMany(count, sizeof count, error_, kErrorSize), 0);
  EXPECT_STREQ(error_, "Invalid response from Node Service.");
  EXPECT_EQ(eventLog_.Read(), "");
}

}  // namespace
}  // namespace nodeproto
