// rovuzavevu-node-bench: what the reference Node Service's face work costs on one core, run by
// hand through scripts/bench.sh and printed as markdown tables.
//
// - An enrolment of a 640 x 480 JPEG with one face, as the node answers it: decode, find the
//   face, place its landmarks, cut the chip, run the network, append to the gallery file and flush
//   it to the disk. One analyser, so one core does the work.
// - A search over a gallery of synthetic descriptors (random unit vectors, as unrelated faces'
//   descriptors are), the probe's descriptor given: the scan of the contiguous array, the ranking
//   and the hit list.
// - Accuracy on real photos (the six group photos of the face-model package): the faces found in
//   each photo, each of 18 people found again in 8 altered copies of their picture (rank 1 among
//   the 18 and a score at or above the threshold), and the 153 pairs of different people kept
//   below it.
// - The gallery's memory: what the allocator holds after the gallery file is loaded, less
//   before (the file's contents, read whole, are freed by then).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/proc_files.h"
#include "bench/statistics.h"
#include "platform/test_support.h"
#include "tools/node-service/face_engine.h"
#include "tools/node-service/gallery.h"
#include "tools/node-service/gallery_log.h"
#include "tools/node-service/node_options.h"
#include "tools/node-service/node_test_client.h"
#include "tools/node-service/request_handler.h"
#include "tools/node-service/test_images.h"

namespace {

constexpr int kEnrolments = 60;
constexpr int kSearches = 60;
constexpr uint32_t kThreshold = 550;

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// What the allocator has handed out and not taken back, in MiB: the gallery's own memory, which
// VmRSS may hide where freed pages are reused.
double AllocatedMiB() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024 * 1024);
}

[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "rovuzavevu-node-bench: %s\n", what.c_str());
  exit(1);
}

// The engine with the node's default models and one analyser, so that one core does the work.
std::unique_ptr<nodeservice::FaceEngine> OneAnalyser() {
  std::string error;
  nodeservice::NodeOptions defaults;
  std::unique_ptr<nodeservice::FaceEngine> faces =
      nodeservice::FaceEngine::Load({defaults.descriptorModel, defaults.landmarkModel}, 1, &error);
  if (faces == nullptr) Fail(error);
  return faces;
}

void BenchEnrolment() {
  std::string error;
  std::unique_ptr<nodeservice::FaceEngine> faces = OneAnalyser();
  platform::testing::TempFile file;
  std::vector<std::string> notices;
  std::unique_ptr<nodeservice::Gallery> gallery =
      nodeservice::Gallery::Open(file.path() + ".gallery", &error, &notices);
  if (gallery == nullptr) Fail(error);
  std::vector<double> samples;
  size_t bytes = 0;
  for (int i = 0; i < kEnrolments; ++i) {
    std::string image = nodeservice::testing::FaceJpeg(i % nodeservice::testing::kPeople,
                                                       {.side = 2.0,
                                                        .pixels = 220,
                                                        .frameWidth = 640,
                                                        .frameHeight = 480,
                                                        .left = 60 + 5 * i,
                                                        .top = 40 + 2 * i},
                                                       90);
    bytes = image.size();
    std::string request = nodeservice::testing::EnrollRequest("bench", std::to_string(i), image);
    nodeservice::RequestSummary summary;
    auto start = std::chrono::steady_clock::now();
    std::string response =
        nodeservice::HandleRequest(reinterpret_cast<const uint8_t*>(request.data()), request.size(),
                                   *gallery, nullptr, *faces, &summary);
    samples.push_back(MillisecondsSince(start));
    if (summary.answer != nodeproto::kEnrolled) Fail("enrolment failed: " + summary.detail);
  }
  platform::RemoveFileIfPresent(file.path() + ".gallery", nullptr);
  bench::Summary summary = bench::Summarize(samples);
  printf("| enrol a 640 x 480 JPEG (about %zu KB, one face of 220 px) | %d | %.1f | %.1f | 150 |\n",
         bytes / 1024, kEnrolments, summary.medianMs, summary.p99Ms);
}

nodeservice::FaceFound DescribeOrFail(nodeservice::FaceEngine& faces, const std::string& image) {
  nodeservice::FaceFound found;
  std::string error;
  if (!faces.Describe(reinterpret_cast<const uint8_t*>(image.data()), image.size(), {}, &found,
                      &error)) {
    Fail(error);
  }
  return found;
}

