// The matcher's image descriptor and its score.
//
// The descriptor is the image's luminance averaged over a 32 x 32 grid of cells, normalised to a
// mean of 0 and a standard deviation of 1 and stored as 16-bit fixed-point numbers (1/256 units).
// The score of two descriptors is their normalised correlation mapped to 0..1000: 1000 for the
// same image (and for two images without any contrast), 0 for unrelated or inverted ones. All
// arithmetic is integer or correctly rounded, so the same images give the same score on every
// run. Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tools/node-service/gray_image.h"

namespace nodeservice {

constexpr int kDescriptorGrid = 32;
constexpr size_t kDescriptorCells = kDescriptorGrid * kDescriptorGrid;
constexpr int kMaxScore = 1000;

struct Descriptor {
  std::array<int16_t, kDescriptorCells> cells{};
};

Descriptor ComputeDescriptor(const GrayImage& image);

// 0..1000; symmetric.
int MatchScore(const Descriptor& first, const Descriptor& second);

// The stored form: a version byte, the grid size, then every cell as little-endian 16 bits.
constexpr size_t kSerializedDescriptorSize = 2 + 2 * kDescriptorCells;
std::string SerializeDescriptor(const Descriptor& descriptor);
// False when the bytes are not a stored descriptor of this version and grid.
bool ParseDescriptor(const uint8_t* data, size_t length, Descriptor* descriptor);

}  // namespace nodeservice
