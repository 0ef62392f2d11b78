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
  for (size_t offset : {kDIdOffset, kOIdOffset}) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&header[offset]), 49),
              long60.substr(0, 49));
    EXPECT_EQ(header[offset + 49], 0);
  }
  EXPECT_EQ(header[kThresholdOffset], 0);
}

TEST(RequestHeaderTest, MissingIdentifiersLeaveZeroFields) {
  std::vector<uint8_t> header = Header({.requestCode = kHowManyRequest});
  std::vector<uint8_t> expected(kRequestHeaderSize, 0);
  expected[0] = kHowManyRequest;
  EXPECT_EQ(header, expected);
}

TEST(RequestMessageTest, ImageAndListBody) {
  const uint8_t image[] = {9, 8, 7};
  RequestMessage message;
  ASSERT_TRUE(BuildRequestMessage({.requestCode = kSearchAgainstListRequest},
                                  {{image, 3, false}, {"ab", 2, true}}, &message));
  ASSERT_EQ(message.length, 147 + 3 + 2);
  const uint8_t* body = message.bytes.get() + kRequestHeaderSize;
  EXPECT_EQ(base::ReadLe32(body), 3u);
  EXPECT_EQ(memcmp(body + 4, image, 3), 0);
  EXPECT_EQ(base::ReadLe32(body + 7), 2u);
  EXPECT_EQ(memcmp(body + 11, "ab", 2), 0);
  EXPECT_EQ(body[13], 0);
}

TEST(RequestMessageTest, EmptyPartCarriesItsLengthOnly) {
  const uint8_t image[] = {1};
  RequestMessage message;
  ASSERT_TRUE(BuildRequestMessage({.requestCode = kCompareRequest},
                                  {{image, 1, false}, {nullptr, 0, false}}, &message));
  EXPECT_EQ(message.length, 146 + 1);
  EXPECT_EQ(base::ReadLe32(message.bytes.get() + 143), 0u);
}

TEST(RequestMessageTest, TooLongForTheLengthPrefixIsRefusedBeforeAnyCopy) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // The data pointers are never read: the length check comes first.
  EXPECT_EQ(RequestMessageLength({{nullptr, kMax - 141, false}}), -1);
  EXPECT_EQ(RequestMessageLength({{nullptr, kMax - 142, false}}), kMax);
  EXPECT_EQ(RequestMessageLength({{nullptr, kMax / 2, false}, {nullptr, kMax / 2, false}}), -1);
  EXPECT_EQ(RequestMessageLength({{nullptr, -1, false}}), -1);
  RequestMessage message;
  EXPECT_FALSE(BuildRequestMessage({}, {{nullptr, kMax, false}}, &message));
  EXPECT_EQ(message.bytes, nullptr);
}

}  // namespace
}  // namespace nodeproto
