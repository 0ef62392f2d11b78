/*
 * Tests FaceEngine end to end on generated face images. Each person must be found again in altered
 * copies, and different people must score below the shared threshold. It also checks that the
 * largest of several faces is used, that given eye positions steer the chip, and that unusable
 * images and models are refused with their reasons. Box alignment must work without a landmark
 * model, and concurrent calls must give the same descriptors as serial ones. Most tests share one
 * lazily loaded engine with two runners.
 */
#include "tools/node-service/face_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_support.h"
#include "tools/node-service/node_options.h"
#include "tools/node-service/test_images.h"

namespace nodeservice {
namespace {

using testing::FaceCut;
using testing::kPeople;

// The threshold of the run stack and the sample registry: two faces of one person score at
// least this, two people less.
constexpr int kThreshold = 550;

FaceModels DefaultModels() {
  // Uses the descriptor and landmark paths that a default NodeOptions names, so the tests use the
  // models the service loads by default.
  return {NodeOptions{}.descriptorModel, NodeOptions{}.landmarkModel};
}

FaceEngine& Engine() {
  // The engine is loaded once, on the first call, and shared by every test in the process. A load
  // failure is reported as a test failure carrying the loader's text.
  static std::unique_ptr<FaceEngine> engine = [] {
    std::string error;
    std::unique_ptr<FaceEngine> loaded = FaceEngine::Load(DefaultModels(), 2, &error);
    EXPECT_NE(loaded, nullptr) << error;
    return loaded;
  }();
  return *engine;
}

// The descriptor of an encoded image; fails the test when the engine refuses it.
FaceFound Describe(FaceEngine& engine, const std::string& image,
                   const nodeproto::EyePositions& eyes = {}) {
  FaceFound found;
  std::string error;
  EXPECT_TRUE(engine.Describe(reinterpret_cast<const uint8_t*>(image.data()), image.size(), eyes,
                              &found, &error))
      << error;
  return found;
}

// Returns the engine's error text, or "described" when the image is accepted, so a case that
// should fail shows a readable mismatch.
std::string Refusal(const std::string& image, const nodeproto::EyePositions& eyes = {}) {
  FaceFound found;
  std::string error;
  if (Engine().Describe(reinterpret_cast<const uint8_t*>(image.data()), image.size(), eyes, &found,
                        &error)) {
    return "described";
  }
  return error;
}

TEST(FaceEngineTest, EachFaceIsFoundAgainInAlteredCopiesAndRanksFirst) {
  std::vector<Descriptor> enrolled;
  for (int person = 0; person < kPeople; ++person) {
    enrolled.push_back(Describe(Engine(), testing::FaceJpeg(person)).descriptor);
  }
  // Each alteration's probe must reach the threshold against its own enrolment and score strictly
  // higher than against every other person.
  for (const testing::Alteration& alteration : testing::kAlterations) {
    for (int person = 0; person < kPeople; ++person) {
      Descriptor probe =
          Describe(Engine(), testing::FaceJpeg(person, alteration.cut, alteration.quality))
              .descriptor;
      int own = MatchScore(probe, enrolled[person]);
      EXPECT_GE(own, kThreshold) << alteration.name << ", person " << person;
      for (int other = 0; other < kPeople; ++other) {
        if (other != person) {
          EXPECT_GT(own, MatchScore(probe, enrolled[other]))
              << alteration.name << ", person " << person << " against " << other;
        }
      }
    }
  }
}

TEST(FaceEngineTest, DifferentPeopleStayBelowTheThresholdAndOnePersonInTwoPhotosAbove) {
  std::vector<Descriptor> people;
  // Describes kPeople + 1 photos; the pairwise loops below compare only the first kPeople.
  for (int person = 0; person <= kPeople; ++person) {
    people.push_back(Describe(Engine(), testing::FaceJpeg(person)).descriptor);
  }
  for (int first = 0; first < kPeople; ++first) {
    for (int second = first + 1; second < kPeople; ++second) {
      EXPECT_LT(MatchScore(people[first], people[second]), kThreshold)
          << "people " << first << " and " << second;
    }
  }
  EXPECT_GE(MatchScore(people[1], people[testing::kSecondPhotoOfPerson1]), kThreshold);
}

TEST(FaceEngineTest, TheLargestOfSeveralFacesIsTakenAndTheOthersCounted) {
  // Photo 3: three people; the largest face is person 1's, whose other photo is photo 1.
  FaceFound group = Describe(Engine(), testing::GroupPhotoJpeg(3));
  // All three faces are counted, while only the largest is described.
  EXPECT_EQ(group.faces, 3);
  Descriptor alone = Describe(Engine(), testing::FaceJpeg(1)).descriptor;
  EXPECT_GE(MatchScore(group.descriptor, alone), kThreshold);
}

TEST(FaceEngineTest, GivenEyePositionsPlaceTheChip) {
  std::string image = testing::FaceJpeg(7, {.pixels = 300});
  FaceFound found = Describe(Engine(), image);
  EXPECT_FALSE(found.fromEyes);
  // Rounds each coordinate to a whole pixel, the form EyePositions carries.
  auto eyes = [](double x1, double y1, double x2, double y2) {
    return nodeproto::EyePositions{
        static_cast<uint32_t>(std::lround(x1)), static_cast<uint32_t>(std::lround(y1)),
        static_cast<uint32_t>(std::lround(x2)), static_cast<uint32_t>(std::lround(y2))};
  };
  // The eyes the alignment found, given in either order, give the same face.
  for (const auto& given :
       {eyes(found.leftEyeX, found.leftEyeY, found.rightEyeX, found.rightEyeY),
        eyes(found.rightEyeX, found.rightEyeY, found.leftEyeX, found.leftEyeY)}) {
    FaceFound fromEyes = Describe(Engine(), image, given);
    EXPECT_TRUE(fromEyes.fromEyes);
    EXPECT_EQ(fromEyes.faces, 0);
    // The bound is 800 rather than 1000 to allow for the eyes being rounded to whole pixels.
    EXPECT_GE(MatchScore(fromEyes.descriptor, found.descriptor), 800);
  }
  // Eyes placed on the chin make another chip: the given positions are used, not searched.
  double drop = found.rightEyeX - found.leftEyeX;
  FaceFound chin = Describe(
      Engine(), image,
      eyes(found.leftEyeX, found.leftEyeY + drop, found.rightEyeX, found.rightEyeY + drop));
  // A chip cut from these positions must not match the face, which shows that no face search
  // overrode them.
  EXPECT_LT(MatchScore(chin.descriptor, found.descriptor), kThreshold);
}

TEST(FaceEngineTest, ImagesWithoutAUsableFaceAreRefusedWithTheReason) {
  std::string face = testing::FaceJpeg(2, {.pixels = 200});
  struct Case {
    const char* name;
    std::string image;
    nodeproto::EyePositions eyes;
    std::string error;
  } cases[] = {
      {"no face",
       testing::EncodeJpeg(testing::MakePattern(320, 240, 9), 90),
       {},
       "No face found in the image."},
      {"a face too small to find",
       testing::FaceJpeg(2, {.side = 2.0, .pixels = 40, .frameWidth = 640, .frameHeight = 480}),
       {},
       "No face found in the image."},
      {"eyes outside the image",
       face,
       {50, 80, 250, 80},
       "The eye positions (50,80 and 250,80) lie outside the 200x200 image."},
      {"eyes too close",
       face,
       {90, 80, 95, 80},
       "The face is too small to align: the eyes are 5 pixels apart, at least 8 are needed."},
      {"not an image", "GIF89a", {}, "the image is neither a BMP nor a JPEG"},
  };
  // Eyes at x = 250 fall outside the 200-pixel-wide image. Eyes at 90 and 95 are 5 pixels apart,
  // under kMinEyeDistance of 8. The GIF header reaches the decoder's own refusal unchanged.
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.image, c.eyes), c.error) << c.name;
}

