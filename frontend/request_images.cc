/*
 * Runs the image checks of one request body, choosing them by its kind's row; a Compare's second
 * image goes through the same checks on a view shifted past the first.
 */
#include "frontend/request_images.h"

#include <cstring>

#include "frontend/client_protocol.h"
#include "frontend/image_validation.h"
#include "frontend/request_fields.h"
#include "frontend/request_kinds.h"

namespace frontend {
namespace {

constexpr int32_t kBitmapErrorSize = 256;

// One image of a Compare: accepted as a BMP, or else it must pass the image-buffer checks.
bool CheckCompareImage(uint8_t* view, uint32_t length, char* error, int32_t size) {
  // The BMP check's text is dropped, so a failure reports the image-buffer check's text.
  char bitmapError[kBitmapErrorSize];
  return ValidateBitmapBuffer(view, length, bitmapError, kBitmapErrorSize) ||
         ValidateImageBuffer(view, length, error, size);
}

}  // namespace

bool CheckRequestImages(uint8_t* body, uint32_t length, char* error, int32_t size) {
  const RequestKind* kind = FindRequestKind(body[0]);
  // A code with no row gets no image check and passes here.
  const ImageCheck check = kind != nullptr ? kind->imageCheck : ImageCheck::kNone;
  if (check == ImageCheck::kNone) return true;
  if (!FirstLengthInside(body, length, error, size)) return false;
  if (check == ImageCheck::kBmpOrJpeg) {
    char bitmapError[kBitmapErrorSize];
    return ValidateBitmapBuffer(body, length, bitmapError, kBitmapErrorSize) ||
           ValidateJpegBuffer(body, length, error, size);
  }
  if (!CheckCompareImage(body, length, error, size)) return false;
  if (!CompareSecondLengthInside(body, length, error, size)) return false;
  int32_t firstLength;
  memcpy(&firstLength, body + kRequestHeaderSize, sizeof firstLength);
  // Shifts the view so the second length sits where the first did: with firstLength 8, skip is 12,
  // and body offset 113 becomes view offset 101.
  uint32_t skip = static_cast<uint32_t>(firstLength) + 4;
  return CheckCompareImage(body + skip, length - skip, error, size);
}

}  // namespace frontend
