/*
 * Checks DecodeImage on BMP and JPEG bytes produced by the test encoders. Results are compared as
 * luminance through the Decode helper, and failures as the start of the error text through
 * Outcome. BMP cases cover each supported layout and a malformed header field at each standard
 * offset. JPEG cases cover colour, gray, progressive, truncated and mended data, and the size
 * limit.
 */
#include "tools/node-service/image_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tools/node-service/byte_order.h"
#include "tools/node-service/test_images.h"

namespace nodeservice {
namespace {

using testing::BmpFormat;
using testing::EncodeBmp;
using testing::EncodeJpeg;
using testing::MakePattern;

// Lets std::string buffers, including ones holding zero bytes, be passed as decoder input without
// copying.
const uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// Decodes and takes the luminance, which the expected images give.
bool Decode(const std::string& bytes, GrayImage* image, std::string* error) {
  RgbImage decoded;
  if (!DecodeImage(Bytes(bytes), bytes.size(), &decoded, error)) return false;
  *image = LuminanceOf(decoded);
  return true;
}

// The error text when decoding fails, or "decoded".
std::string Outcome(const std::string& bytes) {
  GrayImage image;
  std::string error;
  // Tests compare this with rfind(prefix, 0) == 0, so an expected error only has to match the
  // start of the message.
  return Decode(bytes, &image, &error) ? "decoded" : error;
}

TEST(ImageDecoderTest, EveryBmpFormatDecodesToTheExpectedLuminance) {
  // 7 x 5: odd widths make every format pad its rows.
  testing::RgbImage source = MakePattern(7, 5, 3);
  // Each BmpFormat reads, from the case names, as bits per pixel, top-down rows, core header and
  // bit-field masks. The expected luminance comes from ExpectedGray because formats with fewer
  // bits cannot hold the source colours exactly.
  struct Case {
    const char* name;
    BmpFormat format;
  } cases[] = {
      {"24 bits bottom-up", {24, false, false, false}},
      {"24 bits top-down", {24, true, false, false}},
      {"32 bits bottom-up", {32, false, false, false}},
      {"32 bits top-down", {32, true, false, false}},
      {"32 bits with masks", {32, false, false, true}},
      {"16 bits 5-5-5", {16, false, false, false}},
      {"16 bits 5-6-5 masks", {16, true, false, true}},
      {"8 bits bottom-up", {8, false, false, false}},
      {"8 bits top-down", {8, true, false, false}},
      {"4 bits", {4, false, false, false}},
      {"1 bit top-down", {1, true, false, false}},
      {"core header 24 bits", {24, false, true, false}},
      {"core header 8 bits", {8, false, true, false}},
  };
  for (const Case& c : cases) {
    GrayImage image;
    std::string error;
    ASSERT_TRUE(Decode(EncodeBmp(source, c.format), &image, &error)) << c.name << ": " << error;
    GrayImage expected = testing::ExpectedGray(source, c.format);
    EXPECT_EQ(image.width, 7) << c.name;
    EXPECT_EQ(image.height, 5) << c.name;
    EXPECT_EQ(image.pixels, expected.pixels) << c.name;
  }
}

TEST(ImageDecoderTest, APaletteIndexBeyondThePaletteReadsAsBlack) {
  testing::RgbImage white = testing::MakeFlat(4, 1, 255, 255, 255);
  std::string bmp = EncodeBmp(white, {8, false, false, false});
  // Offset 46 is the colours-used field: the 14-byte file header plus 32 bytes into the info
  // header. The test expects each white pixel's index to fall outside the two remaining palette
  // entries.
  base::WriteLe32(reinterpret_cast<uint8_t*>(bmp.data()) + 46, 2);  // only two palette colours
  GrayImage image;
  std::string error;
  ASSERT_TRUE(Decode(bmp, &image, &error)) << error;
  EXPECT_EQ(image.pixels, std::vector<uint8_t>(4, 0));
}

TEST(ImageDecoderTest, MalformedBmpHeadersAreRefused) {
  const std::string valid = EncodeBmp(MakePattern(6, 4, 1), {24, false, false, false});
  // The offsets below follow the standard BMP layout: 10 pixel offset, 14 info header size, 18
  // width, 22 height, 26 planes, 28 bits per pixel, 30 compression. 54 is the first colour mask
  // after a 40-byte info header.
  auto with32 = [&](size_t offset, uint32_t value) {
    std::string bmp = valid;
    base::WriteLe32(reinterpret_cast<uint8_t*>(bmp.data()) + offset, value);
    return bmp;
  };
  auto with16 = [&](size_t offset, uint16_t value) {
    std::string bmp = valid;
    bmp[offset] = static_cast<char>(value & 0xFF);
    bmp[offset + 1] = static_cast<char>(value >> 8);
    return bmp;
  };
  // The palette starts at 54 with four bytes per colour, so cutting at 60 leaves it short. 257
  // colours exceeds the 256 that 8 bits can index.
  std::string paletted = EncodeBmp(MakePattern(6, 4, 1), {8, false, false, false});
  std::string tooManyColours = paletted;
  base::WriteLe32(reinterpret_cast<uint8_t*>(tooManyColours.data()) + 46, 257);
  std::string badMask = EncodeBmp(MakePattern(6, 4, 1), {32, false, false, true});
  // 0x00FF00FF has two separate runs of set bits.
  base::WriteLe32(reinterpret_cast<uint8_t*>(badMask.data()) + 54, 0x00FF00FF);
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"file header only", valid.substr(0, 14), "not a BMP image"},
      {"info header cut", valid.substr(0, 30), "BMP header is truncated"},
      {"last pixel byte missing", valid.substr(0, valid.size() - 1),
       "BMP pixel data lies beyond the end of the image"},
      {"header size 20", with32(14, 20), "BMP info header of 20 bytes"},
      {"header size 4000", with32(14, 4000), "BMP info header of 4000 bytes"},
      {"width 0", with32(18, 0), "BMP size 0x4 is not allowed"},
      {"negative width", with32(18, static_cast<uint32_t>(-6)), "BMP size -6x4 is not allowed"},
      {"height 0", with32(22, 0), "BMP size 6x0 is not allowed"},
      {"most negative height", with32(22, 0x80000000u), "BMP size 6x2147483648 is not allowed"},
      {"width too large", with32(18, 30000), "BMP size 30000x4 is not allowed"},
      {"wide image, little data", with32(18, 20000),
       "BMP pixel data lies beyond the end of the image"},
      {"two planes", with16(26, 2), "BMP plane count is not 1"},
      {"7 bits per pixel", with16(28, 7), "BMP with 7 bits per pixel is not supported"},
      {"run-length compression", with32(30, 1), "compressed BMP (method 1) is not supported"},
      {"pixel offset beyond the end", with32(10, 100000), "BMP pixel data offset 100000"},
      {"pixel offset inside the header", with32(10, 20), "BMP pixel data offset 20"},
      {"palette larger than 8 bits allow", tooManyColours, "BMP palette of 257 colours for 8 bits"},
      {"palette beyond the end", paletted.substr(0, 60),
       "BMP palette lies beyond the end of the image"},
      {"mask in two runs", badMask, "BMP colour mask is not one run of bits"},
  };
  for (const Case& c : cases) {
    std::string outcome = Outcome(c.bytes);
    EXPECT_EQ(outcome.rfind(c.error, 0), 0u) << c.name << ": " << outcome;
  }
  // 5000 x 5000 is 25,000,000 pixels. Each side is within 20000, but the total exceeds 16 * 1024 *
  // 1024 = 16,777,216, so only the pixel-count limit refuses it.
  std::string huge = with32(18, 5000);
  base::WriteLe32(reinterpret_cast<uint8_t*>(huge.data()) + 22, 5000);
  EXPECT_EQ(Outcome(huge), "BMP size 5000x5000 is not allowed");
}

