/*
 * Checks the request bytes against hand-built expectations: the header's field offsets, its
 * 49-character identifier cut and zero fill, and RequestFrame's pieces joined in send order. The
 * frame tests cover an empty part, the uncounted terminating zero, image bytes that are pointed at
 * rather than copied, and the signed 32-bit length limit.
 */
#include "nodeproto/request_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/wire_order.h"

namespace nodeproto {
namespace {

std::vector<uint8_t> Header(const RequestHeaderFields& fields) {
  std::vector<uint8_t> header(kRequestHeaderSize, 0xEE);  // every byte must be written
  WriteRequestHeader(fields, header.data());
  return header;
}

TEST(RequestHeaderTest, PlacesEveryFieldAndZeroesTheRest) {
  RequestHeaderFields fields{.requestCode = kVerifyRequest,
                             .dId = "A1",
                             .oId = "B22",
                             .threshold = 0x01020304,
                             .option = kOptionByte,
                             .eyes = {1, 2, 3, 0x11223344},
                             .eyes2 = {5, 6, 7, 8}};
  std::vector<uint8_t> expected(kRequestHeaderSize, 0);
  expected[0] = 141;
  memcpy(&expected[1], "A1", 2);
  memcpy(&expected[51], "B22", 3);
  const uint8_t threshold[] = {4, 3, 2, 1};
  memcpy(&expected[101], threshold, 4);
  expected[105] = 1;
  const uint8_t eyes[] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0x44, 0x33, 0x22, 0x11};
  memcpy(&expected[106], eyes, 16);
  const uint8_t eyes2[] = {5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0};
  memcpy(&expected[122], eyes2, 16);
  EXPECT_EQ(Header(fields), expected);
}

TEST(RequestHeaderTest, IdentifiersAreCutTo49CharactersAndEndWithZero) {
  std::string long60(60, 'q');
  std::vector<uint8_t> header =
      Header({.requestCode = kDeleteRequest, .dId = long60.c_str(), .oId = long60.c_str()});
  // Each identifier keeps 49 characters and a zero in its 50th byte.
  for (size_t offset : {kDIdOffset, kOIdOffset}) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&header[offset]), 49),
              long60.substr(0, 49));
    EXPECT_EQ(header[offset + 49], 0);
  }
  // The oId field ends just before the threshold, so a zero here shows the 60-character text did
  // not spill over.
  EXPECT_EQ(header[kThresholdOffset], 0);
}

TEST(RequestHeaderTest, MissingIdentifiersLeaveZeroFields) {
  // With no identifiers, threshold or eyes set, only the code byte may be nonzero.
  std::vector<uint8_t> header = Header({.requestCode = kHowManyRequest});
  std::vector<uint8_t> expected(kRequestHeaderSize, 0);
  expected[0] = kHowManyRequest;
  EXPECT_EQ(header, expected);
}

// The bytes a frame sends, its pieces joined, and the message after the length prefix.
std::vector<uint8_t> Sent(const RequestFrame& frame) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < frame.count(); ++i) {
    const auto* at = static_cast<const uint8_t*>(frame.parts()[i].data);
    bytes.insert(bytes.end(), at, at + frame.parts()[i].length);
  }
  return bytes;
}

TEST(RequestMessageTest, ImageAndListBody) {
  const uint8_t image[] = {9, 8, 7};
  RequestFrame frame;
  ASSERT_TRUE(frame.Build({.requestCode = kSearchAgainstListRequest},
                          {{image, 3, false}, {"ab", 2, true}}));
  std::vector<uint8_t> wire = Sent(frame);
  // 147 is the 138-byte header, the two 4-byte lengths and the list's zero; 3 and 2 are the image
  // and list bytes.
  ASSERT_EQ(wire.size(), 4u + 147 + 3 + 2);
  // The prefix counts everything after itself: 152 of the 156 bytes.
  EXPECT_EQ(base::ReadBe32(wire.data()), 147u + 3 + 2);
  EXPECT_EQ(wire[4], kSearchAgainstListRequest);
  const uint8_t* body = wire.data() + 4 + kRequestHeaderSize;
  EXPECT_EQ(base::ReadLe32(body), 3u);
  EXPECT_EQ(memcmp(body + 4, image, 3), 0);
  // The list's length follows the image's 4-byte length and its 3 bytes, at body offset 7.
  EXPECT_EQ(base::ReadLe32(body + 7), 2u);
  EXPECT_EQ(memcmp(body + 11, "ab", 2), 0);
  // The zero after the list is sent but not counted in its length of 2.
  EXPECT_EQ(body[13], 0);
  // The image is sent from where it lies, not copied.
  bool pointsAtImage = false;
  for (int i = 0; i < frame.count(); ++i) pointsAtImage |= frame.parts()[i].data == image;
  EXPECT_TRUE(pointsAtImage);
}

TEST(RequestMessageTest, EmptyPartCarriesItsLengthOnly) {
  const uint8_t image[] = {1};
  RequestFrame frame;
  ASSERT_TRUE(
      frame.Build({.requestCode = kCompareRequest}, {{image, 1, false}, {nullptr, 0, false}}));
  std::vector<uint8_t> wire = Sent(frame);
  EXPECT_EQ(wire.size(), 4u + 146 + 1);
  // Offset 147 lies past the prefix, the header, the first length and the single image byte: it
  // holds the empty part's length, with no bytes after it.
  EXPECT_EQ(base::ReadLe32(wire.data() + 4 + 143), 0u);
}

TEST(RequestMessageTest, TooLongForTheLengthPrefixIsRefusedBeforeAnyCopy) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // The data pointers are never read: the length check comes first.
  EXPECT_EQ(RequestMessageLength({{nullptr, kMax - 141, false}}), -1);
  // One byte less gives exactly kMax, which is still accepted.
  EXPECT_EQ(RequestMessageLength({{nullptr, kMax - 142, false}}), kMax);
  // Each half fits alone, but together they come to kMax + 145.
  EXPECT_EQ(RequestMessageLength({{nullptr, kMax / 2, false}, {nullptr, kMax / 2, false}}), -1);
  EXPECT_EQ(RequestMessageLength({{nullptr, -1, false}}), -1);
  RequestFrame frame;
  EXPECT_FALSE(frame.Build({}, {{nullptr, kMax, false}}));
  // Build resets count_ before its check, so a refused frame lists no pieces.
  EXPECT_EQ(frame.count(), 0);
}

}  // namespace
}  // namespace nodeproto