TEST(FaceEngineTest, WithoutALandmarkModelFacesAreAlignedFromTheirBox) {
  std::string error;
  std::unique_ptr<FaceEngine> boxes =
      FaceEngine::Load({DefaultModels().descriptorManifest, ""}, 1, &error);
  ASSERT_NE(boxes, nullptr) << error;
  for (int person : {0, 5, 11}) {
    Descriptor enrolled = Describe(*boxes, testing::FaceJpeg(person)).descriptor;
    Descriptor again =
        Describe(*boxes, testing::FaceJpeg(person, {.side = 2.5, .pixels = 180}, 80)).descriptor;
    Descriptor other = Describe(*boxes, testing::FaceJpeg(person + 1)).descriptor;
    EXPECT_GE(MatchScore(enrolled, again), kThreshold) << person;
    EXPECT_LT(MatchScore(enrolled, other), kThreshold) << person;
  }
}

TEST(FaceEngineTest, ImagesDescribedAtOnceGetTheDescriptorsTheyGetOneByOne) {
  constexpr int kFaces = 6;
  std::vector<std::string> images;
  std::vector<Descriptor> alone;
  for (int person = 0; person < kFaces; ++person) {
    images.push_back(testing::FaceJpeg(person));
    alone.push_back(Describe(Engine(), images.back()).descriptor);
  }
  std::vector<std::thread> threads;
  std::atomic<int> different{0};
  // Four threads share an engine with two runners, so calls wait both for runners and for the
  // shared algebra lock.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3 * kFaces; ++i) {
        int person = (t + i) % kFaces;
        // Every float must equal the serial result, not just come close: calls running at once
        // must not change any value.
        if (Describe(Engine(), images[person]).descriptor.values != alone[person].values) {
          ++different;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(different, 0);
}

TEST(FaceEngineTest, ModelsThatCannotBeUsedAreNamed) {
  // A file whose text is not JSON, used for the manifest case.
  platform::testing::TempFile notJson("GIF89a, no manifest");
  struct Case {
    const char* name;
    FaceModels models;
    std::string mention;
  } cases[] = {
      {"missing manifest", {"/nonexistent/manifest.json", ""}, "/nonexistent/manifest.json"},
      {"manifest that is not JSON", {notJson.path(), ""}, "not a weights manifest"},
      {"missing landmark model",
       {DefaultModels().descriptorManifest, "/nonexistent/lm.dat"},
       "/nonexistent/lm.dat"},
      {"landmark model that is no predictor",
       {DefaultModels().descriptorManifest, DefaultModels().descriptorManifest},
       "is not a shape predictor"},
  };
  for (const Case& c : cases) {
    std::string error;
    // Load must fail, and its error must contain the named file or phrase: a missing file is named
    // by its path, a wrong file by what it is not.
    EXPECT_EQ(FaceEngine::Load(c.models, 1, &error), nullptr) << c.name;
    EXPECT_NE(error.find(c.mention), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
}  // namespace nodeservice
