// Encoding of client requests: one framed request of any of the sixteen kinds, byte for byte.
//
// A frame is the 4-byte body length in network byte order followed by the body: the 101-byte
// head (kind, D_ID field, O_ID field) and the fields of the kind. Numbers inside the body (image
// lengths, eye positions) are little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/client_protocol.h"

namespace client {

// Everything a request can carry. A kind carries only its own fields; the others are ignored.
struct ClientRequest {
  uint8_t kind = 0;
  std::string dId;
  std::string oId;
  frontend::EyePositions eyes1;  // the eyes of the (first) image, WithEyes kinds
  frontend::EyePositions eyes2;  // the eyes of the second image, CompareWithEyes
  std::vector<uint8_t> image1;
  std::vector<uint8_t> image2;  // the compare kinds
  std::string filterList;       // the SearchAgainstList kinds, sent with a terminating zero
};

// Which fields follow the head of a kind: the layout of its row in the front end's kind table
// (frontend/request_kinds.h); known is false for a code without a row.
struct KindShape {
  bool known = false;
  bool hasEyes = false;        // EyePositions in front of each image
  int imageCount = 0;          // 0, 1 or 2
  bool hasFilterList = false;  // 4 skipped bytes and the list text behind the image
};

KindShape ShapeOf(uint8_t kind);

struct EncodedRequest {
  bool ok = false;
  std::string error;           // why the request cannot be sent, when !ok
  std::vector<uint8_t> frame;  // length prefix and body
};

// Refuses unknown kinds, identifiers longer than 49 characters or holding a zero byte, a filter
// list holding a zero byte, and bodies above the service's limit of 104857600 bytes.
EncodedRequest EncodeRequest(const ClientRequest& request);

}  // namespace client
