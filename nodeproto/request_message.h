// Building the request messages of the Node Service protocol: the 138-byte NodeRequestHeader and
// the bodies that follow it (length-prefixed images and the object filter list).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "nodeproto/node_messages.h"

namespace nodeproto {

// What a request header carries; a null identifier leaves its field zero.
struct RequestHeaderFields {
  uint8_t requestCode = 0;
  const char* dId = nullptr;
  const char* oId = nullptr;
  uint32_t threshold = 0;
  uint8_t option = 0;
  EyePositions eyes{};
  EyePositions eyes2{};
};

// Writes all kRequestHeaderSize bytes at header: the fields (identifiers cut to 49 characters and
// zero-filled), every other byte zero.
void WriteRequestHeader(const RequestHeaderFields& fields, uint8_t* header);

// One part of a body: a 32-bit little-endian length, then the bytes, then, with terminatingZero,
// one zero byte that the length does not count.
struct BodyPart {
  const void* data = nullptr;
  int32_t length = 0;  // 0 or more; the caller has checked it
  bool terminatingZero = false;
};

// A whole request message in one heap buffer that the object owns.
struct RequestMessage {
  std::unique_ptr<uint8_t[]> bytes;
  int32_t length = 0;
};

// The length of the header and the parts, or -1 when it would not fit a signed 32-bit length.
int64_t RequestMessageLength(std::initializer_list<BodyPart> parts);

// Builds the header and the parts into a new zero-filled buffer. False when the message would be
// too long for the length prefix or cannot be allocated; nothing is copied then.
bool BuildRequestMessage(const RequestHeaderFields& fields, std::initializer_list<BodyPart> parts,
                         RequestMessage* message);

}  // namespace nodeproto
