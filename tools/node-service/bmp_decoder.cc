// BMP decoding. The file header is 14 bytes ("BM", file size, reserved, pixel data offset); the
// info header follows at offset 14 and starts with its own size: 12 for the old core header
// (16-bit width and height, 3-byte palette entries), 40 or more for the info header and its later
// versions (signed 32-bit width and height, compression, palette size; 4-byte palette entries).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "tools/node-service/byte_order.h"
#include "tools/node-service/image_decoder.h"

namespace nodeservice {
namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;
// Any header size from 40 to 124 is read as an info header; only the fields of its first 40 bytes
// are used.
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kLargestInfoHeaderSize = 124;
constexpr uint32_t kUncompressed = 0;  // BI_RGB
constexpr uint32_t kBitFields = 3;     // BI_BITFIELDS
// Colour masks are read at offset 54, right after the 40-byte part of the info header, whatever
// the header's actual size.
constexpr size_t kMasksOffset = kFileHeaderSize + kInfoHeaderSize;

struct BmpLayout {
  int64_t width = 0;
  int64_t height = 0;
  // Set when the stored height is negative; rows are then stored top first instead of bottom
  // first.
  bool topDown = false;
  uint32_t bitsPerPixel = 0;
  uint32_t compression = kUncompressed;
  uint32_t paletteCount = 0;
  size_t paletteOffset = 0;
  size_t paletteEntrySize = 4;
  size_t pixelOffset = 0;
  // Bytes per stored row, padded to a multiple of 4.
  uint64_t rowStride = 0;
  uint32_t masks[3] = {};  // red, green, blue for 16 and 32 bits
};

// One colour channel under a contiguous bit mask, scaled to 0..255.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t maximum = 0;

  // Rounds to the nearest value: a 5-bit channel value of 16 gives (16 × 255 + 15) / 31 = 132. A
  // zero mask leaves maximum 0, so the channel reads as 0.
  uint32_t Scale(uint32_t pixel) const {
    if (maximum == 0) return 0;
    return static_cast<uint32_t>(
        (static_cast<uint64_t>((pixel & mask) >> shift) * 255 + maximum / 2) / maximum);
  }
};

bool Refuse(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

// The mask is shifted down by its trailing zeros, and shifted & (shifted + 1) is zero only for a
// run 2^k - 1; for example, 0x03E0 shifts by 5 to 0x1F, which passes.
bool MakeChannel(uint32_t mask, Channel* channel) {
  channel->mask = mask;
  if (mask == 0) return true;
  channel->shift = std::countr_zero(mask);
  uint32_t shifted = mask >> channel->shift;
  if ((shifted & (shifted + 1)) != 0) return false;  // not one run of set bits
  channel->maximum = shifted;
  return true;
}

// The core header holds 16-bit unsigned fields (width 18, height 20, planes 22, bits 24), so these
// images are always bottom-up. Returns whether the plane count is 1.
bool ReadCoreHeader(const uint8_t* data, BmpLayout* layout) {
  layout->width = ReadLe16(data + 18);
  layout->height = ReadLe16(data + 20);
  layout->bitsPerPixel = ReadLe16(data + 24);
  layout->paletteEntrySize = 3;
  return ReadLe16(data + 22) == 1;
}

bool ReadInfoHeader(const uint8_t* data, BmpLayout* layout) {
  layout->width = static_cast<int32_t>(base::ReadLe32(data + 18));
  // Kept in int64 so that negating a height of INT32_MIN does not overflow.
  int64_t height = static_cast<int32_t>(base::ReadLe32(data + 22));
  layout->topDown = height < 0;
  layout->height = height < 0 ? -height : height;
  layout->bitsPerPixel = ReadLe16(data + 28);
  layout->compression = base::ReadLe32(data + 30);
  layout->paletteCount = base::ReadLe32(data + 46);
  return ReadLe16(data + 26) == 1;
}

// Accepts 1, 4, 8, 16, 24 or 32 bits. Bitfield compression is allowed only for 16 and 32 bits; any
// other non-zero method, including bitfields at 24 bits, is refused. Uncompressed 16 and 32 bits
// get fixed 5-5-5 and 8-8-8 masks.
bool CheckPixelFormat(const uint8_t* data, size_t length, BmpLayout* layout, std::string* error) {
  uint32_t bits = layout->bitsPerPixel;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return Refuse(error, "BMP with " + std::to_string(bits) + " bits per pixel is not supported");
  }
  bool masked = bits == 16 || bits == 32;
  if (layout->compression == kBitFields && masked) {
    // The three 4-byte masks occupy bytes 54 to 65.
    if (kMasksOffset + 12 > length) return Refuse(error, "BMP colour masks lie beyond the image");
    for (int i = 0; i < 3; ++i) layout->masks[i] = base::ReadLe32(data + kMasksOffset + 4 * i);
  } else if (layout->compression != kUncompressed) {
    return Refuse(error, "compressed BMP (method " + std::to_string(layout->compression) +
                             ") is not supported");
  } else if (bits == 16) {
    layout->masks[0] = 0x7C00, layout->masks[1] = 0x03E0, layout->masks[2] = 0x001F;
  } else if (bits == 32) {
    layout->masks[0] = 0xFF0000, layout->masks[1] = 0xFF00, layout->masks[2] = 0xFF;
  }
  return true;
}

