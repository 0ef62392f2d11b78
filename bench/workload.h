// What the bench sends: face images of the reference node's kind (JPEG patterns), the subjects
// enrolled on each node before measuring, and the 10 MiB BMP of the memory stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Subject {
  std::string dId;
  std::string oId;
  std::vector<uint8_t> image;  // JPEG
};

struct Workload {
  std::vector<std::vector<Subject>> galleries;  // per node, in node order
  Subject enrolled;                             // re-enrolled by the enrolment figures
  std::vector<uint8_t> bigImage;                // 24-bit BMP of about 10 MiB
};

// Distinct pictures for every subject of every node.
Workload MakeWorkload(int nodes, int gallerySize);

// The size of the big image's BMP (1870 x 1870 pixels, 24 bits: 10,494,494 bytes).
constexpr int kBigImageSide = 1870;

}  // namespace bench
