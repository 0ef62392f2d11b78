/*
 * Builds deterministic test inputs for the image decoder: colour patterns, BMP files assembled
 * byte by byte in several bit depths and header layouts, JPEGs encoded through libjpeg, and face
 * crops resampled from group photos. EncodeBmp joins a file header, an info header, an optional
 * gray palette and padded pixel rows. ExpectedGray predicts the gray a decoder must return by
 * repeating the same palette quantisation or 16-bit truncation. FaceImage takes a face square from
 * kSpots and samples a decoded group photo, which a mutex-guarded cache decodes once and keeps for
 * the rest of the process. Random values come from a linear congruential generator, so the same
 * seed always gives the same output.
 */
#include "tools/node-service/test_images.h"

#include <jpeglib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "tools/node-service/image_decoder.h"

namespace nodeservice::testing {
namespace {

// Writes the low byte first, as BMP's little-endian fields require; bits above the low 16 are
// dropped.
void Put16(std::string* out, uint32_t value) {
  out->push_back(static_cast<char>(value & 0xFF));
  out->push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string* out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// Returns the upper 24 bits of the new state, because the low bits of such a generator repeat with
// short periods.
uint32_t NextRandom(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

// The gray level of a palette entry and the index that a luminance maps to.
int PaletteLevels(int bits) {
  return 1 << bits;
}
// Index and gray are inverse scalings, and PaletteIndex truncates: with 2 bits there are 4 levels,
// gray 200 gives 200*3/255 = 2, and index 2 gives 2*255/3 = 170.
uint8_t PaletteGray(int index, int bits) {
  return static_cast<uint8_t>(index * 255 / (PaletteLevels(bits) - 1));
}
int PaletteIndex(uint8_t gray, int bits) {
  return gray * (PaletteLevels(bits) - 1) / 255;
}

// Keeps the top bits of each channel: 5-6-5 packs (255,128,0) into (31<<11)|(32<<5)|0 = 0xFC00;
// 5-5-5 leaves bit 15 zero.
uint32_t Pack16(const uint8_t* pixel, bool fiveSixFive) {
  if (fiveSixFive) return ((pixel[0] >> 3) << 11) | ((pixel[1] >> 2) << 5) | (pixel[2] >> 3);
  return ((pixel[0] >> 3) << 10) | ((pixel[1] >> 3) << 5) | (pixel[2] >> 3);
}

// Scales 0..maximum back to 0..255 with rounding: 25 of 31 gives (6375+15)/31 = 206.
uint8_t Expand(uint32_t value, uint32_t maximum) {
  return static_cast<uint8_t>((value * 255 + maximum / 2) / maximum);
}

// At 8 bits or fewer, palette indices are packed with the first pixel in the highest bits. A
// partial last byte is shifted to the top, so width 3 at 1 bit gives one byte with its low 5 bits
// zero. Wider pixels are stored blue first, and every row is padded to a multiple of 4 bytes.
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

// The 12-byte core header has only 16-bit sizes and no compression field. The 40-byte header marks
// a top-down image with a negative height, and compression 3 means bit fields. A palette count of
// 0 means the full 2^bits entries.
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
  // 2835 pixels per metre in each direction, about 72 dots per inch.
  Put32(&header, 2835);
  Put32(&header, 2835);
  Put32(&header, paletteCount);
  Put32(&header, 0);
  // The three masks (red, green, blue) follow the 40-byte header and count toward the pixel
  // offset.
  if (format.bitFields && format.bitsPerPixel == 16) {
    Put32(&header, 0xF800), Put32(&header, 0x07E0), Put32(&header, 0x001F);
  } else if (format.bitFields) {
    Put32(&header, 0x00FF0000), Put32(&header, 0x0000FF00), Put32(&header, 0x000000FF);
  }
  return header;
}

// Empty above 8 bits per pixel. Entries take 4 bytes (blue, green, red, reserved) after the
// 40-byte header and 3 bytes after the core header; because every entry is gray, the channel order
// makes no difference.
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

// Adds six Gaussian blobs to a mid-gray of 128 and clamps the result. Centres fall in 0..0.999,
// radii in 0.08..0.279 and per-channel weights in -100..100. The seed is scrambled first, so
// neighbouring seeds start far apart.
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
      // Samples at pixel centres in the unit square, so the same seed gives the same picture at
      // any size.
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

// Rows go bottom-up unless topDown is set. The pixel offset is the 14-byte file header plus the
// info header (masks included) plus the palette, and the size field is that offset plus the pixel
// bytes.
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

// Starts from the exact luminance, which stays as it is for 24 and 32 bits. Paletted formats are
// quantised again. For 16 bits the luminance is recomputed from truncated, re-expanded channels: a
// red of 200 becomes 25, then 206.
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

// jpeg_mem_dest allocates the output buffer, which is copied into the string and then freed. Gray
// input uses the luminance rows, and RGB input passes the image's own rows. The const_cast is
// needed only because libjpeg's row type is not const.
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
  // Each jpeg_write_scanlines call advances next_scanline by the single row given.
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

namespace {

// photo is the group photo number, 1 to 6.
struct FaceSpot {
  int photo;
  int left, top, width;  // the detector's square
};

// Person i is kSpots[i]; the last entry is person 1 again, in another photo.
constexpr FaceSpot kSpots[] = {
    {1, 376, 376, 216},  {1, 1451, 233, 216}, {1, 830, 472, 216},  {2, 1448, 214, 180},
    {3, 567, 376, 216},  {3, 1499, 352, 216}, {4, 1229, 194, 180}, {4, 615, 113, 216},
    {4, 950, 209, 216},  {5, 642, 476, 151},  {5, 376, 926, 216},  {5, 791, 134, 180},
    {5, 1090, 254, 180}, {5, 1380, 448, 216}, {6, 1165, 376, 216}, {6, 639, 376, 216},
    {6, 257, 543, 216},  {6, 1451, 328, 216}, {3, 1025, 251, 259},
};
// Ties the table to kPeople faces plus the one extra entry for person 1's second photo.
static_assert(sizeof(kSpots) / sizeof(kSpots[0]) == kPeople + 1);

// The lock is held while decoding, so concurrent callers decode each photo only once. The returned
// references stay valid because std::map nodes never move. A failed decode aborts.
const RgbImage& GroupPhoto(int photo) {
  static std::mutex lock;
  static std::map<int, RgbImage> decoded;
  std::lock_guard<std::mutex> hold(lock);
  auto found = decoded.find(photo);
  if (found != decoded.end()) return found->second;
  std::string bytes = GroupPhotoJpeg(photo);
  RgbImage image;
  std::string error;
  if (!DecodeImage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &image, &error)) {
    fprintf(stderr, "group photo %d: %s\n", photo, error.c_str());
    abort();
  }
  return decoded.emplace(photo, std::move(image)).first->second;
}

// Rounds, then limits the value to 0..255.
uint8_t Clamped(double value) {
  return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, value))));
}

}  // namespace

