/*
 * Checks the image carried in a request view. The length is read at offset 101, checked against
 * the message with 64-bit sums and a minimum, and then the first two bytes are matched against the
 * format's start marker. The two JPEG checks share ValidateJpeg, which differs only in its minimum
 * length and error formats, and then mends the end marker in place. The bitmap check takes a const
 * view and changes nothing.
 */
#include "frontend/image_validation.h"

#include <cstdio>
#include <cstring>

namespace frontend {
namespace {

constexpr uint32_t kLengthOffset = 101;
constexpr uint32_t kImageOffset = 105;

// memcpy reads the unaligned field, taking its bytes in host order.
int32_t ImageLength(const uint8_t* view) {
  int32_t length;
  memcpy(&length, view + kLengthOffset, sizeof length);
  return length;
}

// The 64-bit sum cannot wrap: for L = 0x7FFFFFFF it gives 2147483752, above any message length. A
// negative L passes here and is stopped by the minimum-length test.
bool LiesInside(int32_t length, uint32_t messageLength) {
  return static_cast<int64_t>(kImageOffset) + length <= static_cast<int64_t>(messageLength);
}

// A byte shown as a signed 8-bit value widened to 32 bits: 0x42 prints as 42, 0x89 as ffffff89.
unsigned int SignedByte(uint8_t byte) {
  // 0x89 becomes int8 -119, then int -119, then unsigned 0xffffff89; 0x50 stays 50.
  return static_cast<unsigned int>(static_cast<int>(static_cast<int8_t>(byte)));
}

void WriteHeaderText(const char* format, const uint8_t* image, char* error, int32_t size) {
  snprintf(error, static_cast<size_t>(size), format, SignedByte(image[0]), SignedByte(image[1]));
}

// The end-of-image marker FF D9 in the last two bytes, or in the two before the last one, is
// accepted; otherwise the last two bytes are overwritten with it.
void MendEndMarker(uint8_t* image, int32_t length) {
  // Reads image[length - 3], so length must be at least 3, which both minimums guarantee. For FF
  // D8 00 neither test matches, so bytes 1 and 2 become FF D9, giving FF FF D9.
  bool atEnd = image[length - 2] == 0xFF && image[length - 1] == 0xD9;
  bool beforeLast = image[length - 3] == 0xFF && image[length - 2] == 0xD9;
  if (atEnd || beforeLast) return;
  image[length - 2] = 0xFF;
  image[length - 1] = 0xD9;
}

bool ValidateJpeg(uint8_t* view, uint32_t messageLength, int32_t minimumLength,
                  const char* lengthFormat, const char* headerFormat, char* error, int32_t size) {
  int32_t length = ImageLength(view);
  if (!LiesInside(length, messageLength) || length < minimumLength) {
    // The minimum picks the format: the JPG text takes only the length, the image-buffer text
    // takes the message length and then the length, so the arguments must follow that pairing.
    if (minimumLength == 3) {
      snprintf(error, static_cast<size_t>(size), lengthFormat, static_cast<long>(length));
    } else {
      snprintf(error, static_cast<size_t>(size), lengthFormat, static_cast<long>(messageLength),
               static_cast<long>(length));
    }
    return false;
  }
  uint8_t* image = view + kImageOffset;
  if (image[0] != 0xFF || image[1] != 0xD8) {
    WriteHeaderText(headerFormat, image, error, size);
    return false;
  }
  // Mending happens only after the start marker has passed.
  MendEndMarker(image, length);
  return true;
}

}  // namespace

bool ValidateBitmapBuffer(const uint8_t* view, uint32_t messageLength, char* error, int32_t size) {
  int32_t length = ImageLength(view);
  // A bitmap gets no end check and no mending.
  if (!LiesInside(length, messageLength) || length < 4) {
    snprintf(error, static_cast<size_t>(size),
             "Failed extracting template from image. Message length: %ld.  Image buffer length: "
             "%ld",
             static_cast<long>(messageLength), static_cast<long>(length));
    return false;
  }
  const uint8_t* image = view + kImageOffset;
  if (image[0] != 'B' || image[1] != 'M') {
    WriteHeaderText("Failed extracting template from image. Bad image buffer header: %x %x", image,
                    error, size);
    return false;
  }
  return true;
}

bool ValidateImageBuffer(uint8_t* view, uint32_t messageLength, char* error, int32_t size) {
  return ValidateJpeg(
      view, messageLength, 4,
      "Failed extracting template from image. Message length: %ld.  Image buffer length: %ld",
      "Failed extracting template from image. Bad image buffer header: %x %x", error, size);
}

bool ValidateJpegBuffer(uint8_t* view, uint32_t messageLength, char* error, int32_t size) {
  return ValidateJpeg(
      view, messageLength, 3, "Failed extracting template from image. Bad JPG buffer length: %ld",
      "Failed extracting template from image. Bad JPG buffer header: %x %x", error, size);
}

}  // namespace frontend
