// The matcher's face descriptor and its score.
//
// A descriptor is the 128 numbers that the descriptor network (face_network.h) gives for an
// aligned face chip. Two faces are compared by the Euclidean distance of their descriptors: the
// network was trained so that faces of one person lie within 0.6 of each other.
//
// The score on the wire is 0..1000, from the distance d by one function:
//
//     score = round(1000 * (1 - d / 1.2)), clamped to 0..1000
//
// so 1000 is the same face, 500 is the network's trained radius (d = 0.6), and faces 1.2 or more
// apart score 0. Verify's match flag, search hits and compare's score all come from it; the
// threshold a request carries is a score. Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nodeservice {

constexpr size_t kDescriptorDimensions = 128;
constexpr int kMaxScore = 1000;
// The distance at which the score reaches 0.
constexpr double kZeroScoreDistance = 1.2;

struct Descriptor {
  std::array<float, kDescriptorDimensions> values{};
};

// The squared Euclidean distance of two descriptors given as kDescriptorDimensions floats each.
float SquaredDistance(const float* first, const float* second);

// 0..1000 for a distance, as above.
int ScoreOfDistance(double distance);

// 0..1000; symmetric.
int MatchScore(const Descriptor& first, const Descriptor& second);

// The stored form: a version byte (2), the number of dimensions (128), then every value as a
// little-endian 32-bit float. Version 1 was an older descriptor (a 32 x 32 brightness grid) that
// cannot be compared with this one.
constexpr uint8_t kDescriptorVersion = 2;
constexpr uint8_t kGridDescriptorVersion = 1;
constexpr size_t kSerializedDescriptorSize = 2 + 4 * kDescriptorDimensions;
std::string SerializeDescriptor(const Descriptor& descriptor);
// False when the bytes are not a stored descriptor of this version and size.
bool ParseDescriptor(const uint8_t* data, size_t length, Descriptor* descriptor);

}  // namespace nodeservice
