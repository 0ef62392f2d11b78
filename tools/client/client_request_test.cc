/*
 * Checks EncodeRequest byte for byte against fixed offsets. The 101-byte head holds the kind at 0
 * and the 50-byte D_ID and O_ID fields at 1 and 51; after it come, for each kind, the eyes, image
 * lengths, images and filter list. The tests also cover the refusals, the body size limit and the
 * set of known kinds. Most of them encode a Sample request and inspect the body that BodyOf
 * returns once it has checked the length prefix. Offsets are written as sums such as 105 + l1, so
 * that each shows the fields in front of it.
 */
#include "tools/client/client_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace client {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The last byte is cast before shifting: a byte of 0x80 or more shifted 24 places as a promoted
// int would not fit in it.
uint32_t LittleEndianAt(const Bytes& body, size_t offset) {
  return body.at(offset) | body.at(offset + 1) << 8 | body.at(offset + 2) << 16 |
         static_cast<uint32_t>(body.at(offset + 3)) << 24;
}

std::string TextAt(const Bytes& body, size_t offset, size_t length) {
  return std::string(body.begin() + offset, body.begin() + offset + length);
}

// The body of an encoded frame, after checking that the prefix counts it in network byte order.
Bytes BodyOf(const ClientRequest& request) {
  EncodedRequest encoded = EncodeRequest(request);
  EXPECT_TRUE(encoded.ok) << encoded.error;
  // Returning an empty body makes the caller's size assertion fail instead of indexing into bytes
  // that are not there.
  if (!encoded.ok) return {};
  const Bytes& frame = encoded.frame;
  // The prefix is read high byte first and must count exactly the bytes that follow it.
  uint32_t prefix = frame[0] << 24 | frame[1] << 16 | frame[2] << 8 | frame[3];
  EXPECT_EQ(prefix, frame.size() - 4);
  return Bytes(frame.begin() + 4, frame.end());
}

void ExpectIdentifierField(const Bytes& body, size_t offset, const std::string& text) {
  EXPECT_EQ(TextAt(body, offset, text.size()), text);
  // Every byte after the text, up to the end of the 50-byte field, must be zero padding.
  for (size_t i = offset + text.size(); i < offset + 50; ++i) {
    EXPECT_EQ(body[i], 0) << "offset " << i;
  }
}

void ExpectEyes(const Bytes& body, size_t offset, const frontend::EyePositions& eyes) {
  EXPECT_EQ(LittleEndianAt(body, offset), eyes.e1);
  EXPECT_EQ(LittleEndianAt(body, offset + 4), eyes.e2);
  EXPECT_EQ(LittleEndianAt(body, offset + 8), eyes.e3);
  EXPECT_EQ(LittleEndianAt(body, offset + 12), eyes.e4);
}

ClientRequest Sample(uint8_t kind) {
  ClientRequest request;
  request.kind = kind;
  request.dId = "D-17";
  request.oId = "O-42";
  // 0x01020304 has four different bytes, so a wrong byte order shows. The two images have
  // different lengths, 9 and 6, so swapped lengths would show too.
  request.eyes1 = {11, 22, 0xFFFFFFFF, 0x01020304};
  request.eyes2 = {5, 6, 7, 8};
  request.image1 = ToBytes("IMAGE-ONE");  // 9 bytes
  request.image2 = ToBytes("SECOND");     // 6 bytes
  request.filterList = "O1;O2;O3";
  return request;
}

TEST(ClientRequestTest, HeadOnlyKindsAreTheHeadAlone) {
  for (uint8_t kind : {frontend::kDelete, frontend::kHowMany, frontend::kNodeStatus}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Bytes body = BodyOf(Sample(kind));
    // Head-only kinds carry just the kind byte and two 50-byte identifier fields: 1 + 50 + 50 =
    // 101.
    ASSERT_EQ(body.size(), 101u);
    EXPECT_EQ(body[0], kind);
    ExpectIdentifierField(body, 1, "D-17");
    ExpectIdentifierField(body, 51, "O-42");
  }
}

TEST(ClientRequestTest, HowManyFrameIsExact) {
  ClientRequest request;
  request.kind = frontend::kHowMany;
  EncodedRequest encoded = EncodeRequest(request);
  ASSERT_TRUE(encoded.ok);
  // A default request has empty identifiers. Its frame is the prefix 0, 0, 0, 101, then the kind
  // byte, then 100 zero bytes, 105 in all; 124 is the byte the encoder must write for kHowMany.
  Bytes expected(105, 0);
  expected[3] = 101;
  expected[4] = 124;
  EXPECT_EQ(encoded.frame, expected);
}

