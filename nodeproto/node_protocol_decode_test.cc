// DecodeResponse: a response in memory decoded by its request code's row, with what becomes of
// the connection and the event it calls for. The same answers over a connection are in
// node_protocol_test.cc and node_protocol_search_test.cc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/wire_order.h"
#include "nodeproto/node_protocol.h"

namespace nodeproto {
namespace {

// A message of the code, `size` bytes long, with `body` at the body offset.
std::vector<uint8_t> Message(uint8_t code, size_t size, const std::string& body = {}) {
  // The vector starts at least long enough to hold the body at offset 138, so the copy never
  // writes past its end. The resize then cuts it to `size`. For example, Message(kErrorResult,
  // 137) ends one byte short of the 138 that a 255 answer needs.
  std::vector<uint8_t> message(std::max(size, kResponseBodyOffset + body.size()), 0);
  message[0] = code;
  std::copy(body.begin(), body.end(), message.begin() + kResponseBodyOffset);
  message.resize(size);
  message.push_back(0);  // as ReadResponse leaves it: zero-terminated
  return message;
}

// A 173 answer whose hit count is at 138 and whose hit text begins at kHitTextOffset (142).
std::vector<uint8_t> Hits(int32_t hitCount, const std::string& text) {
  std::vector<uint8_t> message = Message(kSearchResult, kHitTextOffset);
  base::WriteLe32(message.data() + kResponseBodyOffset, static_cast<uint32_t>(hitCount));
  // Drops the zero that Message appended, so the text starts right at byte 142 and is followed by
  // a fresh terminating zero.
  message.pop_back();
  message.insert(message.end(), text.begin(), text.end());
  message.push_back(0);
  return message;
}

// Each case names the request code, the response and the expected answer, connection and event. An
// event is expected only where the row reports it. For example, a wrong code after Verify closes
// the connection silently, while the same code after Search also logs the text.
TEST(NodeProtocolDecodeTest, AnswersConnectionAndEventByCode) {
  const std::string invalid = "Invalid response from Node Service.";
  const std::string outOfRange = "Invalid response from Node Service.  HitCount out of range.";
  struct Case {
    const char* name;
    uint8_t requestCode;
    int32_t read;  // 0 or below: what ReadResponse returned; else the message's own size
    std::vector<uint8_t> message;
    bool success;
    bool keep;
    std::string text;
    std::string event;
  } cases[] = {
      {"delete", kDeleteRequest, 1, Message(kDeleted, 1), true, true, "", ""},
      {"node's error text", kVerifyRequest, 1, Message(kErrorResult, 151, "No such D_ID"), false,
       true, "No such D_ID", ""},
      {"error text too short", kVerifyRequest, 1, Message(kErrorResult, 137), false, false, invalid,
       ""},
      {"unexpected code, verify", kVerifyRequest, 1, Message(kDeleted, 200), false, false, invalid,
       ""},
      {"unexpected code, search", kSearchRequest, 1, Message(kDeleted, 200), false, false, invalid,
       invalid},
      {"search hit count 300", kSearchRequest, 1, Hits(300, ""), false, false, outOfRange,
       "Invalid response from Node Service.  HitCount out-of-range: 300.  Response Msg Len: 142"},
      {"variant A hit count -1", kSearchVariantARequest, 1, Hits(-1, ""), false, false, outOfRange,
       outOfRange},
      {"no response to a search",
       kSearchRequest,
       0,
       {},
       false,
       false,
       "No response from Node Service.",
       "No response from Node Service."},
      {"no response to a delete",
       kDeleteRequest,
       0,
       {},
       false,
       false,
       "No response from Node Service.",
       ""},
      {"cut short", kSearchVariantBRequest, kResponseCutShort, {}, false, false, invalid, invalid},
      {"too long",
       kHowManyRequest,
       kResponseTooLong,
       {},
       false,
       false,
       "Invalid response from Node Service.  Response length out of range.",
       ""},
      {"unknown request code", 99, 1, Message(kDeleted, 1), false, true, "Invalid operation code.",
       ""},
  };
  for (const Case& c : cases) {
    // A positive c.read only marks that a message is present. The length passed is the message's
    // size less its terminating zero; for Hits(300, "") that is 142, the number the event text
    // shows. Zero and the negative markers pass unchanged.
    int32_t read = c.read > 0 ? static_cast<int32_t>(c.message.size() - 1) : c.read;
    DecodedResponse decoded =
        DecodeResponse(c.requestCode, read, c.message.empty() ? nullptr : c.message.data());
    EXPECT_EQ(decoded.answer.success, c.success) << c.name;
    EXPECT_EQ(decoded.keepConnection, c.keep) << c.name;
    EXPECT_EQ(decoded.answer.text, c.text) << c.name;
    EXPECT_EQ(decoded.event, c.event) << c.name;
  }
}

// Two hits in the text must come back as two entries, the second with its own identifier and
// score.
TEST(NodeProtocolDecodeTest, SearchHitsAndScoresFromMemory) {
  std::vector<uint8_t> hits = Hits(2, "D1,O1,900,D2,O2,750,");
  DecodedResponse search =
      DecodeResponse(kSearchRequest, static_cast<int32_t>(hits.size() - 1), hits.data());
  ASSERT_TRUE(search.answer.success) << search.answer.text;
  ASSERT_EQ(search.answer.hits.size(), 2u);
  EXPECT_STREQ(search.answer.hits[1].D_ID, "D2");
  EXPECT_EQ(search.answer.hits[1].score, 750);

  // 143 bytes is exactly kMinVerifyResponse. The match byte at 138 and the little-endian score at
  // 139..142 fill it to the end.
  std::vector<uint8_t> verify = Message(kVerified, kMinVerifyResponse);
  verify[kResponseBodyOffset] = 1;
  base::WriteLe32(verify.data() + kVerifyScoreOffset, 812);
  DecodedResponse verified =
      DecodeResponse(kVerifyRequest, static_cast<int32_t>(verify.size() - 1), verify.data());
  ASSERT_TRUE(verified.answer.success);
  EXPECT_EQ(verified.answer.flag, 1);
  EXPECT_EQ(verified.answer.score, 812u);
  // A successful Verify leaves the connection open for the next request.
  EXPECT_TRUE(verified.keepConnection);
}

}  // namespace
}  // namespace nodeproto
