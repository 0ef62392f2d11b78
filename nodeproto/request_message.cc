/*
 * Lays out a Node Service request for one scatter-gather send. WriteRequestHeader fills the fixed
 * header and RequestMessageLength sizes the whole message in 64 bits. RequestFrame::Build then
 * writes the length prefix and header into its own buffer and lists pointers to each part's length
 * field, its bytes and its optional zero.
 */
#include "nodeproto/request_message.h"

#include <cstring>
#include <limits>

#include "base/wire_order.h"

namespace nodeproto {
namespace {

void WriteIdentifier(uint8_t* field, const char* text) {
  // Zeroing first pads a shorter text; the loop stops at the first zero or at the maximum, so
  // nothing past that is read.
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
    // A negative part length refuses the whole message; the 64-bit sum keeps two near-maximum
    // parts from wrapping.
    if (part.length < 0) return -1;
    length += 4 + int64_t{part.length} + (part.terminatingZero ? 1 : 0);
  }
  return length <= std::numeric_limits<int32_t>::max() ? length : -1;
}

bool RequestFrame::Build(const RequestHeaderFields& fields, std::initializer_list<BodyPart> parts) {
  // Reset before the checks, so a refused message leaves no pieces to send.
  count_ = 0;
  const int64_t length = RequestMessageLength(parts);
  if (length < 0 || parts.size() > static_cast<size_t>(kMaxBodyParts)) return false;
  // The big-endian prefix counts the header and parts but not itself. For example, a 3-byte image
  // and a 2-byte list with its zero give 138 + 7 + 7 = 152.
  base::WriteBe32(head_, static_cast<uint32_t>(length));
  WriteRequestHeader(fields, head_ + 4);
  parts_[count_++] = {head_, sizeof head_};
  int index = 0;
  for (const BodyPart& part : parts) {
    base::WriteLe32(lengths_[index], static_cast<uint32_t>(part.length));
    parts_[count_++] = {lengths_[index++], 4};
    if (part.length > 0) parts_[count_++] = {part.data, static_cast<size_t>(part.length)};
    if (part.terminatingZero) parts_[count_++] = {&zero_, 1};
  }
  return true;
}

}  // namespace nodeproto
