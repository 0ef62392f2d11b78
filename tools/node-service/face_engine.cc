#include "tools/node-service/face_engine.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <vector>

#include "tools/node-service/face_network.h"
#include "tools/node-service/image_decoder.h"

namespace nodeservice {
namespace {

using Picture = dlib::matrix<dlib::rgb_pixel>;

// Where the eyes of an aligned face lie on the 150 x 150 chip (the centres of the six landmarks
// around each eye, averaged over chips aligned from 68 landmarks), left and right as the chip
// shows them.
constexpr double kChipLeftEyeX = 48.0, kChipRightEyeX = 100.5, kChipEyeY = 45.8;
// The chip around a face's box when no landmarks are placed: an aligned chip is on average this
// much wider than the detector's square and its centre this much of the square's width lower.
constexpr double kBoxToChipScale = 1.19, kBoxToChipShiftDown = 0.02;
// Faces are looked for on an image of at most this many pixels a side (larger ones are scaled
// down for the search, and the face is cut from the full image), and on one of twice the size
// when none is found on an image at most kUpscaleSide pixels a side: the detector finds faces of
// about 80 pixels and more, and about 40 on the doubled image.
constexpr long kDetectSide = 1280;
constexpr long kUpscaleSide = 800;
constexpr double kChipPadding = 0.25;
constexpr double kTurnedSearches[] = {20, -20};

Picture ToPicture(const RgbImage& image) {
  Picture picture(image.height, image.width);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* pixel = image.Pixel(x, y);
      picture(y, x) = dlib::rgb_pixel(pixel[0], pixel[1], pixel[2]);
    }
  }
  return picture;
}

dlib::rectangle Scaled(const dlib::rectangle& box, double factor) {
  return dlib::rectangle(std::lround(box.left() * factor), std::lround(box.top() * factor),
                         std::lround(box.right() * factor), std::lround(box.bottom() * factor));
}

bool EyesGiven(const nodeproto::EyePositions& eyes) {
  return eyes.e1 != 0 || eyes.e2 != 0 || eyes.e3 != 0 || eyes.e4 != 0;
}

}  // namespace

struct FaceEngine::Runner {
  dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
};

struct FaceEngine::Shared {
  std::unique_ptr<dlib::shape_predictor> landmarks;  // null: chips from the face's box
  // Whatever reaches the BLAS and LAPACK libraries (the landmarks' and the chip's transforms, the
  // network's convolutions) runs for one image at a time: the BLAS that Debian installs with
  // OpenBLAS's serial build gives wrong results when two threads call it at once. Decoding and
  // finding faces, about half of the work, go on in parallel.
  std::mutex algebraLock;
  std::unique_ptr<FaceNetwork> network;
  std::mutex lock;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Runner>> idle;

  // The faces in picture, largest first. A face found on a turned copy (when none was found
  // upright) keeps that copy and the way back to the picture's coordinates.
  struct Faces {
    std::vector<dlib::rectangle> boxes;  // in *picture
    const Picture* picture = nullptr;
    dlib::point_transform_affine toOriginal;  // from *picture's coordinates to the original's
    double scale = 1;                         // original pixels per pixel of *picture
    Picture turned;
  };

