// Building the request messages of the Node Service protocol: the 138-byte NodeRequestHeader and
// the bodies that follow it (length-prefixed images and the object filter list).
#pragma once

#include <cstdint>
#include <initializer_list>

#include "nodeproto/node_messages.h"
#include "platform/socket.h"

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

// The length of the header and the parts, or -1 when it would not fit a signed 32-bit length.
int64_t RequestMessageLength(std::initializer_list<BodyPart> parts);

// A request laid out for one scatter-gather send: the length prefix, the header, the parts' length
// fields and zeros live in the object; the parts' bytes are pointed at, never copied, and must
// outlive the send. At most kMaxBodyParts parts.
class RequestFrame {
 public:
  static constexpr int kMaxBodyParts = 2;

  RequestFrame() = default;
  RequestFrame(const RequestFrame&) = delete;
  RequestFrame& operator=(const RequestFrame&) = delete;

  // False when the message would be too long for the length prefix (or has too many parts);
  // nothing is laid out then.
  bool Build(const RequestHeaderFields& fields, std::initializer_list<BodyPart> parts);

  // The pieces to send in order, the 4-byte length prefix first.
  const platform::SendPart* parts() const { return parts_; }
  int count() const { return count_; }

 private:
  uint8_t head_[4 + kRequestHeaderSize] = {};
  uint8_t lengths_[kMaxBodyParts][4] = {};
  uint8_t zero_ = 0;
  platform::SendPart parts_[platform::kMaxSendParts];
  int count_ = 0;
};

}  // namespace nodeproto
