/*
 * Table-driven tests of the image checks. Each case builds a request body, runs one check on it
 * with a 256-byte error buffer, and compares the result with the expected error text or, for a
 * passing check, the unchanged buffer and the image after mending. Further tests check that the
 * error text is cut to size - 1 and which texts IsImageExtractionError accepts.
 */
#include "frontend/image_validation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace frontend {
namespace {

// A body of the form of kind 120: 101 header bytes, L, the image, and `extra` bytes after it.
// The declared length may differ from the image's real size to reach past the end.
std::vector<uint8_t> Body(const std::vector<uint8_t>& image, int32_t declared, size_t extra = 0) {
  // 101 zero header bytes with the kind at byte 0, then room for the 4-byte length at offset 101.
  std::vector<uint8_t> body(101, 0);
  body[0] = 120;
  body.resize(105);
  // The declared length is copied raw in host order, so negative or oversized values reach the
  // check.
  memcpy(body.data() + 101, &declared, 4);
  body.insert(body.end(), image.begin(), image.end());
  body.resize(body.size() + extra, 0);
  return body;
}

// The declared length equals the real image size, so the message length is 105 + size.
std::vector<uint8_t> Body(const std::vector<uint8_t>& image) {
  return Body(image, static_cast<int32_t>(image.size()));
}

using Check = bool (*)(uint8_t*, uint32_t, char*, int32_t);

// Check takes a non-const view; ValidateBitmapBuffer's const parameter gives it a different
// function type, so this wrapper adapts it.
bool Bitmap(uint8_t* view, uint32_t length, char* error, int32_t size) {
  return ValidateBitmapBuffer(view, length, error, size);
}

struct Case {
  const char* name;
  Check check;
  std::vector<uint8_t> body;
  bool passes;
  std::string text;                 // the error text, or empty
  std::vector<uint8_t> imageAfter;  // the image after a passing check (mending), or empty
};

TEST(ImageValidationTest, Cases) {
  const std::string jpgLength = "Failed extracting template from image. Bad JPG buffer length: ";
  const std::string imageLength = "Failed extracting template from image. Message length: ";
  // Message lengths follow from 105 + image + extra: a 3-byte image gives 108; a 4-byte image
  // declared as 5 gives 109 against 110 needed. The negative case has 112 bytes and passes the
  // bounds test, but -1 is below the minimum of 3.
  std::vector<Case> cases = {
      {"BMP passes whatever its end", Bitmap, Body({'B', 'M', 1, 2, 3}), true, "", {}},
      {"BMP header wrong",
       Bitmap,
       Body({0x89, 0x50, 1, 2}),
       false,
       "Failed extracting template from image. Bad image buffer header: ffffff89 50",
       {}},
      {"BMP shorter than 4",
       Bitmap,
       Body({'B', 'M', 0}),
       false,
       imageLength + "108.  Image buffer length: 3",
       {}},
      {"JPEG ending FF D9 kept",
       ValidateJpegBuffer,
       Body({0xFF, 0xD8, 7, 0xFF, 0xD9}),
       true,
       "",
       {0xFF, 0xD8, 7, 0xFF, 0xD9}},
      {"JPEG ending FF D9 00 kept",
       ValidateJpegBuffer,
       Body({0xFF, 0xD8, 0xFF, 0xD9, 0}),
       true,
       "",
       {0xFF, 0xD8, 0xFF, 0xD9, 0}},
      {"JPEG with damaged end mended",
       ValidateJpegBuffer,
       Body({0xFF, 0xD8, 1, 2, 0xFF, 0xD8}),
       true,
       "",
       {0xFF, 0xD8, 1, 2, 0xFF, 0xD9}},
      {"3-byte JPEG passes the JPG checks, mended",
       ValidateJpegBuffer,
       Body({0xFF, 0xD8, 0}),
       true,
       "",
       {0xFF, 0xFF, 0xD9}},
      {"3-byte JPEG fails the image-buffer check",
       ValidateImageBuffer,
       Body({0xFF, 0xD8, 0}),
       false,
       imageLength + "108.  Image buffer length: 3",
       {}},
      {"PNG header in the JPG check",
       ValidateJpegBuffer,
       Body({0x89, 0x50, 0x4E, 0x47}),
       false,
       "Failed extracting template from image. Bad JPG buffer header: ffffff89 50",
       {}},
      {"image one byte past the end (JPG)",
       ValidateJpegBuffer,
       Body({0xFF, 0xD8, 1, 0xFF}, 5),
       false,
       jpgLength + "5",
       {}},
      {"image one byte past the end (image buffer)",
       ValidateImageBuffer,
       Body({0xFF, 0xD8, 1, 0xFF}, 5),
       false,
       imageLength + "109.  Image buffer length: 5",
       {}},
      {"negative length",
       ValidateJpegBuffer,
       Body({0xFF, 0xD8, 1}, -1, 4),
       false,
       jpgLength + "-1",
       {}},
      {"huge length",
       ValidateImageBuffer,
       Body({0xFF, 0xD8, 1, 2}, 0x7FFFFFFF),
       false,
       imageLength + "109.  Image buffer length: 2147483647",
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    char error[256];
    // An 'x' fill, terminated at the last byte, shows whether a passing check wrote anything.
    memset(error, 'x', sizeof error);
    error[255] = '\0';
    std::string before = error;
    bool passed = c.check(c.body.data(), static_cast<uint32_t>(c.body.size()), error, 256);
    EXPECT_EQ(passed, c.passes);
    if (c.passes) {
      EXPECT_EQ(std::string(error), before);  // a passing check leaves the buffer alone
      if (!c.imageAfter.empty()) {
        // The compared image runs to the end of the body, so any extra bytes would count too; the
        // mending cases have none.
        EXPECT_EQ(std::vector<uint8_t>(c.body.begin() + 105, c.body.end()), c.imageAfter);
      }
    } else {
      EXPECT_EQ(std::string(error), c.text);
    }
  }
}

TEST(ImageValidationTest, TextIsCutToSizeMinusOne) {
  // A PNG header fails the JPG header test; with a 12-byte buffer only the first 11 characters
  // remain.
  std::vector<uint8_t> body = Body({0x89, 0x50, 0, 0});
  char error[12];
  EXPECT_FALSE(ValidateJpegBuffer(body.data(), static_cast<uint32_t>(body.size()), error, 12));
  EXPECT_STREQ(error, "Failed extr");
}

TEST(ImageValidationTest, ImageExtractionErrors) {
  EXPECT_TRUE(IsImageExtractionError("Failed extracting template from image"));
  EXPECT_TRUE(IsImageExtractionError("Failed extracting template from image. Bad JPG ..."));
  EXPECT_TRUE(IsImageExtractionError("Error creating bitmap from JPG image whatever follows"));
  EXPECT_FALSE(IsImageExtractionError("No response from Node Service."));
  // The expectations require the full phrase with its exact case: lowercase text and a shortened
  // prefix both fail.
  EXPECT_FALSE(IsImageExtractionError("failed extracting template from image"));
  EXPECT_FALSE(IsImageExtractionError("Failed extracting"));
  EXPECT_FALSE(IsImageExtractionError(""));
}

}  // namespace
}  // namespace frontend