  static void FindFaces(Runner& runner, const Picture& picture, Faces* faces) {
    double factor = 1;
    Picture smaller;
    const Picture* searched = &picture;
    long side = std::max(picture.nr(), picture.nc());
    if (side > kDetectSide) {
      factor = static_cast<double>(kDetectSide) / side;
      smaller.set_size(std::lround(picture.nr() * factor), std::lround(picture.nc() * factor));
      dlib::resize_image(picture, smaller);
      searched = &smaller;
    }
    faces->picture = &picture;
    faces->boxes = runner.detector(*searched);
    double found = factor;
    if (faces->boxes.empty() && side * factor <= kUpscaleSide) {
      Picture doubled;
      dlib::pyramid_up(*searched, doubled, dlib::pyramid_down<2>());
      faces->boxes = runner.detector(doubled);
      found *= 2;
    }
    for (dlib::rectangle& box : faces->boxes) box = Scaled(box, 1 / found);
    // The detector takes faces turned by up to about 15 degrees; a head held more aslant is
    // looked for on copies turned the other way.
    for (double degrees : kTurnedSearches) {
      if (!faces->boxes.empty()) break;
      dlib::point_transform_affine toTurned =
          dlib::rotate_image(*searched, faces->turned, degrees * dlib::pi / 180);
      faces->boxes = runner.detector(faces->turned);
      faces->picture = &faces->turned;
      faces->scale = 1 / factor;
      faces->toOriginal = dlib::point_transform_affine(dlib::identity_matrix<double>(2) / factor,
                                                       dlib::vector<double, 2>(0, 0)) *
                          dlib::inv(toTurned);
    }
    std::sort(
        faces->boxes.begin(), faces->boxes.end(),
        [](const dlib::rectangle& a, const dlib::rectangle& b) { return a.area() > b.area(); });
  }

  dlib::chip_details ChipOfFace(const Picture& picture, const dlib::rectangle& face) const {
    if (landmarks != nullptr) {
      return dlib::get_face_chip_details((*landmarks)(picture, face), kFaceChipSize, kChipPadding);
    }
    dlib::dpoint centre = dlib::center(dlib::drectangle(face));
    double side = face.width() * kBoxToChipScale;
    centre.y() += face.width() * kBoxToChipShiftDown;
    return dlib::chip_details(dlib::centered_drect(centre, side, side),
                              dlib::chip_dims(kFaceChipSize, kFaceChipSize));
  }
};