// Each entry pairs a cut with the JPEG quality it is encoded at. The quality 30 entry keeps the
// default cut, so only compression changes.
const Alteration kAlterations[8] = {
    {"cut wider and smaller", {.side = 3.0, .pixels = 150}, 90},
    {"darker", {.brightness = 0.6}, 90},
    {"brighter", {.brightness = 1.35}, 90},
    {"JPEG quality 30", {}, 30},
    {"turned 10 degrees", {.angle = 10}, 90},
    {"turned -10 degrees", {.angle = -10}, 90},
    {"small, off centre in 640x480",
     {.side = 1.6, .pixels = 110, .frameWidth = 640, .frameHeight = 480, .left = 430, .top = 60},
     90},
    {"large in 640x480",
     {.side = 1.5, .pixels = 420, .frameWidth = 640, .frameHeight = 480, .left = 100, .top = 30},
     90},
};

// Reads the whole file as bytes; a missing file aborts with an install hint.
std::string GroupPhotoJpeg(int photo) {
  std::string path =
      std::string(ROVUZAVEVU_FACE_PHOTOS) + "/sample" + std::to_string(photo) + ".jpg";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "%s is missing: run scripts/install-deps.sh\n", path.c_str());
    abort();
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Each output pixel's offset from the square's centre is turned by the angle and scaled by step
// into photo coordinates. The default cut of a 216-pixel face gives step 2*216/200 = 2.16. Pixels
// outside the frame, or whose 2x2 neighbourhood leaves the photo, stay gray 128.
RgbImage FaceImage(int person, const FaceCut& cut) {
  const FaceSpot& spot = kSpots[person];
  const RgbImage& photo = GroupPhoto(spot.photo);
  double centreX = spot.left + spot.width / 2.0, centreY = spot.top + spot.width / 2.0;
  double step = cut.side * spot.width / cut.pixels;  // photo pixels per output pixel
  double radians = cut.angle * M_PI / 180;
  double cosine = std::cos(radians) * step, sine = std::sin(radians) * step;
  int width = cut.frameWidth > 0 ? cut.frameWidth : cut.pixels;
  int height = cut.frameHeight > 0 ? cut.frameHeight : cut.pixels;
  RgbImage out = MakeFlat(width, height, 128, 128, 128);
  for (int y = 0; y < cut.pixels; ++y) {
    for (int x = 0; x < cut.pixels; ++x) {
      int outX = cut.left + x, outY = cut.top + y;
      if (outX < 0 || outY < 0 || outX >= width || outY >= height) continue;
      // Bilinear sampling of the photo at the turned, scaled position.
      double dx = x - cut.pixels / 2.0, dy = y - cut.pixels / 2.0;
      double sx = centreX + cosine * dx - sine * dy, sy = centreY + sine * dx + cosine * dy;
      int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
      // Bilinear sampling also reads x0+1 and y0+1, so both must lie inside the photo.
      if (x0 < 0 || y0 < 0 || x0 + 1 >= photo.width || y0 + 1 >= photo.height) continue;
      double fx = sx - x0, fy = sy - y0;
      uint8_t* target = &out.rgb[(static_cast<size_t>(outY) * width + outX) * 3];
      for (int c = 0; c < 3; ++c) {
        double value =
            (1 - fy) * ((1 - fx) * photo.Pixel(x0, y0)[c] + fx * photo.Pixel(x0 + 1, y0)[c]) +
            fy * ((1 - fx) * photo.Pixel(x0, y0 + 1)[c] + fx * photo.Pixel(x0 + 1, y0 + 1)[c]);
        target[c] = Clamped(value * cut.brightness);
      }
    }
  }
  return out;
}

// Components are uniform in -1..1 in steps of 0.0001 and are then divided by the vector's length.
Descriptor RandomDescriptor(uint32_t seed) {
  uint32_t state = seed * 2654435761u + 1;
  Descriptor descriptor;
  double length = 0;
  for (float& value : descriptor.values) {
    value = static_cast<float>(NextRandom(&state) % 20001) / 10000.0f - 1.0f;
    length += value * value;
  }
  for (float& value : descriptor.values) value = static_cast<float>(value / std::sqrt(length));
  return descriptor;
}

// Encoded as baseline colour, not grayscale or progressive.
std::string FaceJpeg(int person, const FaceCut& cut, int quality) {
  return EncodeJpeg(FaceImage(person, cut), quality);
}

}  // namespace nodeservice::testing
