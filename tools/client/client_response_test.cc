/*
 * Tests the client's response decoder. Each test builds a response frame from a code byte, 100
 * reserved filler bytes and a body, then calls DecodeResponse with the request kind the frame
 * should answer. It then checks either the decoded fields or that the frame is refused with a
 * non-empty malformed text. NodeEntry and NodeStatusBody lay out node-status bytes as the decoder
 * is expected to read them: little-endian numbers in fixed-size entries, padded to one fixed body
 * length. Across the tests, every kind is checked for its accepted body shapes, its numeric limits
 * and which codes may answer it.
 */
#include "tools/client/client_response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace client {
namespace {

using Bytes = std::vector<uint8_t>;

// A response frame (without its length): code, 100 reserved bytes, body. The reserved bytes are
// not zero here, since a client must ignore them.
Bytes Frame(uint8_t code, const std::string& body) {
  // The first 101 bytes are the code byte plus the 100 reserved bytes, all preset to 0xEE, so the
  // body starts at offset 101; a 5-byte body gives a 106-byte frame.
  Bytes frame(101 + body.size(), 0xEE);
  frame[0] = code;
  std::copy(body.begin(), body.end(), frame.begin() + 101);
  return frame;
}

// The length passed is the frame's own, which does not include a length prefix in front of the
// frame.
DecodedResponse Decode(uint8_t kind, const Bytes& frame) {
  return DecodeResponse(kind, frame.data(), frame.size());
}

// Builds one 263-byte entry: a zero-padded 256-byte host field, a little-endian port at 256, a
// little-endian 32-bit record count at 258 and the online byte at 262. For example, port 5001
// (0x1389) is stored as the bytes 0x89 then 0x13.
std::string NodeEntry(const std::string& host, uint16_t port, int32_t records, uint8_t online) {
  std::string entry(263, '\0');
  // A host of up to 255 characters leaves at least the last field byte zero; a 256-character host
  // leaves no zero, which MalformedNodeStatus uses as its unterminated case.
  entry.replace(0, host.size(), host);
  entry[256] = static_cast<char>(port & 0xFF);
  entry[257] = static_cast<char>(port >> 8);
  // Shifting the count as unsigned gives -1 as four 0xFF bytes, which NodeStatus expects to read
  // back as -1.
  for (int i = 0; i < 4; ++i)
    entry[258 + i] = static_cast<char>(static_cast<uint32_t>(records) >> (8 * i));
  entry[262] = static_cast<char>(online);
  return entry;
}

// One count byte, then the entries, zero-padded to 33665 bytes = 1 + 128 × 263, exactly the room
// the 128-entry table in NodeStatusOfAnEmptyAndAFullTable fills.
std::string NodeStatusBody(const std::vector<std::string>& entries) {
  // The count is truncated to 8 bits, so callers stay within the counts the decoder accepts or
  // deliberately overwrite it, as tooMany does.
  std::string body(1, static_cast<char>(entries.size()));
  for (const std::string& entry : entries) body += entry;
  body.resize(33665, '\0');
  return body;
}

// An empty result means the length is accepted: 101 (code plus reserved bytes) is the least, the
// full node-status frame fits, and anything above kMaxResponseFrameLength, up to 0xFFFFFFFF, is
// refused.
TEST(ClientResponseTest, FrameLengthBounds) {
  EXPECT_FALSE(CheckResponseFrameLength(0).empty());
  EXPECT_FALSE(CheckResponseFrameLength(100).empty());
  EXPECT_TRUE(CheckResponseFrameLength(101).empty());
  EXPECT_TRUE(CheckResponseFrameLength(101 + 33665).empty());
  EXPECT_TRUE(CheckResponseFrameLength(kMaxResponseFrameLength).empty());
  EXPECT_FALSE(CheckResponseFrameLength(kMaxResponseFrameLength + 1).empty());
  EXPECT_FALSE(CheckResponseFrameLength(0xFFFFFFFF).empty());
}

TEST(ClientResponseTest, BodilessAnswers) {
  for (uint8_t kind : {frontend::kEnroll, frontend::kEnrollWithEyes}) {
    DecodedResponse response = Decode(kind, Frame(170, ""));
    EXPECT_TRUE(response.ok) << response.malformed;
    EXPECT_EQ(response.code, 170);
  }
  // Delete is answered by code 172 with an empty body; even one body byte makes the frame
  // malformed.
  EXPECT_TRUE(Decode(frontend::kDelete, Frame(172, "")).ok);
  EXPECT_FALSE(Decode(frontend::kDelete, Frame(172, "x")).ok);
}

TEST(ClientResponseTest, VerifyResults) {
  // Verify's body is exactly 5 bytes: a match byte, then a little-endian int32 score, so 0x57 0 0
  // 0 gives 87.
  DecodedResponse match = Decode(frontend::kVerify, Frame(171, std::string("\x01\x57\0\0\0", 5)));
  ASSERT_TRUE(match.ok) << match.malformed;
  EXPECT_TRUE(match.match);
  EXPECT_EQ(match.score, 87);

  DecodedResponse negative =
      Decode(frontend::kVerifyWithEyes, Frame(171, std::string("\0\xFF\xFF\xFF\xFF", 5)));
  ASSERT_TRUE(negative.ok) << negative.malformed;
  EXPECT_FALSE(negative.match);
  EXPECT_EQ(negative.score, -1);

  // A match byte of 2 is refused, as are 4- and 6-byte bodies, so only 0 or 1 and exactly 5 bytes
  // pass.
  EXPECT_FALSE(Decode(frontend::kVerify, Frame(171, std::string("\x02\x57\0\0\0", 5))).ok);
  EXPECT_FALSE(Decode(frontend::kVerify, Frame(171, std::string("\x01\x57\0\0", 4))).ok);
  EXPECT_FALSE(Decode(frontend::kVerify, Frame(171, std::string("\x01\x57\0\0\0\0", 6))).ok);
}

TEST(ClientResponseTest, CompareResults) {
  for (uint8_t kind : {frontend::kCompare, frontend::kCompareWithEyes}) {
    // Compare's body is just the 4-byte little-endian score, with no match byte.
    DecodedResponse response = Decode(kind, Frame(175, std::string("\x57\0\0\0", 4)));
    ASSERT_TRUE(response.ok) << response.malformed;
    EXPECT_EQ(response.score, 87);
  }
  // Built from a C string, this body is the four 0xFF bytes; bodies holding zero bytes need the
  // explicit-length std::string form instead.
  EXPECT_EQ(Decode(frontend::kCompare, Frame(175, "\xFF\xFF\xFF\xFF")).score, -1);
  // A 1-byte body and a 5-byte body are both refused, so the score must be exactly 4 bytes.
  EXPECT_FALSE(Decode(frontend::kCompare, Frame(175, "\x57")).ok);
  EXPECT_FALSE(Decode(frontend::kCompare, Frame(175, std::string("\x57\0\0\0\0", 5))).ok);
}

TEST(ClientResponseTest, TwoHits) {
  // The literal is split after the count byte so that the following 'A' is not read as a further
  // hex digit of the escape. Each hit is dId, oId and score, each ended by a comma.
  DecodedResponse response = Decode(frontend::kSearch, Frame(173,
                                                             "\x02"
                                                             "A1,B1,87,A2,B2,75,"));
  ASSERT_TRUE(response.ok) << response.malformed;
  ASSERT_EQ(response.hits.size(), 2u);
  EXPECT_EQ(response.hits[0].dId, "A1");
  EXPECT_EQ(response.hits[0].oId, "B1");
  EXPECT_EQ(response.hits[0].score, 87);
  EXPECT_EQ(response.hits[1].dId, "A2");
  EXPECT_EQ(response.hits[1].oId, "B2");
  EXPECT_EQ(response.hits[1].score, 75);
}

TEST(ClientResponseTest, NoHitsIsTheSingleByteZero) {
  // Zero hits is one zero byte; an empty body is refused in MalformedSearchResults.
  DecodedResponse response = Decode(frontend::kSearch, Frame(173, std::string(1, '\0')));
  ASSERT_TRUE(response.ok) << response.malformed;
  EXPECT_TRUE(response.hits.empty());
}

TEST(ClientResponseTest, SearchResultsAnswerEverySearchKind) {
  for (uint8_t kind : {frontend::kSearch, frontend::kSearchWithEyes, frontend::kSearchVariantA,
                       frontend::kSearchVariantB, frontend::kSearchVariantBWithEyes,
                       frontend::kSearchAgainstList, frontend::kSearchAgainstListWithEyes}) {
    // Code 173 must answer all seven search kinds, and a negative score is accepted.
    EXPECT_TRUE(Decode(kind, Frame(173, "\x01X,Y,-3,")).ok) << static_cast<int>(kind);
  }
}

TEST(ClientResponseTest, HitsWithEmptyIdentifiersAndLimitScores) {
  // A hit that a node counted but did not deliver arrives as a zero record.
  DecodedResponse response =
      Decode(frontend::kSearch,
             Frame(173, "\x03,,0," + std::string(49, 'd') + ",o,2147483647,a,b,-2147483648,"));
  // The first hit is all empty fields with score 0, 49 characters is accepted as a dId (50 is
  // refused below), and the scores reach both int32 limits.
  ASSERT_TRUE(response.ok) << response.malformed;
  ASSERT_EQ(response.hits.size(), 3u);
  EXPECT_EQ(response.hits[0].dId, "");
  EXPECT_EQ(response.hits[0].oId, "");
  EXPECT_EQ(response.hits[0].score, 0);
  EXPECT_EQ(response.hits[1].dId, std::string(49, 'd'));
  EXPECT_EQ(response.hits[1].score, INT32_MAX);
  EXPECT_EQ(response.hits[2].score, INT32_MIN);
}

TEST(ClientResponseTest, AllOf255Hits) {
  std::string body(1, '\xFF');
  // 255 is the largest count a single byte holds; each hit's dId differs so the last one can be
  // checked.
  for (int i = 0; i < 255; ++i) body += "D" + std::to_string(i) + ",O,1,";
  DecodedResponse response = Decode(frontend::kSearch, Frame(173, body));
  ASSERT_TRUE(response.ok) << response.malformed;
  EXPECT_EQ(response.hits.size(), 255u);
  EXPECT_EQ(response.hits[254].dId, "D254");
}

TEST(ClientResponseTest, MalformedSearchResults) {
  const char* bodies[] = {
      "",      // no count
      "\x01",  // count without hits
      "\x02"
      "A1,B1,87,",  // fewer hits than counted
      "\x01"
      "A1,B1,87,A2,B2,75,",  // more hits than counted
      "\x01"
      "A1,B1,87",  // no comma after the score
      "\x01"
      "A1,B1,,",  // empty score
      "\x01"
      "A1,B1,8x,",  // not a number
      "\x01"
      "A1,B1, 87,",  // blank in the score
      "\x01"
      "A1,B1,2147483648,",  // beyond 32 bits
      "\x01"
      "A1,B1,-2147483649,",  // beyond 32 bits
      "\x01"
      "A1,B1,99999999999,",  // eleven digits
  };
  // These bodies are C strings and end at their first zero; bodies that must contain a zero are
  // checked separately below.
  for (const char* body : bodies) {
    DecodedResponse response = Decode(frontend::kSearch, Frame(173, body));
    EXPECT_FALSE(response.ok) << "body: " << body;
    EXPECT_FALSE(response.malformed.empty());
  }
  // A 50-character dId is refused, one more than the 49 accepted in
  // HitsWithEmptyIdentifiersAndLimitScores.
  std::string longId = "\x01" + std::string(50, 'd') + ",O,1,";
  EXPECT_FALSE(Decode(frontend::kSearch, Frame(173, longId)).ok);
  // The explicit length of 9 keeps the zero inside "A\0B", so the dId really contains a zero byte.
  std::string zeroInId = std::string(
      "\x01"
      "A\0B,O,1,",
      9);
  EXPECT_FALSE(Decode(frontend::kSearch, Frame(173, zeroInId)).ok);
  // A zero count followed by any further byte is refused, so "no hits" must be that single byte.
  EXPECT_FALSE(Decode(frontend::kSearch, Frame(173, std::string("\0x", 2))).ok);
}

TEST(ClientResponseTest, RecordCounts) {
  // HowMany's body is decimal text with an optional leading minus: no plus sign, no blanks, no
  // other characters. -1 and 4294967295 pass, while a 19-digit value is refused.
  struct Case {
    const char* body;
    bool ok;
    int64_t count;
  } cases[] = {
      {"1234", true, 1234},
      {"0", true, 0},
      {"-1", true, -1},
      {"4294967295", true, 4294967295LL},
      {"", false, 0},
      {"12a", false, 0},
      {" 12", false, 0},
      {"12 ", false, 0},
      {"-", false, 0},
      {"+5", false, 0},
      {"1234567890123456789", false, 0},
  };
  for (const Case& c : cases) {
    DecodedResponse response = Decode(frontend::kHowMany, Frame(174, c.body));
    EXPECT_EQ(response.ok, c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(response.count, c.count) << c.body;
    }
  }
  // A trailing zero byte is refused, so the count text is not zero-terminated.
  EXPECT_FALSE(Decode(frontend::kHowMany, Frame(174, std::string("1234\0", 5))).ok);
}

TEST(ClientResponseTest, NodeStatus) {
  // 255 characters is the longest host that still leaves a terminating zero in the 256-byte field.
  std::string longHost(255, 'h');
  Bytes frame = Frame(185, NodeStatusBody({NodeEntry("10.0.0.7", 5001, 1234, 1),
                                           NodeEntry(longHost, 65535, -1, 0)}));
  // The node-status body has its fixed size whatever the entry count.
  ASSERT_EQ(frame.size(), 101u + 33665);
  DecodedResponse response = Decode(frontend::kNodeStatus, frame);
  ASSERT_TRUE(response.ok) << response.malformed;
  ASSERT_EQ(response.nodes.size(), 2u);
  EXPECT_EQ(response.nodes[0].host, "10.0.0.7");
  EXPECT_EQ(response.nodes[0].port, 5001);
  EXPECT_EQ(response.nodes[0].recordCount, 1234);
  EXPECT_TRUE(response.nodes[0].online);
  EXPECT_EQ(response.nodes[1].host, longHost);
  EXPECT_EQ(response.nodes[1].port, 65535);
  EXPECT_EQ(response.nodes[1].recordCount, -1);
  EXPECT_FALSE(response.nodes[1].online);
}

TEST(ClientResponseTest, NodeStatusOfAnEmptyAndAFullTable) {
  DecodedResponse empty = Decode(frontend::kNodeStatus, Frame(185, NodeStatusBody({})));
  ASSERT_TRUE(empty.ok) << empty.malformed;
  EXPECT_TRUE(empty.nodes.empty());

  // 128 entries fill the fixed body exactly.
  std::vector<std::string> entries(128, NodeEntry("n", 1, 2, 1));
  DecodedResponse full = Decode(frontend::kNodeStatus, Frame(185, NodeStatusBody(entries)));
  ASSERT_TRUE(full.ok) << full.malformed;
  EXPECT_EQ(full.nodes.size(), 128u);
}

TEST(ClientResponseTest, MalformedNodeStatus) {
  std::string good = NodeStatusBody({NodeEntry("a", 1, 1, 1)});
  // Each case breaks one rule: a body one byte short or one byte long, a count of 129 (above 128),
  // a host with no terminating zero, or an online byte of 2.
  std::string shortBody = good.substr(0, 33664);
  std::string longBody = good + '\0';
  std::string tooMany = good;
  tooMany[0] = static_cast<char>(129);
  std::string unterminated = NodeStatusBody({NodeEntry(std::string(256, 'h'), 1, 1, 1)});
  std::string badFlag = NodeStatusBody({NodeEntry("a", 1, 1, 2)});
  for (const std::string& body : {shortBody, longBody, tooMany, unterminated, badFlag}) {
    EXPECT_FALSE(Decode(frontend::kNodeStatus, Frame(185, body)).ok) << body.size();
  }
}

TEST(ClientResponseTest, ErrorTextForm) {
  // Code 255 carries error text; a body of up to 255 bytes is taken whole as the text, and the
  // empty text is also accepted.
  DecodedResponse response = Decode(frontend::kDelete, Frame(255, "No Matching Nodes Available"));
  ASSERT_TRUE(response.ok) << response.malformed;
  EXPECT_EQ(response.code, 255);
  EXPECT_EQ(response.errorText, "No Matching Nodes Available");

  std::string longest(255, 'e');
  EXPECT_EQ(Decode(frontend::kSearch, Frame(255, longest)).errorText, longest);
  DecodedResponse empty = Decode(frontend::kHowMany, Frame(255, ""));
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.errorText, "");
}

