#include "tools/node-service/descriptor.h"

#include <gtest/gtest.h>

#include "tools/node-service/image_decoder.h"
#include "tools/node-service/test_images.h"

namespace nodeservice {
namespace {

using testing::LuminanceOf;
using testing::MakePattern;

Descriptor Of(const testing::RgbImage& image) {
  return ComputeDescriptor(LuminanceOf(image));
}

Descriptor OfJpeg(const testing::RgbImage& image, int quality) {
  std::string jpeg = testing::EncodeJpeg(image, quality);
  GrayImage decoded;
  std::string error;
  EXPECT_TRUE(
      DecodeImage(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), &decoded, &error))
      << error;
  return ComputeDescriptor(decoded);
}

TEST(DescriptorTest, TheSameImageScores1000) {
  for (uint32_t seed : {1u, 2u, 3u, 40u}) {
    testing::RgbImage image = MakePattern(80, 100, seed);
    EXPECT_EQ(MatchScore(Of(image), Of(image)), 1000) << seed;
  }
  testing::RgbImage tiny = MakePattern(3, 2, 5);  // smaller than the grid: stretched
  EXPECT_EQ(MatchScore(Of(tiny), Of(tiny)), 1000);
}

TEST(DescriptorTest, ReencodedAndRescaledCopiesScoreHighDifferentImagesLower) {
  testing::RgbImage image = MakePattern(96, 128, 11);
  Descriptor original = Of(image);
  EXPECT_GE(MatchScore(original, OfJpeg(image, 75)), 980);
  EXPECT_GE(MatchScore(original, Of(MakePattern(192, 256, 11))), 980);
  for (uint32_t other : {12u, 13u, 14u, 15u, 16u}) {
    int score = MatchScore(original, Of(MakePattern(96, 128, other)));
    EXPECT_LT(score, 900) << other;
    EXPECT_GE(score, 0) << other;
  }
  EXPECT_EQ(MatchScore(original, Of(testing::Inverted(image))), 0);
}

TEST(DescriptorTest, ScoresLieIn0To1000AndAreSymmetric) {
  std::vector<Descriptor> descriptors;
  for (uint32_t seed = 20; seed < 30; ++seed) descriptors.push_back(Of(MakePattern(50, 40, seed)));
  descriptors.push_back(Of(testing::MakeFlat(50, 40, 10, 200, 30)));
  for (const Descriptor& first : descriptors) {
    for (const Descriptor& second : descriptors) {
      int score = MatchScore(first, second);
      EXPECT_GE(score, 0);
      EXPECT_LE(score, 1000);
      EXPECT_EQ(score, MatchScore(second, first));
    }
  }
}

TEST(DescriptorTest, ImagesWithoutContrastMatchEachOtherOnly) {
  Descriptor dark = Of(testing::MakeFlat(30, 30, 10, 10, 10));
  Descriptor bright = Of(testing::MakeFlat(64, 20, 250, 240, 230));
  EXPECT_EQ(MatchScore(dark, bright), 1000);
  EXPECT_EQ(MatchScore(dark, Of(MakePattern(30, 30, 1))), 0);
}

TEST(DescriptorTest, TheStoredFormRoundTripsAndRefusesOtherBytes) {
  Descriptor descriptor = Of(MakePattern(40, 40, 9));
  std::string stored = SerializeDescriptor(descriptor);
  ASSERT_EQ(stored.size(), kSerializedDescriptorSize);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(stored.data());
  Descriptor parsed;
  ASSERT_TRUE(ParseDescriptor(bytes, stored.size(), &parsed));
  EXPECT_EQ(parsed.cells, descriptor.cells);
  EXPECT_FALSE(ParseDescriptor(bytes, stored.size() - 1, &parsed));
  std::string otherVersion = stored;
  otherVersion[0] = 2;
  EXPECT_FALSE(ParseDescriptor(reinterpret_cast<const uint8_t*>(otherVersion.data()),
                               otherVersion.size(), &parsed));
}

}  // namespace
}  // namespace nodeservice
