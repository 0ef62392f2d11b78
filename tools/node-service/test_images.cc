#include "tools/node-service/test_images.h"

#include <jpeglib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nodeservice::testing {
namespace {

void Put16(std::string* out, uint32_t value) {
  out->push_back(static_cast<char>(value & 0xFF));
  out->push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string* out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

uint32_t NextRandom(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

// The gray level of a palette entry and the index that a luminance maps to.
int PaletteLevels(int bits) {
  return 1 << bits;
}
uint8_t PaletteGray(int index, int bits) {
  return static_cast<uint8_t>(index * 255 / (PaletteLevels(bits) - 1));
}
int PaletteIndex(uint8_t gray, int bits) {
  return gray * (PaletteLevels(bits) - 1) / 255;
}

uint32_t Pack16(const uint8_t* pixel, bool fiveSixFive) {
  if (fiveSixFive) return ((pixel[0] >> 3) << 11) | ((pixel[1] >> 2) << 5) | (pixel[2] >> 3);
  return ((pixel[0] >> 3) << 10) | ((pixel[1] >> 3) << 5) | (pixel[2] >> 3);
}

uint8_t Expand(uint32_t value, uint32_t maximum) {
  return static_cast<uint8_t>((value * 255 + maximum / 2) / maximum);
}

std::string PixelRow(const RgbImage& image, int y, const BmpFormat& format) {
  std::string row;
  int bits = format.bitsPerPixel;
  if (bits <= 8) {
    uint32_t accumulator = 0;
    int filled = 0;
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = image.Pixel(x, y);
      accumulator = (accumulator << bits) | PaletteIndex(Luminance(p[0], p[1], p[2]), bits);
      filled += bits;
      if (filled == 8) row.push_back(static_cast<char>(accumulator)), accumulator = 0, filled = 0;
    }
    if (filled > 0) row.push_back(static_cast<char>(accumulator << (8 - filled)));
  } else {
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = image.Pixel(x, y);
      if (bits == 16) {
        Put16(&row, Pack16(p, format.bitFields));
      } else {
        row.push_back(static_cast<char>(p[2]));
        row.push_back(static_cast<char>(p[1]));
        row.push_back(static_cast<char>(p[0]));
        if (bits == 32) row.push_back(static_cast<char>(0x7F));  // alpha, ignored
      }
    }
  }
  while (row.size() % 4 != 0) row.push_back('\0');
  return row;
}

std::string InfoHeader(const RgbImage& image, const BmpFormat& format, uint32_t paletteCount) {
  std::string header;
  if (format.coreHeader) {
    Put32(&header, 12);
    Put16(&header, image.width);
    Put16(&header, image.height);
    Put16(&header, 1);
    Put16(&header, format.bitsPerPixel);
    return header;
  }
  Put32(&header, 40);
  Put32(&header, static_cast<uint32_t>(image.width));
  Put32(&header, static_cast<uint32_t>(format.topDown ? -image.height : image.height));
  Put16(&header, 1);
  Put16(&header, format.bitsPerPixel);
  Put32(&header, format.bitFields ? 3 : 0);
  Put32(&header, 0);  // image size: may be 0 for uncompressed images
  Put32(&header, 2835);
  Put32(&header, 2835);
  Put32(&header, paletteCount);
  Put32(&header, 0);
  if (format.bitFields && format.bitsPerPixel == 16) {
    Put32(&header, 0xF800), Put32(&header, 0x07E0), Put32(&header, 0x001F);
  } else if (format.bitFields) {
    Put32(&header, 0x00FF0000), Put32(&header, 0x0000FF00), Put32(&header, 0x000000FF);
  }
  return header;
}

std::string Palette(const BmpFormat& format) {
  std::string palette;
  if (format.bitsPerPixel > 8) return palette;
  for (int i = 0; i < PaletteLevels(format.bitsPerPixel); ++i) {
    uint8_t gray = PaletteGray(i, format.bitsPerPixel);
    palette.append(3, static_cast<char>(gray));
    if (!format.coreHeader) palette.push_back('\0');
  }
  return palette;
}

}  // namespace