void BenchAccuracy() {
  using nodeservice::MatchScore;
  using nodeservice::testing::kPeople;
  std::unique_ptr<nodeservice::FaceEngine> faces = OneAnalyser();
  printf("\nFaces found in the six group photos (people in them: 3, 3, 3, 4, 5, 4):");
  for (int photo = 1; photo <= 6; ++photo) {
    printf(" %d", DescribeOrFail(*faces, nodeservice::testing::GroupPhotoJpeg(photo)).faces);
  }
  printf("\n\n");
  std::vector<nodeservice::Descriptor> enrolled;
  for (int person = 0; person <= kPeople; ++person) {
    enrolled.push_back(DescribeOrFail(*faces, nodeservice::testing::FaceJpeg(person)).descriptor);
  }
  printf(
      "| Test | Trials | Passed at %u | Lowest score | Highest score "
      "|\n|---|---:|---:|---:|---:|\n",
      kThreshold);
  int rankOne = 0, trials = 0;
  for (const auto& alteration : nodeservice::testing::kAlterations) {
    int passed = 0, lowest = 1000, highest = 0;
    for (int person = 0; person < kPeople; ++person) {
      nodeservice::Descriptor probe =
          DescribeOrFail(*faces,
                         nodeservice::testing::FaceJpeg(person, alteration.cut, alteration.quality))
              .descriptor;
      int own = MatchScore(probe, enrolled[person]);
      bool first = true;
      for (int other = 0; other < kPeople; ++other) {
        if (other != person && MatchScore(probe, enrolled[other]) >= own) first = false;
      }
      rankOne += first ? 1 : 0;
      ++trials;
      passed += own >= static_cast<int>(kThreshold) ? 1 : 0;
      lowest = std::min(lowest, own);
      highest = std::max(highest, own);
    }
    printf("| same person, %s | %d | %d | %d | %d |\n", alteration.name, kPeople, passed, lowest,
           highest);
  }
  int pairs = 0, falseAccepts = 0, highest = 0, lowest = 1000, atRadius = 0;
  for (int first = 0; first < kPeople; ++first) {
    for (int second = first + 1; second < kPeople; ++second) {
      int score = MatchScore(enrolled[first], enrolled[second]);
      ++pairs;
      falseAccepts += score >= static_cast<int>(kThreshold) ? 1 : 0;
      atRadius += score >= 500 ? 1 : 0;
      highest = std::max(highest, score);
      lowest = std::min(lowest, score);
    }
  }
  printf("| different people (passing is a false accept) | %d | %d | %d | %d |\n", pairs,
         falseAccepts, lowest, highest);
  int twoPhotos = MatchScore(enrolled[1], enrolled[nodeservice::testing::kSecondPhotoOfPerson1]);
  printf("| same person in two different photos | 1 | %d | %d | %d |\n",
         twoPhotos >= static_cast<int>(kThreshold) ? 1 : 0, twoPhotos, twoPhotos);
  printf(
      "\nRank-1 identification of the altered copies among the %d people: %d of %d. "
      "Pairs of different people at or above 500 (the network's trained radius, distance "
      "0.6): %d of %d.\n",
      kPeople, rankOne, trials, atRadius, pairs);
}

// Writes a gallery file of count random descriptors, as the node would have written it.
void WriteGallery(const std::string& path, int count) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << nodeservice::kGalleryFileMark;
  for (int i = 0; i < count; ++i) {
    out << nodeservice::EncodeRecord({nodeservice::RecordKind::kEnrolment,
                                      "d" + std::to_string(i / 10), "o" + std::to_string(i),
                                      nodeservice::testing::RandomDescriptor(i + 1)});
  }
}

// Returns the gallery's memory in MiB.
double BenchSearch(int count) {
  platform::testing::TempFile file;
  std::string path = file.path() + ".gallery";
  WriteGallery(path, count);
  double before = AllocatedMiB();
  std::string error;
  std::vector<std::string> notices;
  std::unique_ptr<nodeservice::Gallery> gallery =
      nodeservice::Gallery::Open(path, &error, &notices);
  if (gallery == nullptr) Fail(error);
  double held = AllocatedMiB() - before;
  std::vector<double> samples;
  for (int i = 0; i < kSearches; ++i) {
    // A probe near one template, so that the search has a hit to rank.
    nodeservice::Descriptor probe = nodeservice::testing::RandomDescriptor(i * 997 % count + 1);
    probe.values[i % 128] += 0.05f;
    std::vector<nodeservice::GalleryHit> hits;
    auto start = std::chrono::steady_clock::now();
    if (!gallery->Search(probe, kThreshold, {}, &hits, &error)) Fail(error);
    samples.push_back(MillisecondsSince(start));
    if (hits.size() != 1) Fail("the search found " + std::to_string(hits.size()) + " hits");
  }
  platform::RemoveFileIfPresent(path, nullptr);
  bench::Summary summary = bench::Summarize(samples);
  printf("| search %d descriptors | %d | %.2f | %.2f | 30 |\n", count, kSearches, summary.medianMs,
         summary.p99Ms);
  return held;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (count < 1) Fail("usage: rovuzavevu-node-bench [gallery size, default 100000]");
  printf(
      "The reference Node Service on one core (one analyser; OpenBLAS single-threaded), "
      "processor \"%s\".\n\n",
      bench::CpuModel().c_str());
  printf("| Work | Samples | Median ms | p99 ms | Goal |\n|---|---:|---:|---:|---:|\n");
  BenchEnrolment();
  double held = BenchSearch(count);
  printf(
      "\nMemory of the gallery of %d descriptors (allocated after loading the file, less "
      "before): %.1f MiB (goal: at most 64 MiB).\n",
      count, held);
  BenchAccuracy();
  return 0;
}
