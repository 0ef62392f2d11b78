#include "tools/node-service/descriptor.h"

#include <algorithm>
#include <cmath>

#include "tools/node-service/byte_order.h"

namespace nodeservice {
namespace {

constexpr uint8_t kDescriptorVersion = 1;
constexpr double kFixedPointUnit = 256.0;

// The source range [begin, end) of grid cell i along a side of the given length; every cell gets
// at least one source pixel, so images smaller than the grid are stretched.
void CellRange(int i, int length, int* begin, int* end) {
  *begin = static_cast<int>(static_cast<int64_t>(i) * length / kDescriptorGrid);
  *end = static_cast<int>(static_cast<int64_t>(i + 1) * length / kDescriptorGrid);
  if (*end <= *begin) *end = *begin + 1;
}

std::array<double, kDescriptorCells> CellMeans(const GrayImage& image) {
  std::array<double, kDescriptorCells> means{};
  for (int gy = 0; gy < kDescriptorGrid; ++gy) {
    int y0, y1;
    CellRange(gy, image.height, &y0, &y1);
    for (int gx = 0; gx < kDescriptorGrid; ++gx) {
      int x0, x1;
      CellRange(gx, image.width, &x0, &x1);
      uint64_t sum = 0;
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) sum += image.At(x, y);
      }
      uint64_t count = static_cast<uint64_t>(y1 - y0) * static_cast<uint64_t>(x1 - x0);
      means[gy * kDescriptorGrid + gx] = static_cast<double>(sum) / static_cast<double>(count);
    }
  }
  return means;
}

}  // namespace

Descriptor ComputeDescriptor(const GrayImage& image) {
  Descriptor descriptor;
  if (image.width < 1 || image.height < 1) return descriptor;
  std::array<double, kDescriptorCells> means = CellMeans(image);
  double mean = 0;
  for (double value : means) mean += value;
  mean /= kDescriptorCells;
  double variance = 0;
  for (double value : means) variance += (value - mean) * (value - mean);
  double deviation = std::sqrt(variance / kDescriptorCells);
  if (deviation < 1e-6) return descriptor;  // no contrast: all zeros
  for (size_t i = 0; i < kDescriptorCells; ++i) {
    double scaled = std::round((means[i] - mean) / deviation * kFixedPointUnit);
    descriptor.cells[i] = static_cast<int16_t>(std::clamp(scaled, -32767.0, 32767.0));
  }
  return descriptor;
}

int MatchScore(const Descriptor& first, const Descriptor& second) {
  int64_t cross = 0, firstEnergy = 0, secondEnergy = 0;
  for (size_t i = 0; i < kDescriptorCells; ++i) {
    cross += int64_t{first.cells[i]} * second.cells[i];
    firstEnergy += int64_t{first.cells[i]} * first.cells[i];
    secondEnergy += int64_t{second.cells[i]} * second.cells[i];
  }
  if (firstEnergy == 0 || secondEnergy == 0) {
    return firstEnergy == secondEnergy ? kMaxScore : 0;
  }
  double correlation = static_cast<double>(cross) / std::sqrt(static_cast<double>(firstEnergy) *
                                                              static_cast<double>(secondEnergy));
  long score = std::lround(correlation * kMaxScore);
  return static_cast<int>(std::clamp(score, 0L, static_cast<long>(kMaxScore)));
}

std::string SerializeDescriptor(const Descriptor& descriptor) {
  std::string bytes;
  bytes.reserve(kSerializedDescriptorSize);
  bytes.push_back(static_cast<char>(kDescriptorVersion));
  bytes.push_back(static_cast<char>(kDescriptorGrid));
  for (int16_t cell : descriptor.cells) {
    uint16_t value = static_cast<uint16_t>(cell);
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>(value >> 8));
  }
  return bytes;
}

bool ParseDescriptor(const uint8_t* data, size_t length, Descriptor* descriptor) {
  if (length != kSerializedDescriptorSize || data[0] != kDescriptorVersion ||
      data[1] != kDescriptorGrid) {
    return false;
  }
  for (size_t i = 0; i < kDescriptorCells; ++i) {
    descriptor->cells[i] = static_cast<int16_t>(ReadLe16(data + 2 + 2 * i));
  }
  return true;
}

}  // namespace nodeservice