FaceEngine::FaceEngine(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
FaceEngine::~FaceEngine() = default;

std::unique_ptr<FaceEngine> FaceEngine::Load(const FaceModels& models, size_t runners,
                                             std::string* error) {
  auto shared = std::make_unique<Shared>();
  if (!models.landmarks.empty()) {
    std::ifstream in(models.landmarks, std::ios::binary);
    if (!in) {
      *error = "cannot read the landmark model " + models.landmarks;
      return nullptr;
    }
    shared->landmarks = std::make_unique<dlib::shape_predictor>();
    try {
      dlib::deserialize(*shared->landmarks, in);
    } catch (const std::exception& failure) {
      *error =
          "the landmark model " + models.landmarks + " is not a shape predictor: " + failure.what();
      return nullptr;
    }
    size_t parts = shared->landmarks->num_parts();
    if (parts != 68 && parts != 5) {
      *error = "the landmark model " + models.landmarks + " places " + std::to_string(parts) +
               " points; faces are aligned from 68 or 5";
      return nullptr;
    }
  }
  try {
    shared->network = LoadFaceNetwork(models.descriptorManifest, error);
    if (shared->network == nullptr) return nullptr;
    for (size_t i = 0; i < std::max<size_t>(runners, 1); ++i) {
      shared->idle.push_back(std::make_unique<Runner>());
    }
  } catch (const std::exception& failure) {
    *error =
        "cannot load the descriptor network " + models.descriptorManifest + ": " + failure.what();
    return nullptr;
  }
  return std::unique_ptr<FaceEngine>(new FaceEngine(std::move(shared)));
}

bool FaceEngine::Describe(const uint8_t* image, size_t length, const nodeproto::EyePositions& eyes,
                          FaceFound* found, std::string* error) {
  std::unique_ptr<Runner> runner;
  {
    std::unique_lock<std::mutex> hold(shared_->lock);
    shared_->freed.wait(hold, [this] { return !shared_->idle.empty(); });
    runner = std::move(shared_->idle.back());
    shared_->idle.pop_back();
  }
  struct GiveBack {
    Shared* shared;
    std::unique_ptr<Runner>* runner;
    ~GiveBack() {
      std::lock_guard<std::mutex> hold(shared->lock);
      shared->idle.push_back(std::move(*runner));
      shared->freed.notify_one();
    }
  } giveBack{shared_.get(), &runner};

  try {
    Picture picture;
    {
      RgbImage decoded;
      if (!DecodeImage(image, length, &decoded, error)) return false;
      picture = ToPicture(decoded);
    }
    dlib::chip_details chip;
    const Picture* source = &picture;
    dlib::point_transform_affine toOriginal;
    Shared::Faces faces;
    *found = FaceFound{};
    std::unique_lock<std::mutex> algebra(shared_->algebraLock, std::defer_lock);
    if (EyesGiven(eyes)) {
      dlib::dpoint first(static_cast<int32_t>(eyes.e1), static_cast<int32_t>(eyes.e2));
      dlib::dpoint second(static_cast<int32_t>(eyes.e3), static_cast<int32_t>(eyes.e4));
      for (const dlib::dpoint& eye : {first, second}) {
        if (eye.x() < 0 || eye.y() < 0 || eye.x() >= picture.nc() || eye.y() >= picture.nr()) {
          *error = "The eye positions (" + std::to_string(static_cast<int32_t>(eyes.e1)) + "," +
                   std::to_string(static_cast<int32_t>(eyes.e2)) + " and " +
                   std::to_string(static_cast<int32_t>(eyes.e3)) + "," +
                   std::to_string(static_cast<int32_t>(eyes.e4)) + ") lie outside the " +
                   std::to_string(picture.nc()) + "x" + std::to_string(picture.nr()) + " image.";
          return false;
        }
      }
      double distance = dlib::length(first - second);
      if (distance < kMinEyeDistance) {
        *error = "The face is too small to align: the eyes are " +
                 std::to_string(std::lround(distance)) + " pixels apart, at least " +
                 std::to_string(kMinEyeDistance) + " are needed.";
        return false;
      }
      if (second.x() < first.x()) std::swap(first, second);
      algebra.lock();
      chip = dlib::chip_details(
          std::vector<dlib::dpoint>{{kChipLeftEyeX, kChipEyeY}, {kChipRightEyeX, kChipEyeY}},
          std::vector<dlib::dpoint>{first, second}, dlib::chip_dims(kFaceChipSize, kFaceChipSize));
      found->fromEyes = true;
      found->faceWidth = static_cast<int>(std::lround(distance));
    } else {
      Shared::FindFaces(*runner, picture, &faces);
      if (faces.boxes.empty()) {
        *error = "No face found in the image.";
        return false;
      }
      found->faces = static_cast<int>(faces.boxes.size());
      found->faceWidth = static_cast<int>(std::lround(faces.boxes.front().width() * faces.scale));
      source = faces.picture;
      toOriginal = faces.toOriginal;
      algebra.lock();
      chip = shared_->ChipOfFace(*source, faces.boxes.front());
    }
    dlib::point_transform_affine toImage = toOriginal * dlib::inv(dlib::get_mapping_to_chip(chip));
    dlib::dpoint left = toImage(dlib::dpoint(kChipLeftEyeX, kChipEyeY));
    dlib::dpoint right = toImage(dlib::dpoint(kChipRightEyeX, kChipEyeY));
    found->leftEyeX = left.x();
    found->leftEyeY = left.y();
    found->rightEyeX = right.x();
    found->rightEyeY = right.y();
    Picture aligned;
    dlib::extract_image_chip(*source, chip, aligned);
    dlib::matrix<float, 0, 1> values = (*shared_->network)(aligned);
    std::copy(values.begin(), values.end(), found->descriptor.values.begin());
  } catch (const std::exception& failure) {
    *error = std::string("The face could not be analysed: ") + failure.what();
    return false;
  }
  return true;
}

}  // namespace nodeservice
