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

// Longest identifier text in a 50-byte field.
constexpr size_t kIdentifierMaxLength = kIdentifierSize - 1;

// The option byte of the requests that carry the threshold: 1 for the life of the process.
constexpr uint8_t kOptionByte = 1;

// Receive time-outs in service milliseconds (the platform shortens them in compressed time).
constexpr uint32_t kReceiveTimeoutMs = 105000;
constexpr uint32_t kSearchReceiveTimeoutMs = 160000;

// The least message length that carries the fields of a response code.
constexpr int32_t kMinCodeOnlyResponse = 1;   // 170, 172, 176
constexpr int32_t kMinVerifyResponse = 143;   // 171: match byte at 138, score at 139
constexpr int32_t kMinSearchResponse = 142;   // 173: HitCount at 138
constexpr int32_t kMinHowManyResponse = 139;  // 174: at least the text's zero at 138
constexpr int32_t kMinCompareResponse = 142;  // 175: score at 138
constexpr int32_t kMinErrorResponse = 138;    // 255: the text from 138 may be empty
constexpr size_t kVerifyScoreOffset = 139;

// The largest announced response length the broker reads. The largest legitimate answer is a 173
// with 255 hits of about 116 characters each behind the 142 bytes of header and count, some 30 KB;
// a 255 text is short. A length above this bound comes from a broken or hostile peer and is
// refused before anything is allocated for it, instead of allocating up to 2 GiB per node.
constexpr int32_t kMaxResponseLength = 4 * 1024 * 1024;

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