TEST(ClientResponseTest, ErrorFieldFormIsReadUpToItsFirstZero) {
  std::string field = "Compare failed on node";
  // A 256-byte body is read as a zero-padded field up to its first zero, and a 257-byte body is
  // refused.
  field.resize(256, '\0');
  DecodedResponse response = Decode(frontend::kCompare, Frame(255, field));
  ASSERT_TRUE(response.ok) << response.malformed;
  EXPECT_EQ(response.errorText, "Compare failed on node");

  EXPECT_FALSE(Decode(frontend::kCompare, Frame(255, std::string(257, 'e'))).ok);
}

TEST(ClientResponseTest, ErrorAnswersEveryKind) {
  // Every kind from 120 to 135 takes code 255 as an answer; kind 119 is refused in
  // CodeThatDoesNotAnswerTheKindIsRefused.
  for (int kind = 120; kind <= 135; ++kind) {
    DecodedResponse response = Decode(static_cast<uint8_t>(kind), Frame(255, "x"));
    EXPECT_TRUE(response.ok) << kind;
    EXPECT_EQ(response.errorText, "x");
  }
}

TEST(ClientResponseTest, CodeThatDoesNotAnswerTheKindIsRefused) {
  struct Case {
    uint8_t kind;
    uint8_t code;
  } cases[] = {{frontend::kEnroll, 172},  {frontend::kVerify, 175},
               {frontend::kHowMany, 185}, {frontend::kNodeStatus, 174},
               {frontend::kCompare, 171}, {frontend::kSearch, 170},
               {frontend::kDelete, 0},    {119, 170}};
  for (const Case& c : cases) {
    DecodedResponse response = Decode(c.kind, Frame(c.code, ""));
    EXPECT_FALSE(response.ok) << static_cast<int>(c.kind) << " " << static_cast<int>(c.code);
    EXPECT_NE(response.malformed.find("does not answer"), std::string::npos);
  }
}

TEST(ClientResponseTest, FrameShorterThanItsHeadIsRefused) {
  // 100 bytes is one short of the code and reserved bytes, and a length of 0 must be refused
  // without reading the buffer.
  Bytes frame(100, 0);
  frame[0] = 170;
  EXPECT_FALSE(DecodeResponse(frontend::kEnroll, frame.data(), frame.size()).ok);
  EXPECT_FALSE(DecodeResponse(frontend::kEnroll, frame.data(), 0).ok);
}

}  // namespace
}  // namespace client