// The encoding is lossy, so the test accepts a mean absolute luminance difference under 3 levels
// instead of equality.
TEST(ImageDecoderTest, ColourGrayAndProgressiveJpegsDecodeCloseToTheSource) {
  testing::RgbImage source = MakePattern(64, 48, 7);
  GrayImage expected = testing::LuminanceOf(source);
  struct Case {
    const char* name;
    bool grayscale;
    bool progressive;
  } cases[] = {{"colour", false, false}, {"grayscale", true, false}, {"progressive", false, true}};
  for (const Case& c : cases) {
    GrayImage image;
    std::string error;
    ASSERT_TRUE(Decode(EncodeJpeg(source, 95, c.grayscale, c.progressive), &image, &error))
        << c.name << ": " << error;
    ASSERT_EQ(image.width, 64) << c.name;
    ASSERT_EQ(image.height, 48) << c.name;
    double difference = 0;
    for (size_t i = 0; i < image.pixels.size(); ++i) {
      difference += std::abs(image.pixels[i] - expected.pixels[i]);
    }
    EXPECT_LT(difference / image.pixels.size(), 3.0) << c.name;
  }
}

// FF D8 00 passes DecodeImage's two-byte check, yet DecodeJpeg needs four bytes and answers "not a
// JPEG image". A cut inside the scan reaches the end-of-data warning, while header damage makes
// the library itself fail.
TEST(ImageDecoderTest, TruncatedDamagedAndForeignDataIsRefused) {
  const std::string jpeg = EncodeJpeg(MakePattern(256, 192, 7), 90);
  std::string damagedHeader = jpeg;
  for (size_t i = 2; i < 40; ++i) damagedHeader[i] = '\x55';
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"JPEG cut in its scan", jpeg.substr(0, jpeg.size() * 3 / 4),
       "JPEG data ends before the end of the image"},
      {"JPEG cut in its header", jpeg.substr(0, 30), "JPEG decoding failed: "},
      {"JPEG start marker only", std::string("\xFF\xD8\xFF\xD9", 4), "JPEG decoding failed: "},
      {"JPEG header overwritten", damagedHeader, "JPEG decoding failed: "},
      {"three bytes", std::string("\xFF\xD8\x00", 3), "not a JPEG image"},
      {"PNG", std::string("\x89PNG\r\n\x1A\n", 8), "the image is neither a BMP nor a JPEG"},
      {"empty", "", "the image is neither a BMP nor a JPEG"},
  };
  for (const Case& c : cases) {
    std::string outcome = Outcome(c.bytes);
    EXPECT_EQ(outcome.rfind(c.error, 0), 0u) << c.name << ": " << outcome;
  }
}

