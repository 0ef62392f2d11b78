// The Node Service wire protocol: codes and the layout of the 138-byte request header, shared by
// the broker's side (NodeProtocol) and the reference Node Service.
//
// Framing, both directions: a 4-byte length in network byte order counting the message that
// follows. Every other multi-byte number inside a message is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nodeproto {

// Request codes.
constexpr uint8_t kEnrollRequest = 140;
constexpr uint8_t kVerifyRequest = 141;
constexpr uint8_t kDeleteRequest = 142;
constexpr uint8_t kSearchRequest = 143;
constexpr uint8_t kHowManyRequest = 144;
constexpr uint8_t kCompareRequest = 145;
constexpr uint8_t kSearchVariantARequest = 150;
constexpr uint8_t kSearchVariantBRequest = 151;
constexpr uint8_t kSearchAgainstListRequest = 152;

// Response codes.
constexpr uint8_t kEnrolled = 170;
constexpr uint8_t kVerified = 171;
constexpr uint8_t kDeleted = 172;
constexpr uint8_t kSearchResult = 173;
constexpr uint8_t kHowManyResult = 174;
constexpr uint8_t kCompareResult = 175;
constexpr uint8_t kEnrolledFlagged = 176;
constexpr uint8_t kErrorResult = 255;

// NodeRequestHeader offsets and sizes.
constexpr size_t kRequestHeaderSize = 138;
constexpr size_t kIdentifierSize = 50;  // D_ID and O_ID: at most 49 characters and a zero
constexpr size_t kRequestCodeOffset = 0;
constexpr size_t kDIdOffset = 1;
constexpr size_t kOIdOffset = 51;
constexpr size_t kThresholdOffset = 101;
constexpr size_t kOptionOffset = 105;
constexpr size_t kEyesOffset = 106;
constexpr size_t kEyes2Offset = 122;

// Responses: byte 0 is the code; what a code carries starts at this offset.
constexpr size_t kResponseBodyOffset = 138;
// A 173 answer: the hit count at 138, the hit text from 142.
constexpr size_t kHitTextOffset = 142;

constexpr uint32_t kMaxHits = 255;

#pragma pack(push, 1)
struct EyePositions {
  uint32_t e1 = 0;
  uint32_t e2 = 0;
  uint32_t e3 = 0;
  uint32_t e4 = 0;
};
#pragma pack(pop)
static_assert(sizeof(EyePositions) == 16);

// One search hit as the broker keeps it.
struct SearchHit {
  int32_t score = 0;
  char D_ID[kIdentifierSize] = {};
  char O_ID[kIdentifierSize] = {};
};
static_assert(sizeof(SearchHit) == 104);

}  // namespace nodeproto
