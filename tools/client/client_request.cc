/*
 * Turns a ClientRequest into one wire frame. ShapeOf looks the kind up in the front end's kind
 * table, and CheckRequest refuses anything the frame could not carry. EncodeRequest then writes
 * the length prefix and the fields in the same order in which BodyLength counts them, so the
 * prefix matches the bytes written. A refused request yields an empty frame and a reason.
 */
#include "tools/client/client_request.h"

#include <cstring>

#include "frontend/request_kinds.h"

namespace client {
namespace {

constexpr size_t kSkippedBytes = 4;  // the field between the image and the filter list

// Writes the low byte first, so 0x01020304 becomes 04 03 02 01.
void AppendLittleEndian32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void AppendEyes(std::vector<uint8_t>& out, const frontend::EyePositions& eyes) {
  AppendLittleEndian32(out, eyes.e1);
  AppendLittleEndian32(out, eyes.e2);
  AppendLittleEndian32(out, eyes.e3);
  AppendLittleEndian32(out, eyes.e4);
}

// The 4-byte length goes in front of the bytes; it is the 4 that BodyLength adds for each image.
void AppendImage(std::vector<uint8_t>& out, const std::vector<uint8_t>& image) {
  AppendLittleEndian32(out, static_cast<uint32_t>(image.size()));
  out.insert(out.end(), image.begin(), image.end());
}

// Always writes a full kIdentifierSize field of zeros and then copies the text over its start.
// CheckRequest must already have limited the text to kIdentifierMaxLength, or memcpy would run
// past the field.
void AppendIdentifier(std::vector<uint8_t>& out, const std::string& text) {
  size_t start = out.size();
  out.resize(start + frontend::kIdentifierSize, 0);
  memcpy(out.data() + start, text.data(), text.size());
}

// The identifier fields are zero-padded and the filter list is zero-terminated, so an embedded
// zero could not be told apart from that padding or terminator.
bool HoldsZero(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

std::string CheckIdentifier(const char* name, const std::string& text) {
  if (text.size() > frontend::kIdentifierMaxLength) {
    return std::string(name) + " is longer than 49 characters";
  }
  if (HoldsZero(text)) return std::string(name) + " holds a zero byte";
  return "";
}

// The body length that the request will have, computed before anything is allocated for it.
uint64_t BodyLength(const ClientRequest& request, const KindShape& shape) {
  // For example, a Compare with 9- and 6-byte images gives 101 + (4 + 9) + (4 + 6) = 124 bytes.
  // Summing in uint64_t keeps two large image sizes from wrapping before the limit check.
  uint64_t length = frontend::kRequestHeaderSize;
  // AppendEyes writes four 32-bit values, 16 bytes, so sizeof(EyePositions) must stay 16 for the
  // prefix to count the bytes actually written.
  uint64_t perImageFields = 4 + (shape.hasEyes ? sizeof(frontend::EyePositions) : 0);
  if (shape.imageCount >= 1) length += perImageFields + request.image1.size();
  if (shape.imageCount == 2) length += perImageFields + request.image2.size();
  // The skipped field, the list text and its terminating zero: "O1;O2;O3" adds 4 + 8 + 1 = 13.
  if (shape.hasFilterList) length += kSkippedBytes + request.filterList.size() + 1;
  return length;
}

std::string CheckRequest(const ClientRequest& request, const KindShape& shape) {
  // Checked first because an unknown kind's shape has every field false, and BodyLength would
  // count only the head.
  if (!shape.known) return "unknown request kind " + std::to_string(request.kind);
  std::string error = CheckIdentifier("D_ID", request.dId);
  if (error.empty()) error = CheckIdentifier("O_ID", request.oId);
  if (!error.empty()) return error;
  if (shape.hasFilterList && HoldsZero(request.filterList))
    return "the filter list holds a zero byte";
  // Staying under this limit also keeps the length within the 32 bits of the prefix that
  // EncodeRequest writes.
  uint64_t length = BodyLength(request, shape);
  if (length > static_cast<uint64_t>(frontend::kMaxRequestBody)) {
    return "the request body of " + std::to_string(length) +
           " bytes is larger than the service accepts (104857600 bytes)";
  }
  return "";
}

}  // namespace

KindShape ShapeOf(uint8_t kind) {
  const frontend::RequestKind* row = frontend::FindRequestKind(kind);
  // An empty KindShape, with known false, makes CheckRequest refuse the kind.
  if (row == nullptr) return {};
  return {.known = true,
          .hasEyes = row->layout.hasEyes,
          .imageCount = row->layout.imageCount,
          .hasFilterList = row->layout.hasFilterList};
}

EncodedRequest EncodeRequest(const ClientRequest& request) {
  EncodedRequest result;
  KindShape shape = ShapeOf(request.kind);
  result.error = CheckRequest(request, shape);
  // On refusal the frame stays empty and ok stays false.
  if (!result.error.empty()) return result;

  uint64_t bodyLength = BodyLength(request, shape);
  std::vector<uint8_t>& out = result.frame;
  // Reserving the whole frame up front keeps the appends below from reallocating.
  out.reserve(4 + bodyLength);
  // Writes the low 32 bits of bodyLength, high byte first; the limit that CheckRequest applies
  // keeps the value below 2^32, so no bits are dropped.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(bodyLength >> shift));  // network byte order
  }
  out.push_back(request.kind);
  AppendIdentifier(out, request.dId);
  AppendIdentifier(out, request.oId);
  if (shape.imageCount >= 1) {
    if (shape.hasEyes) AppendEyes(out, request.eyes1);
    AppendImage(out, request.image1);
  }
  if (shape.imageCount == 2) {
    if (shape.hasEyes) AppendEyes(out, request.eyes2);
    AppendImage(out, request.image2);
  }
  if (shape.hasFilterList) {
    out.insert(out.end(), kSkippedBytes, 0);  // the service skips these without reading them
    out.insert(out.end(), request.filterList.begin(), request.filterList.end());
    out.push_back(0);
  }
  result.ok = true;
  return result;
}

}  // namespace client