TEST(ImageDecoderTest, JpegsWhoseEndMarkerTheBrokerMendedStillDecode) {
  // The broker overwrites the last two bytes of a JPEG without its end marker with FF D9.
  auto mended = [](std::string jpeg) {
    jpeg[jpeg.size() - 2] = '\xFF';
    jpeg[jpeg.size() - 1] = '\xD9';
    return jpeg;
  };
  const std::string jpeg = EncodeJpeg(MakePattern(256, 192, 7), 90);
  // The appended two bytes are overwritten, so the first case restores the original file. The
  // second leaves a cut scan ending in FF D9, which decodes because no end-of-data warning is
  // raised.
  EXPECT_EQ(Outcome(mended(jpeg + "\x12\x34")), "decoded");
  EXPECT_EQ(Outcome(mended(jpeg.substr(0, jpeg.size() * 3 / 4))), "decoded");
}

TEST(ImageDecoderTest, AJpegLargerThanTheLimitIsRefusedBeforeDecoding) {
  // The header alone gives 20001 x 1, and DecodeJpeg refuses it before allocating the pixel
  // buffer.
  std::string wide = EncodeJpeg(testing::MakeFlat(kMaxImageSide + 1, 1, 9, 9, 9), 50, true);
  EXPECT_EQ(Outcome(wide), "JPEG size 20001x1 is not allowed");
}

}  // namespace
}  // namespace nodeservice
