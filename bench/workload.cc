#include "bench/workload.h"

#include "tools/node-service/test_images.h"

namespace bench {
namespace {

// A face-sized picture: 240 x 320 pixels, JPEG of quality 90.
constexpr int kImageWidth = 240;
constexpr int kImageHeight = 320;
constexpr int kJpegQuality = 90;

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

Subject MakeSubject(const std::string& dId, const std::string& oId, uint32_t seed) {
  nodeservice::testing::RgbImage picture =
      nodeservice::testing::MakePattern(kImageWidth, kImageHeight, seed);
  return Subject{dId, oId, Bytes(nodeservice::testing::EncodeJpeg(picture, kJpegQuality))};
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
      nodeservice::testing::MakePattern(kBigImageSide, kBigImageSide, 4242);
  workload.bigImage = Bytes(nodeservice::testing::EncodeBmp(big, {}));
  return workload;
}

}  // namespace bench
