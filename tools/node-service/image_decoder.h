// Image decoding for the matcher: BMP and JPEG to an RgbImage.
//
// Each decoder checks every header field against the buffer before it uses it and fails with one
// line of text (without the "Failed extracting template from image" prefix, which the request
// handler adds) instead of reading beyond the buffer. They keep no state; any thread may call
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/node-service/image.h"

namespace nodeservice {

// BMP: BITMAPCOREHEADER or BITMAPINFOHEADER and its later versions; 1, 4 and 8 bits with a
// palette, 16 and 32 bits uncompressed or with bit-field masks, 24 bits uncompressed; rows
// bottom-up or top-down. A palette index beyond the palette reads as black.
bool DecodeBmp(const uint8_t* data, size_t length, RgbImage* image, std::string* error);

// JPEG through libjpeg, baseline and progressive, colour or grayscale (gray to equal channels). An
// image whose data ends before its end-of-image marker is refused; damaged entropy-coded data that
// the library can decode past is accepted.
bool DecodeJpeg(const uint8_t* data, size_t length, RgbImage* image, std::string* error);

// Chooses the decoder by the first two bytes: "BM" for BMP, FF D8 for JPEG.
bool DecodeImage(const uint8_t* data, size_t length, RgbImage* image, std::string* error);

}  // namespace nodeservice