RgbImage MakePattern(int width, int height, uint32_t seed) {
  struct Blob {
    double x, y, radius, weight[3];
  };
  uint32_t state = seed * 2654435761u + 12345u;
  Blob blobs[6];
  for (Blob& blob : blobs) {
    blob.x = NextRandom(&state) % 1000 / 1000.0;
    blob.y = NextRandom(&state) % 1000 / 1000.0;
    blob.radius = 0.08 + NextRandom(&state) % 200 / 1000.0;
    for (double& w : blob.weight) w = static_cast<int>(NextRandom(&state) % 201) - 100.0;
  }
  RgbImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double u = (x + 0.5) / width, v = (y + 0.5) / height;
      for (int c = 0; c < 3; ++c) {
        double value = 128;
        for (const Blob& blob : blobs) {
          double d2 = ((u - blob.x) * (u - blob.x) + (v - blob.y) * (v - blob.y)) /
                      (blob.radius * blob.radius);
          value += blob.weight[c] * std::exp(-d2);
        }
        image.rgb[(static_cast<size_t>(y) * width + x) * 3 + c] =
            static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, value))));
      }
    }
  }
  return image;
}

RgbImage Inverted(const RgbImage& image) {
  RgbImage inverted = image;
  for (uint8_t& value : inverted.rgb) value = static_cast<uint8_t>(255 - value);
  return inverted;
}

RgbImage MakeFlat(int width, int height, uint8_t red, uint8_t green, uint8_t blue) {
  RgbImage image{width, height, {}};
  for (int i = 0; i < width * height; ++i) image.rgb.insert(image.rgb.end(), {red, green, blue});
  return image;
}

GrayImage LuminanceOf(const RgbImage& image) {
  GrayImage gray{image.width, image.height, {}};
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = image.Pixel(x, y);
      gray.pixels.push_back(Luminance(p[0], p[1], p[2]));
    }
  }
  return gray;
}

std::string EncodeBmp(const RgbImage& image, const BmpFormat& format) {
  std::string palette = Palette(format);
  std::string header = InfoHeader(image, format, 0);
  std::string pixels;
  for (int row = 0; row < image.height; ++row) {
    int y = format.topDown ? row : image.height - 1 - row;
    pixels += PixelRow(image, y, format);
  }
  uint32_t offset = static_cast<uint32_t>(14 + header.size() + palette.size());
  std::string file = "BM";
  Put32(&file, offset + static_cast<uint32_t>(pixels.size()));
  Put32(&file, 0);
  Put32(&file, offset);
  return file + header + palette + pixels;
}

GrayImage ExpectedGray(const RgbImage& image, const BmpFormat& format) {
  GrayImage gray = LuminanceOf(image);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = image.Pixel(x, y);
      uint8_t& out = gray.pixels[static_cast<size_t>(y) * image.width + x];
      if (format.bitsPerPixel <= 8) {
        out = PaletteGray(PaletteIndex(out, format.bitsPerPixel), format.bitsPerPixel);
      } else if (format.bitsPerPixel == 16) {
        bool wideGreen = format.bitFields;
        out = Luminance(Expand(p[0] >> 3, 31),
                        Expand(p[1] >> (wideGreen ? 2 : 3), wideGreen ? 63 : 31),
                        Expand(p[2] >> 3, 31));
      }
    }
  }
  return gray;
}

std::string EncodeJpeg(const RgbImage& image, int quality, bool grayscale, bool progressive) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);  // test images are always valid: errors end the test
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = grayscale ? 1 : 3;
  info.in_color_space = grayscale ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  GrayImage gray = LuminanceOf(image);
  while (info.next_scanline < info.image_height) {
    size_t y = info.next_scanline;
    JSAMPROW row = grayscale ? &gray.pixels[y * image.width]
                             : const_cast<JSAMPROW>(&image.rgb[y * image.width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string bytes(reinterpret_cast<char*>(buffer), size);
  free(buffer);
  return bytes;
}

}  // namespace nodeservice::testing
