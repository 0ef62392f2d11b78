/*
 * Compares descriptors by Euclidean distance, maps that distance linearly to a 0..1000 score, and
 * converts descriptors to and from their fixed-size little-endian stored form. MatchScore chains
 * SquaredDistance, a square root and ScoreOfDistance. ParseDescriptor checks the length, version
 * and dimension bytes before it reads any value.
 */
#include "tools/node-service/descriptor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tools/node-service/byte_order.h"

namespace nodeservice {

float SquaredDistance(const float* first, const float* second) {
  // Eight independent sums of four lanes each, so that the compiler keeps them in vector
  // registers without reordering a floating-point sum.
  using Lanes = float __attribute__((vector_size(16)));
  constexpr size_t kWidth = 4;
  constexpr size_t kSums = 8;
  // With 128 dimensions and 32 floats per pass, the outer loop runs four times.
  static_assert(kDescriptorDimensions % (kWidth * kSums) == 0);
  Lanes sums[kSums] = {};
  for (size_t i = 0; i < kDescriptorDimensions; i += kWidth * kSums) {
    for (size_t s = 0; s < kSums; ++s) {
      Lanes a, b;
      // memcpy loads four floats without needing the array to have the vector type's 16-byte
      // alignment.
      std::memcpy(&a, first + i + s * kWidth, sizeof a);
      std::memcpy(&b, second + i + s * kWidth, sizeof b);
      Lanes difference = a - b;
      sums[s] += difference * difference;
    }
  }
  for (size_t s = 1; s < kSums; ++s) sums[0] += sums[s];
  return sums[0][0] + sums[0][1] + sums[0][2] + sums[0][3];
}

int ScoreOfDistance(double distance) {
  // For example, distance 0.54 gives round(1000 * 0.55) = 550. Distance 1.5 gives -250 and a
  // negative distance gives more than 1000; both are clamped.
  long score = std::lround(kMaxScore * (1.0 - distance / kZeroScoreDistance));
  return static_cast<int>(std::clamp(score, 0L, static_cast<long>(kMaxScore)));
}

int MatchScore(const Descriptor& first, const Descriptor& second) {
  return ScoreOfDistance(std::sqrt(SquaredDistance(first.values.data(), second.values.data())));
}

std::string SerializeDescriptor(const Descriptor& descriptor) {
  std::string bytes;
  bytes.reserve(kSerializedDescriptorSize);
  bytes.push_back(static_cast<char>(kDescriptorVersion));
  bytes.push_back(static_cast<char>(kDescriptorDimensions));
  for (float value : descriptor.values) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Bytes go out low first, whatever the host's byte order.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(bits >> shift));
  }
  return bytes;
}

bool ParseDescriptor(const uint8_t* data, size_t length, Descriptor* descriptor) {
  if (length != kSerializedDescriptorSize || data[0] != kDescriptorVersion ||
      data[1] != kDescriptorDimensions) {
    return false;
  }
  for (size_t i = 0; i < kDescriptorDimensions; ++i) {
    uint32_t bits = base::ReadLe32(data + 2 + 4 * i);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    // A single NaN or infinite value makes the whole descriptor invalid.
    if (!std::isfinite(value)) return false;
    descriptor->values[i] = value;
  }
  return true;
}

}  // namespace nodeservice
