// From an image to a face descriptor: decode, find the faces and take the largest, align it to a
// 150 x 150 chip, run the descriptor network.
//
// Alignment: when the request carries eye positions (any of the four values not zero), the chip
// is cut so that those two points land where the eyes of an aligned face lie, and the face finder
// is not run; otherwise the faces are found by a histogram-of-gradients detector (faces of about
// 40 pixels and more, upright or turned a little), and the chip is cut from the landmarks a shape
// predictor places on the largest one (68 or 5 points, whichever the model file holds), or from
// the face's box when no landmark model is configured.
//
// A FaceEngine keeps a fixed number of runners, each with its own face detector; a call waits for
// a free one, so at most that many images are decoded and analysed at once, whatever the number
// of connections. Aligning and the network run for one image at a time. Any thread may call
// Describe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "nodeproto/node_messages.h"
#include "tools/node-service/descriptor.h"

namespace nodeservice {

struct FaceModels {
  std::string descriptorManifest;  // the descriptor network's weights manifest (JSON)
  std::string landmarks;           // a shape predictor file; empty: align from the face's box
};

// What Describe saw, for the request log.
struct FaceFound {
  Descriptor descriptor;
  int faces = 0;      // faces found; 0 when the eye positions were used
  int faceWidth = 0;  // pixels, of the face that was used (the eye distance with eyes)
  bool fromEyes = false;
  // Where the chip put the face's eyes in the image, left one first: the given positions, or
  // those the alignment found.
  double leftEyeX = 0, leftEyeY = 0, rightEyeX = 0, rightEyeY = 0;
};

// Eyes closer than this (pixels) are too close to align a face from.
constexpr int kMinEyeDistance = 8;

class FaceEngine {
 public:
  // Loads the models; runners is how many images may be analysed at once (at least 1). Fails
  // with a text naming the file that could not be used.
  static std::unique_ptr<FaceEngine> Load(const FaceModels& models, size_t runners,
                                          std::string* error);
  ~FaceEngine();

  // The descriptor of the largest face in the encoded image (JPEG or BMP). Fails with a text that
  // says why: the image cannot be decoded, no face was found, the eye positions lie outside the
  // image or too close together.
  bool Describe(const uint8_t* image, size_t length, const nodeproto::EyePositions& eyes,
                FaceFound* found, std::string* error);

 private:
  struct Runner;
  struct Shared;
  explicit FaceEngine(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

}  // namespace nodeservice
