#include "nodeproto/request_message.h"

#include <cstring>
#include <limits>
#include <new>

#include "base/bytes.h"
#include "base/wire_order.h"

namespace nodeproto {
namespace {

void WriteIdentifier(uint8_t* field, const char* text) {
  memset(field, 0, kIdentifierSize);
  if (text == nullptr) return;
  size_t length = 0;
  while (length < kIdentifierMaxLength && text[length] != '\0') ++length;
  memcpy(field, text, length);
}

void WriteEyes(uint8_t* at, const EyePositions& eyes) {
  base::WriteLe32(at, eyes.e1);
  base::WriteLe32(at + 4, eyes.e2);
  base::WriteLe32(at + 8, eyes.e3);
  base::WriteLe32(at + 12, eyes.e4);
}

}  // namespace

void WriteRequestHeader(const RequestHeaderFields& fields, uint8_t* header) {
  memset(header, 0, kRequestHeaderSize);
  header[kRequestCodeOffset] = fields.requestCode;
  WriteIdentifier(header + kDIdOffset, fields.dId);
  WriteIdentifier(header + kOIdOffset, fields.oId);
  base::WriteLe32(header + kThresholdOffset, fields.threshold);
  header[kOptionOffset] = fields.option;
  WriteEyes(header + kEyesOffset, fields.eyes);
  WriteEyes(header + kEyes2Offset, fields.eyes2);
}

int64_t RequestMessageLength(std::initializer_list<BodyPart> parts) {
  int64_t length = kRequestHeaderSize;
  for (const BodyPart& part : parts) {
    if (part.length < 0) return -1;
    length += 4 + int64_t{part.length} + (part.terminatingZero ? 1 : 0);
  }
  return length <= std::numeric_limits<int32_t>::max() ? length : -1;
}

bool BuildRequestMessage(const RequestHeaderFields& fields, std::initializer_list<BodyPart> parts,
                         RequestMessage* message) {
  int64_t length = RequestMessageLength(parts);
  if (length < 0) return false;
  std::unique_ptr<uint8_t[]> bytes = base::TryAllocateBytes(static_cast<size_t>(length));
  if (bytes == nullptr) return false;
  WriteRequestHeader(fields, bytes.get());
  uint8_t* next = bytes.get() + kRequestHeaderSize;
  for (const BodyPart& part : parts) {
    base::WriteLe32(next, static_cast<uint32_t>(part.length));
    next += 4;
    if (part.length > 0) memcpy(next, part.data, static_cast<size_t>(part.length));
    next += part.length;
    if (part.terminatingZero) *next++ = 0;
  }
  message->bytes = std::move(bytes);
  message->length = static_cast<int32_t>(length);
  return true;
}

}  // namespace nodeproto