TEST(ClientRequestTest, OneImageKindsPutTheLengthAt101AndTheImageAt105) {
  for (uint8_t kind : {frontend::kEnroll, frontend::kVerify, frontend::kSearch,
                       frontend::kSearchVariantA, frontend::kSearchVariantB}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Bytes body = BodyOf(Sample(kind));
    // The 101-byte head, a 4-byte image length and the 9 image bytes.
    ASSERT_EQ(body.size(), 105u + 9);
    EXPECT_EQ(body[0], kind);
    ExpectIdentifierField(body, 1, "D-17");
    ExpectIdentifierField(body, 51, "O-42");
    EXPECT_EQ(LittleEndianAt(body, 101), 9u);
    EXPECT_EQ(TextAt(body, 105, 9), "IMAGE-ONE");
  }
}

TEST(ClientRequestTest, EyeKindsPutTheEyesAt101AndTheImageAt121) {
  for (uint8_t kind : {frontend::kEnrollWithEyes, frontend::kSearchWithEyes,
                       frontend::kVerifyWithEyes, frontend::kSearchVariantBWithEyes}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Bytes body = BodyOf(Sample(kind));
    // The image starts at 121: 101 for the head, 16 bytes of eyes and a 4-byte length.
    ASSERT_EQ(body.size(), 121u + 9);
    EXPECT_EQ(body[0], kind);
    ExpectEyes(body, 101, {11, 22, 0xFFFFFFFF, 0x01020304});
    EXPECT_EQ(LittleEndianAt(body, 117), 9u);
    EXPECT_EQ(TextAt(body, 121, 9), "IMAGE-ONE");
  }
}

TEST(ClientRequestTest, EyePositionsAreLittleEndianByteForByte) {
  Bytes body = BodyOf(Sample(frontend::kEnrollWithEyes));
  Bytes eyesAndLength(body.begin() + 101, body.begin() + 121);
  // The four eye positions, each with its low byte first, then the image length 9 in the same
  // order.
  Bytes expected = {11, 0, 0, 0, 22, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1, 9, 0, 0, 0};
  EXPECT_EQ(eyesAndLength, expected);
}

TEST(ClientRequestTest, CompareBehindTheFirstImage) {
  Bytes body = BodyOf(Sample(frontend::kCompare));
  const size_t l1 = 9;
  // 101 + 4 + 9 + 4 + 6: the second image's length follows the first image directly.
  ASSERT_EQ(body.size(), 109 + l1 + 6);
  EXPECT_EQ(body[0], frontend::kCompare);
  EXPECT_EQ(LittleEndianAt(body, 101), l1);
  EXPECT_EQ(TextAt(body, 105, l1), "IMAGE-ONE");
  EXPECT_EQ(LittleEndianAt(body, 105 + l1), 6u);
  EXPECT_EQ(TextAt(body, 109 + l1, 6), "SECOND");
}

TEST(ClientRequestTest, CompareWithEyesBehindTheFirstImage) {
  Bytes body = BodyOf(Sample(frontend::kCompareWithEyes));
  const size_t l1 = 9;
  // Each image takes 16 eye bytes and a 4-byte length, so 101 + 2 × 20 = 141, plus both images.
  ASSERT_EQ(body.size(), 141 + l1 + 6);
  EXPECT_EQ(body[0], frontend::kCompareWithEyes);
  ExpectEyes(body, 101, {11, 22, 0xFFFFFFFF, 0x01020304});
  EXPECT_EQ(LittleEndianAt(body, 117), l1);
  EXPECT_EQ(TextAt(body, 121, l1), "IMAGE-ONE");
  ExpectEyes(body, 121 + l1, {5, 6, 7, 8});
  EXPECT_EQ(LittleEndianAt(body, 137 + l1), 6u);
  EXPECT_EQ(TextAt(body, 141 + l1, 6), "SECOND");
}

