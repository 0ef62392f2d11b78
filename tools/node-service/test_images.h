// Test images: deterministic colour patterns and their BMP and JPEG encodings, written here from
// the formats' layouts (BMP) and through libjpeg's encoder (JPEG).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/node-service/gray_image.h"

namespace nodeservice::testing {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // red, green, blue per pixel, rows from the top

  const uint8_t* Pixel(int x, int y) const {
    return &rgb[(static_cast<size_t>(y) * width + x) * 3];
  }
};

// A smooth pattern of a few bright and dark blobs whose places and colours follow from seed;
// different seeds give unrelated pictures.
RgbImage MakePattern(int width, int height, uint32_t seed);
// The same picture with every colour value v replaced by 255 - v.
RgbImage Inverted(const RgbImage& image);
// One colour everywhere.
RgbImage MakeFlat(int width, int height, uint8_t red, uint8_t green, uint8_t blue);
// The luminance the decoders should produce for an RGB image.
GrayImage LuminanceOf(const RgbImage& image);

struct BmpFormat {
  int bitsPerPixel = 24;  // 1, 4, 8 (gray palette), 16 (5-5-5), 24 or 32
  bool topDown = false;
  bool coreHeader = false;  // the 12-byte header instead of the 40-byte one
  bool bitFields = false;   // 16 and 32 bits: explicit masks (5-6-5 for 16 bits)
};

// Paletted formats quantise the luminance onto a gray palette of 2^bits levels; ExpectedGray
// gives what decoding the result must produce.
std::string EncodeBmp(const RgbImage& image, const BmpFormat& format);
GrayImage ExpectedGray(const RgbImage& image, const BmpFormat& format);

std::string EncodeJpeg(const RgbImage& image, int quality, bool grayscale = false,
                       bool progressive = false);

}  // namespace nodeservice::testing
