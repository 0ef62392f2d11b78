#include "bench/workload.h"

#include "tools/node-service/test_images.h"

namespace bench {
namespace {

// A face picture of 240 x 240 pixels, JPEG of quality 90.
constexpr int kImageSide = 240;
constexpr int kJpegQuality = 90;

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// One of the test photos' people, turned and lit a little differently for every seed, so that
// no two subjects send the same bytes.
Subject MakeSubject(const std::string& dId, const std::string& oId, uint32_t seed) {
  nodeservice::testing::FaceCut cut{.angle = static_cast<double>(seed % 7) - 3.0,
                                    .pixels = kImageSide,
                                    .brightness = 0.9 + 0.02 * static_cast<double>(seed % 11)};
  return Subject{dId, oId,
                 Bytes(nodeservice::testing::FaceJpeg(
                     static_cast<int>(seed % nodeservice::testing::kPeople), cut, kJpegQuality))};
}

}  // namespace

Workload MakeWorkload(int nodes, int gallerySize) {
  Workload workload;
  for (int node = 0; node < nodes; ++node) {
    std::vector<Subject> gallery;
    for (int i = 0; i < gallerySize; ++i) {
      uint32_t seed = static_cast<uint32_t>(node * 100003 + i + 1);
      // Appended, not "s" + text: GCC 12 at -O3 gives a false -Wrestrict for a short literal.
      std::string oId = "s";
      oId += std::to_string(i);
      gallery.push_back(MakeSubject("bench-n" + std::to_string(node), oId, seed));
    }
    workload.galleries.push_back(std::move(gallery));
  }
  workload.enrolled = MakeSubject("bench-enrol", "e0", 7777777);
  nodeservice::testing::RgbImage big =
      nodeservice::testing::FaceImage(5, {.side = 3.0, .pixels = kBigImageSide});
  workload.bigImage = Bytes(nodeservice::testing::EncodeBmp(big, {}));
  return workload;
}

}  // namespace bench