TEST(ClientRequestTest, SearchAgainstListSkipsFourZeroBytesAndEndsTheListWithAZero) {
  const size_t l = 9;
  Bytes body = BodyOf(Sample(frontend::kSearchAgainstList));
  // 101 + 4 + 9 for the image, then the 4 skipped bytes, the 8 list bytes and the terminating
  // zero.
  ASSERT_EQ(body.size(), 109 + l + 8 + 1);
  EXPECT_EQ(LittleEndianAt(body, 101), l);
  EXPECT_EQ(TextAt(body, 105, l), "IMAGE-ONE");
  // Reads the four skipped bytes, which the encoder fills with zeros.
  EXPECT_EQ(LittleEndianAt(body, 105 + l), 0u);
  EXPECT_EQ(TextAt(body, 109 + l, 8), "O1;O2;O3");
  EXPECT_EQ(body.back(), 0);

  body = BodyOf(Sample(frontend::kSearchAgainstListWithEyes));
  ASSERT_EQ(body.size(), 125 + l + 8 + 1);
  ExpectEyes(body, 101, {11, 22, 0xFFFFFFFF, 0x01020304});
  EXPECT_EQ(LittleEndianAt(body, 117), l);
  EXPECT_EQ(TextAt(body, 121, l), "IMAGE-ONE");
  EXPECT_EQ(LittleEndianAt(body, 121 + l), 0u);
  EXPECT_EQ(TextAt(body, 125 + l, 8), "O1;O2;O3");
  EXPECT_EQ(body.back(), 0);
}

TEST(ClientRequestTest, EmptyFilterListIsTheTerminatingZeroAlone) {
  ClientRequest request = Sample(frontend::kSearchAgainstList);
  request.filterList.clear();
  Bytes body = BodyOf(request);
  // With an empty list, only the four skipped bytes and the terminating zero follow the image: 101
  // + 4 + 9 + 4 + 1.
  ASSERT_EQ(body.size(), 109u + 9 + 1);
  EXPECT_EQ(body.back(), 0);
}

TEST(ClientRequestTest, IdentifierOf49CharactersFillsTheFieldUpToItsZero) {
  ClientRequest request = Sample(frontend::kDelete);
  // 49 characters, the longest identifier accepted, still leave the last byte of the 50-byte field
  // as zero.
  request.dId = std::string(49, 'd');
  request.oId = std::string(49, 'o');
  Bytes body = BodyOf(request);
  ExpectIdentifierField(body, 1, request.dId);
  ExpectIdentifierField(body, 51, request.oId);
}

TEST(ClientRequestTest, RefusedRequests) {
  struct Case {
    const char* name;
    void (*change)(ClientRequest&);
  } cases[] = {
      {"kind 119", [](ClientRequest& r) { r.kind = 119; }},
      {"kind 136", [](ClientRequest& r) { r.kind = 136; }},
      {"D_ID of 50", [](ClientRequest& r) { r.dId = std::string(50, 'x'); }},
      {"O_ID of 50", [](ClientRequest& r) { r.oId = std::string(50, 'x'); }},
      {"D_ID with a zero", [](ClientRequest& r) { r.dId = std::string("a\0b", 3); }},
      {"list with a zero", [](ClientRequest& r) { r.filterList = std::string("a\0b", 3); }},
  };
  // Each case starts from a SearchAgainstList request, so the filter list is checked as well.
  // Codes 119 and 136 lie just outside the known range of 120 to 135.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest request = Sample(frontend::kSearchAgainstList);
    c.change(request);
    EncodedRequest encoded = EncodeRequest(request);
    EXPECT_FALSE(encoded.ok);
    EXPECT_FALSE(encoded.error.empty());
    // A refused request must carry no partial frame.
    EXPECT_TRUE(encoded.frame.empty());
  }
}

TEST(ClientRequestTest, BodyUpToTheServiceLimitIsSentAndOneByteMoreIsRefused) {
  ClientRequest request;
  request.kind = frontend::kEnroll;
  // The 101-byte head, the 4-byte length and this image add up to kMaxRequestBody + 1, one byte
  // over the limit.
  request.image1.assign(frontend::kMaxRequestBody - 105 + 1, 0x5A);
  EncodedRequest tooLarge = EncodeRequest(request);
  EXPECT_FALSE(tooLarge.ok);
  // The message must give the computed length, which is one more than 104857600.
  EXPECT_NE(tooLarge.error.find("104857601"), std::string::npos) << tooLarge.error;

  // Removing one byte brings the body to exactly the limit, which is accepted.
  request.image1.pop_back();
  EncodedRequest atLimit = EncodeRequest(request);
  ASSERT_TRUE(atLimit.ok);
  EXPECT_EQ(atLimit.frame.size(), 4u + frontend::kMaxRequestBody);
  EXPECT_EQ(atLimit.frame[0], 0x06);  // 0x06400000
  EXPECT_EQ(atLimit.frame[1], 0x40);
}

TEST(ClientRequestTest, ShapesOfAllKinds) {
  // Tries every byte value: only the 16 codes from 120 to 135 must have a row in the kind table.
  for (int kind = 0; kind < 256; ++kind) {
    bool inRange = kind >= 120 && kind <= 135;
    EXPECT_EQ(ShapeOf(static_cast<uint8_t>(kind)).known, inRange) << kind;
  }
}

}  // namespace
}  // namespace client
