// The client wire protocol: request kinds, response codes, and the layout of every request body.
//
// Framing: a 4-byte length in network byte order, then exactly that many bytes. Every other
// multi-byte number inside a request or response body is little-endian. A connection carries
// one request and one response.
#pragma once

#include <cstddef>
#include <cstdint>

#include "distribution/node_table.h"
#include "nodeproto/node_messages.h"

namespace frontend {

// Request kinds (MsgCode).
constexpr uint8_t kEnroll = 120;
constexpr uint8_t kVerify = 121;
constexpr uint8_t kDelete = 122;
constexpr uint8_t kSearch = 123;
constexpr uint8_t kHowMany = 124;
constexpr uint8_t kCompare = 125;
constexpr uint8_t kEnrollWithEyes = 126;
constexpr uint8_t kSearchWithEyes = 127;
constexpr uint8_t kCompareWithEyes = 128;
constexpr uint8_t kVerifyWithEyes = 129;
constexpr uint8_t kSearchVariantA = 130;
constexpr uint8_t kSearchVariantB = 131;
constexpr uint8_t kSearchVariantBWithEyes = 132;
constexpr uint8_t kSearchAgainstList = 133;
constexpr uint8_t kSearchAgainstListWithEyes = 134;
constexpr uint8_t kNodeStatus = 135;

// Response codes.
constexpr uint8_t kEnrollDone = 170;
constexpr uint8_t kVerifyResult = 171;
constexpr uint8_t kDeleteDone = 172;
constexpr uint8_t kSearchResults = 173;
constexpr uint8_t kHowManyResult = 174;
constexpr uint8_t kCompareResult = 175;
constexpr uint8_t kNodeStatusResult = 185;
constexpr uint8_t kErrorResponse = 255;

constexpr size_t kRequestHeaderSize = 101;   // MsgCode, D_ID, O_ID
constexpr size_t kResponseHeaderSize = 101;  // response code, 100 reserved zero bytes
constexpr size_t kIdentifierSize = 50;
constexpr size_t kIdentifierMaxLength = kIdentifierSize - 1;  // the text in a 50-byte field
constexpr size_t kDIdOffset = 1;
constexpr size_t kOIdOffset = 51;
constexpr int32_t kMaxRequestBody = 104857600;  // 0x6400000
constexpr size_t kErrorFieldSize = 256;         // the field form of an ErrorResponse body
// A NodeStatus body: the count, then one node table entry (distribution::NodeEntry, sent byte for
// byte) for every place of the table, used or not.
constexpr size_t kNodeEntrySize = sizeof(distribution::NodeEntry);
constexpr size_t kNodeStatusBodySize = 1 + distribution::kMaxNodes * kNodeEntrySize;  // 33665
static_assert(kNodeStatusBodySize == 33665);
constexpr size_t kSearchHitTextSize = 116;  // room for one hit's text in a SearchResults body

using nodeproto::EyePositions;
using nodeproto::SearchHit;

}  // namespace frontend
