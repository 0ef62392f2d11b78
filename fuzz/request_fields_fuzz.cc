// Fuzzes the checks of a received client request body: the image checks in the order request
// processing runs them, then TakeRequestFields, and each image check on its own. The input is the
// body as it arrives behind the length prefix, so its first byte is the MsgCode. Like the receive
// buffer, each copy has exactly one zero byte behind the body, so that AddressSanitizer sees any
// read beyond it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frontend/client_protocol.h"
#include "frontend/image_validation.h"
#include "frontend/request_fields.h"
#include "frontend/request_images.h"
#include "frontend/request_kinds.h"

namespace {

using namespace frontend;

constexpr int32_t kErrorSize = 256;
constexpr uint32_t kLengthOffset = 101;  // where an image check reads the image length
constexpr uint32_t kImageOffset = 105;

// A broken promise of the code under test: libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char* what, uint8_t code) {
  fprintf(stderr, "request_fields_fuzz: %s (MsgCode %d)\n", what, code);
  abort();
}

std::unique_ptr<uint8_t[]> ReceiveBuffer(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size + 1]);
  memcpy(buffer.get(), data, size);
  buffer[size] = 0;
  return buffer;
}

int32_t ReadLength(const uint8_t* at) {
  int32_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

// A failing check leaves a zero-terminated text inside the error buffer.
void CheckErrorText(const char* error, uint8_t code) {
  if (strnlen(error, kErrorSize) >= static_cast<size_t>(kErrorSize)) {
    Fail("error text not terminated inside its buffer", code);
  }
}

bool Inside(const uint8_t* begin, int32_t length, const uint8_t* body, uint32_t bodyLength) {
  return begin != nullptr && length >= 0 && begin >= body &&
         static_cast<uint64_t>(begin - body) + static_cast<uint64_t>(length) <= bodyLength;
}

// What TakeRequestFields promises about the fields it took.
void CheckFields(const RequestFields& fields, const uint8_t* body, uint32_t length) {
  uint8_t code = body[0];
  const RequestKind* kind = FindRequestKind(code);
  const RequestLayout layout = kind != nullptr ? kind->layout : RequestLayout{};
  if (layout.imageCount >= 1 && !Inside(fields.image, fields.imageLength, body, length)) {
    Fail("first image outside the body", code);
  }
  if (layout.imageCount == 2 && !Inside(fields.image2, fields.image2Length, body, length)) {
    Fail("second image outside the body", code);
  }
  if (fields.D_ID[kIdentifierSize - 1] != '\0' || fields.O_ID[kIdentifierSize - 1] != '\0') {
    Fail("identifier not terminated", code);
  }
  if (layout.hasFilterList) {
    const uint8_t* list = reinterpret_cast<const uint8_t*>(fields.objectFilterList);
    if (list == nullptr || list < body || list > body + length) Fail("list outside body", code);
    if (list + strlen(fields.objectFilterList) > body + length) Fail("list runs past body", code);
  }
}

// The image a check let through is the one that the operation gets.
void CheckCheckedImageIsTaken(const RequestFields& fields, const uint8_t* body) {
  uint8_t code = body[0];
  const RequestKind* kind = FindRequestKind(code);
  if (kind == nullptr || kind->imageCheck == ImageCheck::kNone) return;
  if (fields.image != body + kImageOffset ||
      fields.imageLength != ReadLength(body + kLengthOffset)) {
    Fail("checked image and taken image differ", code);
  }
}

void RunRequestChecks(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> buffer = ReceiveBuffer(data, size);
  uint8_t* body = buffer.get();
  uint32_t length = static_cast<uint32_t>(size);
  char error[kErrorSize] = {};
  if (!CheckRequestImages(body, length, error, kErrorSize)) return CheckErrorText(error, body[0]);
  RequestFields fields;
  if (!TakeRequestFields(body, length, &fields, error, kErrorSize)) {
    return CheckErrorText(error, body[0]);
  }
  if (fields.msgCode != body[0]) Fail("MsgCode not taken", body[0]);
  CheckFields(fields, body, length);
  CheckCheckedImageIsTaken(fields, body);
}

// What a passing image check promises: the image lies inside the message, is long enough and
// started with the right bytes as received; a JPEG ends with its end-of-image marker afterwards.
// (The start is compared with the received bytes: the mended end marker of a 3-byte JPEG
// overwrites its second byte, as the JPG checks are meant to.)
void CheckPassedImage(const uint8_t* received, const uint8_t* view, uint32_t length,
                      int32_t minimum, uint8_t first, uint8_t second, bool jpeg) {
  int32_t imageLength = ReadLength(view + kLengthOffset);
  if (imageLength < minimum || kImageOffset + static_cast<uint64_t>(imageLength) > length) {
    Fail("passed image does not lie inside the message", view[0]);
  }
  const uint8_t* start = received + kImageOffset;
  if (start[0] != first || start[1] != second) Fail("passed image has a wrong header", view[0]);
  if (!jpeg) return;
  const uint8_t* end = view + kImageOffset + imageLength;
  bool atEnd = end[-2] == 0xFF && end[-1] == 0xD9;
  bool beforeLast = end[-3] == 0xFF && end[-2] == 0xD9;
  if (!atEnd && !beforeLast) Fail("passed JPEG lacks its end marker", view[0]);
}

// Each check on its own wherever its contract holds: the length field lies inside the message.
void RunEachImageCheck(const uint8_t* data, size_t size) {
  if (size < kImageOffset) return;
  uint32_t length = static_cast<uint32_t>(size);
  char error[kErrorSize] = {};
  std::unique_ptr<uint8_t[]> bitmap = ReceiveBuffer(data, size);
  if (ValidateBitmapBuffer(bitmap.get(), length, error, kErrorSize)) {
    CheckPassedImage(data, bitmap.get(), length, 4, 'B', 'M', false);
  } else {
    CheckErrorText(error, data[0]);
  }
  std::unique_ptr<uint8_t[]> image = ReceiveBuffer(data, size);
  if (ValidateImageBuffer(image.get(), length, error, kErrorSize)) {
    CheckPassedImage(data, image.get(), length, 4, 0xFF, 0xD8, true);
  } else {
    CheckErrorText(error, data[0]);
  }
  std::unique_ptr<uint8_t[]> jpeg = ReceiveBuffer(data, size);
  if (ValidateJpegBuffer(jpeg.get(), length, error, kErrorSize)) {
    CheckPassedImage(data, jpeg.get(), length, 3, 0xFF, 0xD8, true);
  } else {
    CheckErrorText(error, data[0]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader hands on bodies of 1 .. kMaxRequestBody bytes only.
  if (size == 0 || size > static_cast<size_t>(kMaxRequestBody)) return 0;
  RunRequestChecks(data, size);
  RunEachImageCheck(data, size);
  return 0;
}
