// Decoding of the service's responses, bounded and defensive: every field is checked against the
// layout of its response code before it is used, and anything else is refused with a reason.
//
// A response frame is the 4-byte length N in network byte order, then N bytes: the 101-byte head
// (response code, 100 reserved bytes that are ignored) and the body of the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frontend/client_protocol.h"

namespace client {

// The largest response frame length read. The largest legitimate one is a node status (101 +
// 33665 bytes); the margin keeps room without letting a broken peer make the client allocate
// up to 4 GiB.
constexpr uint32_t kMaxResponseFrameLength = 65536 + frontend::kNodeStatusBodySize;

// Why a response frame length is refused, or "" when it may be read.
std::string CheckResponseFrameLength(uint32_t length);

struct Hit {
  std::string dId;
  std::string oId;
  int32_t score = 0;
};

struct NodeStatusEntry {
  std::string host;
  uint16_t port = 0;
  int32_t recordCount = 0;
  bool online = false;
};

struct DecodedResponse {
  bool ok = false;                     // well-formed and answering the request kind
  std::string malformed;               // why it was refused, when !ok
  uint8_t code = 0;                    // the response code
  bool match = false;                  // 171
  int32_t score = 0;                   // 171, 175
  std::vector<Hit> hits;               // 173
  int64_t count = 0;                   // 174
  std::vector<NodeStatusEntry> nodes;  // 185
  std::string errorText;               // 255, up to its first zero byte
};

// The response code that answers a request kind on success, 0 for an unknown kind.
uint8_t SuccessCodeFor(uint8_t requestKind);

// Decodes the N bytes of a response frame that answers a request of the given kind.
DecodedResponse DecodeResponse(uint8_t requestKind, const uint8_t* frame, size_t length);

}  // namespace client
