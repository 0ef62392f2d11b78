/*
 * Tests the distance-to-score mapping at chosen points and the vector distance against a plain
 * double sum. Also checks that the stored form round-trips while a wrong version, a short buffer
 * or a NaN value is refused.
 */
#include "tools/node-service/descriptor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tools/node-service/test_images.h"

namespace nodeservice {
namespace {

using testing::RandomDescriptor;

TEST(DescriptorTest, ScoresFollowTheDistanceMapping) {
  struct Case {
    double distance;
    int score;
  } cases[] = {{0, 1000}, {0.3, 750}, {0.6, 500}, {0.54, 550}, {1.2, 0}, {1.5, 0}, {-0.1, 1000}};
  for (const Case& c : cases) EXPECT_EQ(ScoreOfDistance(c.distance), c.score) << c.distance;
}

TEST(DescriptorTest, DistanceIsTheEuclideanOneAndSymmetric) {
  for (uint32_t seed = 1; seed < 20; ++seed) {
    Descriptor first = RandomDescriptor(seed), second = RandomDescriptor(seed + 100);
    // The distance sums 32 floats per pass, so index 127 sits in the last lane of the last pass.
    second.values[127] += 0.25f;  // the last lane counts too
    double expected = 0;
    for (size_t i = 0; i < kDescriptorDimensions; ++i) {
      expected += (first.values[i] - second.values[i]) * (first.values[i] - second.values[i]);
    }
    EXPECT_NEAR(SquaredDistance(first.values.data(), second.values.data()), expected, 1e-4);
    EXPECT_EQ(MatchScore(first, second), MatchScore(second, first));
    // Identical descriptors are at distance 0 and score 1000.
    EXPECT_EQ(MatchScore(first, first), 1000);
  }
}

TEST(DescriptorTest, StoredFormRoundTripsAndRefusesOtherForms) {
  Descriptor original = RandomDescriptor(7);
  std::string bytes = SerializeDescriptor(original);
  ASSERT_EQ(bytes.size(), kSerializedDescriptorSize);
  Descriptor parsed;
  ASSERT_TRUE(
      ParseDescriptor(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &parsed));
  EXPECT_EQ(parsed.values, original.values);

  Descriptor broken = original;
  broken.values[3] = std::numeric_limits<float>::quiet_NaN();
  std::string grid = bytes;
  // Only the version byte changes, so the length still matches and the version check alone refuses
  // it.
  grid[0] = static_cast<char>(kGridDescriptorVersion);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"grid version", grid},
      {"short", bytes.substr(0, bytes.size() - 1)},
      {"not a number", SerializeDescriptor(broken)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(
        ParseDescriptor(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &parsed))
        << c.name;
  }
}

}  // namespace
}  // namespace nodeservice
