/*
 * Takes the fields of a request body out by the layout of the kind named by its first byte. Two
 * identifiers follow the code. Image kinds then hold, for each image, optional eye positions and a
 * length-prefixed image; list kinds hold four skipped bytes and the filter text. Before every
 * read, Fits checks a 64-bit end offset, and TakeEyes and TakeImage move one shared offset forward
 * so that each block starts where the last one ended. FirstLengthInside and
 * CompareSecondLengthInside each check a single length field for callers that read it on their
 * own.
 */
#include "frontend/request_fields.h"

#include <cstdio>
#include <cstring>

#include "frontend/request_kinds.h"

namespace frontend {
namespace {

constexpr size_t kEyesSize = sizeof(EyePositions);

// Reads through memcpy, so the field needs no alignment and comes out in the machine's byte order.
int32_t ReadInt32(const uint8_t* at) {
  int32_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

void CopyIdentifier(char* to, const uint8_t* from) {
  memcpy(to, from, kIdentifierMaxLength);  // a 50th byte is never part of the text
  to[kIdentifierMaxLength] = '\0';
}

// Both refusal texts begin with "Client request ", and the tests check for that start on every
// refused body.
void WriteTooShort(const uint8_t* body, uint32_t bodyLength, char* error, int32_t size) {
  snprintf(error, static_cast<size_t>(size),
           "Client request message too short for request kind %d: %lu bytes", body[0],
           static_cast<unsigned long>(bodyLength));
}

void WriteImageOutside(const uint8_t* body, uint32_t bodyLength, int32_t length, char* error,
                       int32_t size) {
  snprintf(error, static_cast<size_t>(size),
           "Client request image length %ld does not fit in the message of kind %d: %lu bytes",
           static_cast<long>(length), body[0], static_cast<unsigned long>(bodyLength));
}

// Offsets are computed in 64 bits, so a declared length can never wrap an offset around.
bool Fits(uint64_t end, uint32_t bodyLength) {
  return end <= bodyLength;
}

// Reads one image block (length at offset, data behind it). Advances offset past the data.
bool TakeImage(uint8_t* body, uint32_t bodyLength, uint64_t* offset, uint8_t** image,
               int32_t* length, char* error, int32_t size) {
  // The four bytes of the length must lie inside the body before they are read.
  if (!Fits(*offset + 4, bodyLength)) {
    WriteTooShort(body, bodyLength, error, size);
    return false;
  }
  *length = ReadInt32(body + *offset);
  *offset += 4;
  // A negative length is refused before the cast, which would otherwise turn it into a huge 64-bit
  // value; in 64 bits the end offset cannot wrap back below bodyLength.
  if (*length < 0 || !Fits(*offset + static_cast<uint64_t>(*length), bodyLength)) {
    WriteImageOutside(body, bodyLength, *length, error, size);
    return false;
  }
  *image = body + *offset;
  *offset += static_cast<uint64_t>(*length);
  return true;
}

bool TakeEyes(uint8_t* body, uint32_t bodyLength, uint64_t* offset, EyePositions* eyes, char* error,
              int32_t size) {
  if (!Fits(*offset + kEyesSize, bodyLength)) {
    WriteTooShort(body, bodyLength, error, size);
    return false;
  }
  memcpy(eyes, body + *offset, kEyesSize);
  *offset += kEyesSize;
  return true;
}

}  // namespace

bool FirstLengthInside(const uint8_t* body, uint32_t bodyLength, char* error, int32_t size) {
  const RequestKind* kind = FindRequestKind(body[0]);
  if (kind == nullptr) return true;
  const RequestLayout& layout = kind->layout;
  // Image kinds need their first length field whole, and it sits behind the eye positions when the
  // kind has them; other known kinds need only the header.
  uint64_t needed = layout.imageCount > 0 ? layout.firstLengthOffset + 4 : kRequestHeaderSize;
  if (Fits(needed, bodyLength)) return true;
  WriteTooShort(body, bodyLength, error, size);
  return false;
}

bool CompareSecondLengthInside(const uint8_t* body, uint32_t bodyLength, char* error,
                               int32_t size) {
  // This field has no bounds check of its own, so the caller must already have put these four
  // bytes inside. The second length ends at header + 4 + L1 + 4, so with L1 = 4 it needs header +
  // 12 bytes.
  int32_t firstLength = ReadInt32(body + kRequestHeaderSize);
  if (firstLength >= 0 &&
      Fits(kRequestHeaderSize + 8 + static_cast<uint64_t>(firstLength), bodyLength)) {
    return true;
  }
  WriteTooShort(body, bodyLength, error, size);
  return false;
}

bool TakeRequestFields(uint8_t* body, uint32_t bodyLength, RequestFields* fields, char* error,
                       int32_t size) {
  *fields = RequestFields{};
  // The code is set before the lookup, so an unknown kind keeps it and passes with no other check.
  fields->msgCode = body[0];
  const RequestKind* kind = FindRequestKind(body[0]);
  if (kind == nullptr) return true;
  const RequestLayout& layout = kind->layout;
  // The identifiers are copied only once the whole header is inside.
  if (!Fits(kRequestHeaderSize, bodyLength)) {
    WriteTooShort(body, bodyLength, error, size);
    return false;
  }
  CopyIdentifier(fields->D_ID, body + kDIdOffset);
  CopyIdentifier(fields->O_ID, body + kOIdOffset);
  uint64_t offset = kRequestHeaderSize;
  if (layout.imageCount == 0) return true;
  if (layout.hasEyes && !TakeEyes(body, bodyLength, &offset, &fields->eyes, error, size)) {
    return false;
  }
  if (!TakeImage(body, bodyLength, &offset, &fields->image, &fields->imageLength, error, size)) {
    return false;
  }
  // Two-image layouts end after the second image and take no filter list.
  if (layout.imageCount == 2) {
    if (layout.hasEyes && !TakeEyes(body, bodyLength, &offset, &fields->eyes2, error, size)) {
      return false;
    }
    return TakeImage(body, bodyLength, &offset, &fields->image2, &fields->image2Length, error,
                     size);
  }
  if (layout.hasFilterList) {
    // Four bytes that nobody reads, then the list text up to its zero (or the one after the body).
    if (!Fits(offset + 4, bodyLength)) {
      WriteTooShort(body, bodyLength, error, size);
      return false;
    }
    // The list is not copied; the zero byte that the receive buffer keeps after the body ends a
    // list that runs to the end.
    fields->objectFilterList = reinterpret_cast<const char*>(body + offset + 4);
  }
  return true;
}

}  // namespace frontend
