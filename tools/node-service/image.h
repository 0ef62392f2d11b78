// A decoded image as the matcher sees it: 8-bit red, green and blue, rows from the top; and its
// luminance, which the decoders' tests compare.
#pragma once

#include <cstdint>
#include <vector>

namespace nodeservice {

// Limits on what a decoder accepts, so that a small message cannot ask for a huge image.
constexpr int kMaxImageSide = 20000;
constexpr int64_t kMaxImagePixels = 16 * 1024 * 1024;

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // red, green, blue per pixel, row after row from the top

  const uint8_t* Pixel(int x, int y) const {
    return &rgb[(static_cast<size_t>(y) * width + x) * 3];
  }
};

struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height, row after row from the top

  uint8_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Luminance of a colour with integer weights (0.30, 0.59, 0.11), so that every platform gets the
// same value.
inline uint8_t Luminance(uint32_t red, uint32_t green, uint32_t blue) {
  return static_cast<uint8_t>((77 * red + 150 * green + 29 * blue + 128) >> 8);
}

inline GrayImage LuminanceOf(const RgbImage& image) {
  GrayImage gray{image.width, image.height, {}};
  gray.pixels.resize(static_cast<size_t>(image.width) * image.height);
  for (size_t i = 0; i < gray.pixels.size(); ++i) {
    const uint8_t* pixel = &image.rgb[3 * i];
    gray.pixels[i] = Luminance(pixel[0], pixel[1], pixel[2]);
  }
  return gray;
}

// True when a width and height lie inside the limits above.
inline bool ImageSizeAllowed(int64_t width, int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

}  // namespace nodeservice
