// The four searches of NodeProtocol against a fake Node Service: request bodies, the 173 answer,
// the HitCount range, the error events and the trace lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/wire_order.h"
#include "nodeproto/node_protocol.h"
#include "nodeproto/node_protocol_test_support.h"

namespace nodeproto {
namespace {

using testfixtures::FakeReply;

// Each builder returns a fresh request with D "D1" and the shared kImage. The table below pairs
// each one with its code, so every SearchKindTest runs once for each of the four searches.
NodeRequest SearchRequest() {
  return MakeRequest(kSearchRequest, "D1", {}, Bytes(kImage), {1, 2, 3, 4});
}

// Variant A is built without eye positions; BodiesAndHeadersOfTheOtherSearches expects its eye
// field to be sent as zero.
NodeRequest VariantARequest() {
  return MakeRequest(kSearchVariantARequest, "D1", {}, Bytes(kImage));
}

// Variant B is the only single search built with an O identifier, and its header carries it.
NodeRequest VariantBRequest() {
  return MakeRequest(kSearchVariantBRequest, "D1", "O1", Bytes(kImage), {1, 2, 3, 4});
}

// SearchAgainstList takes a comma-separated list of O identifiers, which is sent after the image.
NodeRequest AgainstListRequest() {
  return MakeListSearch("D1", "O1,O2", Bytes(kImage), {1, 2, 3, 4});
}

// One row for each search operation. request is a function pointer, so every test builds its own
// request. isSearch selects which event-log expectations apply.
struct SearchKind {
  const char* name;
  NodeRequest (*request)();
  uint8_t code;
  bool isSearch;  // the plain Search, with its own events
};

// The name field becomes the test-name suffix through the generator passed to
// INSTANTIATE_TEST_SUITE_P.
const SearchKind kSearchKinds[] = {
    {"Search", SearchRequest, kSearchRequest, true},
    {"SearchVariantA", VariantARequest, kSearchVariantARequest, false},
    {"SearchVariantB", VariantBRequest, kSearchVariantBRequest, false},
    {"SearchAgainstList", AgainstListRequest, kSearchAgainstListRequest, false},
};

class SearchKindTest : public NodeProtocolFixture,
                       public ::testing::WithParamInterface<SearchKind> {
 protected:
  // Runs the parameter's request through the fixture's protocol_, which talks to the fake node_
  // that the test has loaded with replies.
  NodeAnswer Run() { return protocol_.Execute(GetParam().request()); }
};

// 255 is the top of the accepted HitCount range. Each record is "Di,O,50," with a trailing comma,
// and all 255 must still be parsed in order.
TEST_P(SearchKindTest, HitCount255IsAccepted) {
  std::string text;
  for (int i = 0; i < 255; ++i) text += "D" + std::to_string(i) + ",O,50,";
  node_.Push(FakeReply::SearchResult(255, text));
  NodeAnswer answer = Run();
  EXPECT_TRUE(answer.success) << answer.text;
  EXPECT_EQ(answer.hitCount, 255);
  ASSERT_EQ(answer.hits.size(), 255u);
  for (int i = 0; i < 255; ++i) {
    EXPECT_EQ(std::string(answer.hits[i].D_ID), "D" + std::to_string(i)) << i;
    EXPECT_STREQ(answer.hits[i].O_ID, "O") << i;
    EXPECT_EQ(answer.hits[i].score, 50) << i;
  }
  EXPECT_EQ(answer.text, "");
  EXPECT_TRUE(protocol_.IsConnectionOpen());
  // Requests()[0] is the first request the fake node received, so this checks the operation code
  // actually sent.
  EXPECT_EQ(node_.Requests()[0].Code(), GetParam().code);
}

// Zero hits with an empty text is a success, not a missing answer, and it yields no hit records.
TEST_P(SearchKindTest, HitCountZeroWithEmptyText) {
  node_.Push(FakeReply::SearchResult(0, ""));
  NodeAnswer answer = Run();
  EXPECT_TRUE(answer.success) << answer.text;
  EXPECT_EQ(answer.hitCount, 0);
  EXPECT_TRUE(answer.hits.empty());
}

// Both values just outside the range are refused. Each refusal closes the connection, so the
// second iteration has to reconnect.
TEST_P(SearchKindTest, HitCountOutOfRangeIsRefusedAndReported) {
  const SearchKind& kind = GetParam();
  for (int32_t hitCount : {256, -1}) {
    node_.Push(FakeReply::SearchResult(hitCount, "A1,B1,87"));
    ExpectFailure(Run(), "Invalid response from Node Service.  HitCount out of range.");
    EXPECT_FALSE(protocol_.IsConnectionOpen());
  }
  base::WritePendingRepeats();  // a text repeated within a minute comes as one more line
  std::string events = eventLog_.Read();
  // Only the plain Search writes the detailed line with the refused value and the message length.
  // Both values give 151 because the reply text is the same.
  if (kind.isSearch) {
    // 142 bytes of header and count, the 8 characters of the text and its zero.
    EXPECT_NE(events.find("ERROR 0xC0000004 Z7 Rovuzavevu Service: Invalid response from Node "
                          "Service.  HitCount out-of-range: 256.  Response Msg Len: 151\n"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("HitCount out-of-range: -1.  Response Msg Len: 151\n"), std::string::npos)
        << events;
  } else {
    // The other three searches write the generic line once for each refused value, which makes
    // two.
    EXPECT_EQ(platform::testing::CountEventOccurrences(
                  events,
                  "ERROR 0xC0000004 Z7 Rovuzavevu Service: Invalid response from Node "
                  "Service.  HitCount out of range."),
              2)
        << events;
  }
  // One connection for each refused answer, because every refusal closes the one before it.
  EXPECT_EQ(node_.AcceptedConnections(), 2);
}

// A Deleted answer is not a search result. Every kind treats it as invalid, closes the connection
// and writes the event.
TEST_P(SearchKindTest, UnexpectedCodeIsInvalidAndReported) {
  node_.Push(FakeReply::Deleted());
  ExpectFailure(Run(), "Invalid response from Node Service.");
  EXPECT_FALSE(protocol_.IsConnectionOpen());
  EXPECT_NE(eventLog_.Read().find(
                "ERROR 0xC0000004 Z7 Rovuzavevu Service: Invalid response from Node Service.\n"),
            std::string::npos);
}

// All four kinds give the same failure text when the node closes without answering. Only the plain
// Search writes an event for it.
TEST_P(SearchKindTest, NoResponseIsReportedBySearchOnly) {
  node_.Push(FakeReply::Close());
  ExpectFailure(Run(), "No response from Node Service.");
  bool reported =
      eventLog_.Read().find("Service: No response from Node Service.\n") != std::string::npos;
  EXPECT_EQ(reported, GetParam().isSearch);
}

// An error answer from the node is passed on as the failure text. It is not logged and the
// connection stays usable.
TEST_P(SearchKindTest, ErrorAnswerIsNotReportedAndKeepsTheConnection) {
  node_.Push(FakeReply::Error("no gallery"));
  ExpectFailure(Run(), "no gallery");
  EXPECT_TRUE(protocol_.IsConnectionOpen());
  EXPECT_EQ(eventLog_.Read(), "");
}

// SetDefault answers every request with zero hits. The first Run leaves an open connection whose
// socket is then closed under it.
TEST_P(SearchKindTest, SendFailureHasTheSearchText) {
  node_.SetDefault(FakeReply::SearchResult(0, ""));
  ASSERT_TRUE(Run().success);
  protocol_.Close();  // the prefix fails, and so does the one reconnect
  node_.Stop();
  // After the one reconnect is refused, the searches report their own send-failure text. Delete,
  // in SendRequestFailsWhenTheReconnectFails, reports the connect error instead.
  ExpectFailure(Run(), "Error sending request to Node Service.");
  EXPECT_FALSE(protocol_.IsConnectionOpen());
}

// g_requestThreshold is read when the request is built. The searches send it little-endian at
// kThresholdOffset, together with kOptionByte.
TEST_P(SearchKindTest, ThresholdAndOptionAreCarried) {
  g_requestThreshold = 321;
  node_.Push(FakeReply::SearchResult(0, ""));
  ASSERT_TRUE(Run().success);
  // Message() is indexed from the operation code: byte 0 is the code, and the header fields follow
  // it.
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  EXPECT_EQ(base::ReadLe32(&message[kThresholdOffset]), 321u);
  EXPECT_EQ(message[kOptionOffset], kOptionByte);
  EXPECT_STREQ(reinterpret_cast<const char*>(&message[kDIdOffset]), "D1");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SearchKindTest, ::testing::ValuesIn(kSearchKinds),
                         [](const auto& info) { return std::string(info.param.name); });

using SearchTest = NodeProtocolFixture;

// With a 10-byte image and the list "X,Y": 142 header bytes including the image length at 138,
// image at 142..151, list length at 152, list at 156..158 and a zero at 159, which adds up to 160.
TEST_F(SearchTest, SearchAgainstListPrefixIs160AndTheListEndsWithOneZero) {
  node_.Push(FakeReply::SearchResult(0, ""));
  const uint8_t image[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  NodeAnswer answer = protocol_.Execute(MakeListSearch("D1", "X,Y", Bytes(image), {9, 8, 7, 6}));
  ASSERT_TRUE(answer.success) << answer.text;
  std::vector<uint8_t> wire = node_.Requests()[0].wire;
  // The wire is the 4-byte big-endian length prefix followed by the 160-byte message.
  ASSERT_EQ(wire.size(), 4u + 160u);
  EXPECT_EQ(base::ReadBe32(wire.data()), 160u);
  const uint8_t* message = wire.data() + 4;
  EXPECT_EQ(message[0], kSearchAgainstListRequest);
  // SearchAgainstList carries no O identifier in the header; the list takes its place.
  EXPECT_EQ(message[kOIdOffset], 0);
  EXPECT_EQ(base::ReadLe32(message + kEyesOffset), 9u);
  EXPECT_EQ(base::ReadLe32(message + 138), 10u);
  EXPECT_EQ(memcmp(message + 142, image, 10), 0);
  // The list length counts the three characters only, not the terminating zero.
  EXPECT_EQ(base::ReadLe32(message + 152), 3u);
  EXPECT_EQ(memcmp(message + 156, "X,Y", 3), 0);
  EXPECT_EQ(message[159], 0);
}

// The other three searches send no list. Their messages end right after the image, and all three
// share one connection.
TEST_F(SearchTest, BodiesAndHeadersOfTheOtherSearches) {
  node_.SetDefault(FakeReply::SearchResult(0, ""));
  std::string long60(60, 'w');
  const NodeRequest searches[] = {
      MakeRequest(kSearchRequest, long60, {}, Bytes(kImage), {1, 2, 3, 4}),
      MakeRequest(kSearchVariantARequest, "DA", {}, Bytes(kImage)),
      MakeRequest(kSearchVariantBRequest, "DB", "OB", Bytes(kImage), {5, 6, 7, 8}),
  };
  for (const NodeRequest& search : searches) ASSERT_TRUE(protocol_.Execute(search).success);
  std::vector<testfixtures::ReceivedRequest> requests = node_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    std::vector<uint8_t> message = request.Message();
    // Each message is 138 header bytes, a 4-byte image length at 138 and the image bytes.
    ASSERT_EQ(message.size(), 142u + sizeof kImage);
    EXPECT_EQ(base::ReadLe32(&message[138]), sizeof kImage);
    EXPECT_EQ(memcmp(&message[142], kImage, sizeof kImage), 0);
    // None of these searches has a second image, so the second eye-position field stays zero.
    EXPECT_EQ(base::ReadLe32(&message[kEyes2Offset]), 0u);
  }
  std::vector<uint8_t> search = requests[0].Message();
  // The D field keeps 49 characters followed by a zero, so the 60-character identifier is cut.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&search[kDIdOffset])), long60.substr(0, 49));
  EXPECT_EQ(search[kOIdOffset], 0);
  // The eye positions are four little-endian 32-bit values. The fourth one is at offset 12.
  EXPECT_EQ(base::ReadLe32(&search[kEyesOffset + 12]), 4u);
  std::vector<uint8_t> variantA = requests[1].Message();
  EXPECT_EQ(variantA[0], kSearchVariantARequest);
  EXPECT_EQ(base::ReadLe32(&variantA[kEyesOffset]), 0u);  // no eye positions
  std::vector<uint8_t> variantB = requests[2].Message();
  EXPECT_STREQ(reinterpret_cast<const char*>(&variantB[kOIdOffset]), "OB");
  EXPECT_EQ(base::ReadLe32(&variantB[kEyesOffset]), 5u);
  EXPECT_EQ(node_.AcceptedConnections(), 1);
}

// The hit text is read from at most kHitTextCapacity - 1 characters: a run of commas (one
// separator) puts the second hit's score exactly at the end of what is read, then one past it.
TEST_F(SearchTest, HitTextIsCutToTheHitTextCapacity) {
  // This is the most the parser reads of the hit text. The loop tries exactly that length, then
  // one more.
  const size_t kLongest = static_cast<size_t>(kHitTextCapacity) - 1;
  const std::string first = "A1,B1,87";
  const std::string second = "A2,B2,75";
  for (size_t length : {kLongest, kLongest + 1}) {
    // The first and second records take 16 characters, and commas fill the rest. This puts the
    // second score's last digit on the last character read.
    std::string text = first + std::string(length - first.size() - second.size(), ',') + second;
    ASSERT_EQ(text.size(), length);
    node_.Push(FakeReply::SearchResult(2, text));
    NodeAnswer answer = protocol_.Execute(SearchRequest());
    ASSERT_TRUE(answer.success) << answer.text;
    ASSERT_EQ(answer.hitCount, 2);
    ASSERT_EQ(answer.hits.size(), 2u);
    EXPECT_STREQ(answer.hits[0].D_ID, "A1");
    EXPECT_EQ(answer.hits[0].score, 87);
    EXPECT_STREQ(answer.hits[1].D_ID, "A2");
    EXPECT_STREQ(answer.hits[1].O_ID, "B2");
    // The whole text, or all of it but the last character.
    EXPECT_EQ(answer.hits[1].score, length == kLongest ? 75 : 7) << length;
  }
}

// Identifiers in the hit text are cut to 49 characters, and the excess is skipped, not carried
// into the next field. The second hit still parses as A2.
TEST_F(SearchTest, SixtyCharacterIdentifierInTheHitTextIsCutTo49) {
  std::string d60(60, 'd');
  std::string o60(60, 'o');
  node_.Push(FakeReply::SearchResult(2, d60 + "," + o60 + ",91,A2,B2,75"));
  NodeAnswer answer = protocol_.Execute(MakeRequest(kSearchRequest, "D", {}, Bytes(kImage)));
  ASSERT_TRUE(answer.success) << answer.text;
  ASSERT_EQ(answer.hitCount, 2);
  ASSERT_EQ(answer.hits.size(), 2u);
  EXPECT_EQ(std::string(answer.hits[0].D_ID), d60.substr(0, 49));
  EXPECT_EQ(std::string(answer.hits[0].O_ID), o60.substr(0, 49));
  EXPECT_EQ(answer.hits[0].score, 91);
  EXPECT_STREQ(answer.hits[1].D_ID, "A2");
}

// The answer keeps the node's HitCount; the records that the text lacks stay zero.
TEST_F(SearchTest, HitsTheTextLacksAreZeroRecords) {
  // The text holds one full record and a second one without a score. The answer keeps HitCount 3,
  // and the second record stays empty instead of taking "A2".
  node_.Push(FakeReply::SearchResult(3, "A1,B1,87,A2,B2"));
  NodeAnswer answer = protocol_.Execute(SearchRequest());
  ASSERT_TRUE(answer.success) << answer.text;
  EXPECT_EQ(answer.hitCount, 3);
  ASSERT_EQ(answer.hits.size(), 3u);
  EXPECT_STREQ(answer.hits[0].D_ID, "A1");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_STREQ(answer.hits[i].D_ID, "") << i;
    EXPECT_STREQ(answer.hits[i].O_ID, "") << i;
    EXPECT_EQ(answer.hits[i].score, 0) << i;
  }
}

// A null list is sent like an empty one: a zero length and a single terminating zero, so the
// message is 142 + image + 4 + 1 bytes.
TEST_F(SearchTest, NullListIsSentEmpty) {
  node_.Push(FakeReply::SearchResult(0, ""));
  ASSERT_TRUE(protocol_.Execute(MakeListSearch("D", nullptr, Bytes(kImage))).success);
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  ASSERT_EQ(message.size(), 147u + sizeof kImage);
  EXPECT_EQ(base::ReadLe32(&message[142 + sizeof kImage]), 0u);
  EXPECT_EQ(message.back(), 0);
}

// Only SearchAgainstList traces, and "end" only on success.
TEST_F(SearchTest, TraceLines) {
  // Each trace line starts with this prefix and goes to stdout.
  const std::string prefix = "NodeProtocol::SearchAgainstList() ";
  // Three queued replies serve the first three Executes in order: a success, an error answer and a
  // success for the plain Search.
  node_.Push(FakeReply::SearchResult(0, ""));
  node_.Push(FakeReply::Error("busy"));
  node_.Push(FakeReply::SearchResult(0, ""));

  ::testing::internal::CaptureStdout();
  protocol_.Execute(AgainstListRequest());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            prefix + "start\n" + prefix + "receiving response\n" + prefix +
                "processing response\n" + prefix + "end\n");