// Only images of 8 bits or fewer have a palette. A count of 0 means the full 2^bits, and a larger
// count is refused. Entries start right after the info header and are 3 bytes for the core header,
// 4 otherwise.
bool CheckPalette(size_t length, uint32_t headerSize, BmpLayout* layout, std::string* error) {
  if (layout->bitsPerPixel > 8) return true;
  uint32_t largest = 1u << layout->bitsPerPixel;
  if (layout->paletteCount == 0) layout->paletteCount = largest;
  if (layout->paletteCount > largest) {
    return Refuse(error, "BMP palette of " + std::to_string(layout->paletteCount) +
                             " colours for " + std::to_string(layout->bitsPerPixel) + " bits");
  }
  layout->paletteOffset = kFileHeaderSize + headerSize;
  uint64_t end = layout->paletteOffset +
                 static_cast<uint64_t>(layout->paletteCount) * layout->paletteEntrySize;
  if (end > length) return Refuse(error, "BMP palette lies beyond the end of the image");
  return true;
}

bool CheckGeometry(const uint8_t* data, size_t length, uint32_t headerSize, BmpLayout* layout,
                   std::string* error) {
  // Size is checked first, before width and height feed into the stride and the pixel-data bound
  // below.
  if (!ImageSizeAllowed(layout->width, layout->height)) {
    return Refuse(error, "BMP size " + std::to_string(layout->width) + "x" +
                             std::to_string(layout->height) + " is not allowed");
  }
  layout->pixelOffset = base::ReadLe32(data + 10);
  // The pixel offset is read from byte 10 and must lie after both headers and not past the end,
  // which also keeps length - pixelOffset below from going negative.
  if (layout->pixelOffset < kFileHeaderSize + headerSize || layout->pixelOffset > length) {
    return Refuse(error, "BMP pixel data offset " + std::to_string(layout->pixelOffset) +
                             " is outside the image");
  }
  uint64_t rowBits = static_cast<uint64_t>(layout->width) * layout->bitsPerPixel;
  // Rounds each row up to whole 32-bit words: width 3 at 24 bits is 72 bits, which becomes 3
  // words, so 12 bytes.
  layout->rowStride = (rowBits + 31) / 32 * 4;
  if (layout->rowStride * static_cast<uint64_t>(layout->height) > length - layout->pixelOffset) {
    return Refuse(error, "BMP pixel data lies beyond the end of the image");
  }
  return true;
}

// Checks run in order, and each uses only fields the earlier ones checked: the signature and the
// 4-byte header size at offset 14 (hence at least 18 bytes), then the header's bounds, then its
// fields, pixel format, palette and geometry.
bool ReadLayout(const uint8_t* data, size_t length, BmpLayout* layout, std::string* error) {
  if (length < kFileHeaderSize + 4 || data[0] != 'B' || data[1] != 'M') {
    return Refuse(error, "not a BMP image");
  }
  uint32_t headerSize = base::ReadLe32(data + kFileHeaderSize);
  bool core = headerSize == kCoreHeaderSize;
  if (!core && (headerSize < kInfoHeaderSize || headerSize > kLargestInfoHeaderSize)) {
    return Refuse(error, "BMP info header of " + std::to_string(headerSize) + " bytes");
  }
  if (kFileHeaderSize + headerSize > length) return Refuse(error, "BMP header is truncated");
  bool onePlane = core ? ReadCoreHeader(data, layout) : ReadInfoHeader(data, layout);
  if (!onePlane) return Refuse(error, "BMP plane count is not 1");
  return CheckPixelFormat(data, length, layout, error) &&
         CheckPalette(length, headerSize, layout, error) &&
         CheckGeometry(data, length, headerSize, layout, error);
}

// Red, green and blue of every palette entry.
std::vector<uint8_t> PaletteColours(const uint8_t* data, const BmpLayout& layout) {
  // Sized for all 2^bits indices so that any index in a row finds an entry; indices at or beyond
  // paletteCount stay black.
  std::vector<uint8_t> colours(3 * (size_t{1} << layout.bitsPerPixel), 0);  // beyond: black
  for (uint32_t i = 0; i < layout.paletteCount; ++i) {
    const uint8_t* entry = data + layout.paletteOffset + i * layout.paletteEntrySize;
    colours[3 * i] = entry[2];  // stored blue, green, red
    colours[3 * i + 1] = entry[1];
    colours[3 * i + 2] = entry[0];
  }
  return colours;
}

// Pixels are packed most significant bits first: at 4 bits, x = 3 reads row[1] with shift 8 - 4 ×
// 2 = 0, its low nibble.
void DecodeIndexedRow(const uint8_t* row, const BmpLayout& layout,
                      const std::vector<uint8_t>& palette, uint8_t* out) {
  uint32_t bits = layout.bitsPerPixel;
  uint32_t perByte = 8 / bits;
  uint32_t valueMask = (1u << bits) - 1;
  for (int64_t x = 0; x < layout.width; ++x) {
    uint8_t byte = row[x / perByte];
    uint32_t shift = 8 - bits * (static_cast<uint32_t>(x % perByte) + 1);
    const uint8_t* colour = &palette[3 * ((byte >> shift) & valueMask)];
    std::copy(colour, colour + 3, out + 3 * x);
  }
}

void DecodeMaskedRow(const uint8_t* row, const BmpLayout& layout, const Channel* channels,
                     uint8_t* out) {
  for (int64_t x = 0; x < layout.width; ++x) {
    // 16-bit pixels take 2 bytes and 32-bit pixels 4, both little-endian.
    uint32_t pixel =
        layout.bitsPerPixel == 16 ? ReadLe16(row + 2 * x) : base::ReadLe32(row + 4 * x);
    for (int c = 0; c < 3; ++c) out[3 * x + c] = static_cast<uint8_t>(channels[c].Scale(pixel));
  }
}

// Each pixel is stored as blue, green, red and written out as red, green, blue.
void DecodeRgbRow(const uint8_t* row, const BmpLayout& layout, uint8_t* out) {
  for (int64_t x = 0; x < layout.width; ++x) {
    const uint8_t* pixel = row + 3 * x;
    out[3 * x] = pixel[2];
    out[3 * x + 1] = pixel[1];
    out[3 * x + 2] = pixel[0];
  }
}

}  // namespace

// Validates the layout, then builds the three channels and the palette, then fills a packed RGB
// buffer (3 bytes per pixel, no row padding) one output row at a time. Each row goes to the
// decoder for its bit depth. For 24-bit and indexed images the masks stay zero, so channel
// building passes and the channels go unused.
bool DecodeBmp(const uint8_t* data, size_t length, RgbImage* image, std::string* error) {
  BmpLayout layout;
  if (!ReadLayout(data, length, &layout, error)) return false;
  Channel channels[3];
  for (int i = 0; i < 3; ++i) {
    // A mask with gaps refuses the whole image, even if that channel's value would be small.
    if (!MakeChannel(layout.masks[i], &channels[i])) {
      return Refuse(error, "BMP colour mask is not one run of bits");
    }
  }
  std::vector<uint8_t> palette;
  if (layout.bitsPerPixel <= 8) palette = PaletteColours(data, layout);
  image->width = static_cast<int>(layout.width);
  image->height = static_cast<int>(layout.height);
  image->rgb.assign(static_cast<size_t>(3 * layout.width * layout.height), 0);
  for (int64_t y = 0; y < layout.height; ++y) {
    // Bottom-up files store the last row first: with height 4, output row 0 comes from stored row
    // 3.
    int64_t stored = layout.topDown ? y : layout.height - 1 - y;
    const uint8_t* row = data + layout.pixelOffset + stored * layout.rowStride;
    uint8_t* out = image->rgb.data() + 3 * y * layout.width;
    if (layout.bitsPerPixel <= 8) {
      DecodeIndexedRow(row, layout, palette, out);
    } else if (layout.bitsPerPixel == 24) {
      DecodeRgbRow(row, layout, out);
    } else {
      DecodeMaskedRow(row, layout, channels, out);
    }
  }
  return true;
}

}  // namespace nodeservice