  ::testing::internal::CaptureStdout();
  // The error answer stops the trace after "processing response", so no "end" line is written.
  protocol_.Execute(AgainstListRequest());
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      prefix + "start\n" + prefix + "receiving response\n" + prefix + "processing response\n");

  ::testing::internal::CaptureStdout();
  // The plain Search uses the third reply and prints nothing.
  protocol_.Execute(SearchRequest());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  ::testing::internal::CaptureStdout();
  // A zero-length image is refused after "start" and before anything is sent, so it uses no reply.
  protocol_.Execute(MakeListSearch("D", "L", Bytes(kImage, 0)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), prefix + "start\n");
}

// Delete and HowMany fail the same way the searches do, on a closed socket and on a one-byte 173
// answer, but they write no events.
TEST_F(SearchTest, OtherOperationsReportNothing) {
  node_.Push(FakeReply::Close());
  node_.Push(FakeReply::OneByte(173));
  ExpectFailure(protocol_.Execute(MakeRequest(kDeleteRequest, "A", "B")),
                "No response from Node Service.");
  ExpectFailure(protocol_.Execute(MakeRequest(kHowManyRequest)),
                "Invalid response from Node Service.");
  EXPECT_EQ(eventLog_.Read(), "");
}

}  // namespace
}  // namespace nodeproto
