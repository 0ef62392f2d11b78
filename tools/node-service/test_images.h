// Test images: deterministic colour patterns and their BMP and JPEG encodings, written here from
// the formats' layouts (BMP) and through libjpeg's encoder (JPEG).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/node-service/descriptor.h"
#include "tools/node-service/image.h"

namespace nodeservice::testing {

using nodeservice::LuminanceOf;
using nodeservice::RgbImage;

// A smooth pattern of a few bright and dark blobs whose places and colours follow from seed;
// different seeds give unrelated pictures.
RgbImage MakePattern(int width, int height, uint32_t seed);
// The same picture with every colour value v replaced by 255 - v.
RgbImage Inverted(const RgbImage& image);
// One colour everywhere.
RgbImage MakeFlat(int width, int height, uint8_t red, uint8_t green, uint8_t blue);

struct BmpFormat {
  int bitsPerPixel = 24;  // 1, 4, 8 (gray palette), 16 (5-5-5), 24 or 32
  bool topDown = false;
  bool coreHeader = false;  // the 12-byte header instead of the 40-byte one
  bool bitFields = false;   // 16 and 32 bits: explicit masks (5-6-5 for 16 bits)
};

// Paletted formats quantise the luminance onto a gray palette of 2^bits levels; ExpectedGray
// gives what decoding the result must produce.
std::string EncodeBmp(const RgbImage& image, const BmpFormat& format);
GrayImage ExpectedGray(const RgbImage& image, const BmpFormat& format);

std::string EncodeJpeg(const RgbImage& image, int quality, bool grayscale = false,
                       bool progressive = false);

// Real faces, cut from the six group photos of the face-recognition package that
// scripts/install-deps.sh installs (MIT licence; ROVUZAVEVU_FACE_PHOTOS names their folder). Each
// of the kPeople people appears once; kPeople is also the index of a second photo of person 1.
constexpr int kPeople = 18;
constexpr int kSecondPhotoOfPerson1 = kPeople;

// How a face is cut: a square of side times the face's width around its centre, turned by
// angle degrees, scaled to pixels x pixels, its colour values multiplied by brightness, placed at
// (left, top) of a frame of frameWidth x frameHeight (0: the square alone) filled with gray.
struct FaceCut {
  double side = 2.0;
  double angle = 0;
  int pixels = 200;
  double brightness = 1.0;
  int frameWidth = 0, frameHeight = 0;
  int left = 0, top = 0;
};
RgbImage FaceImage(int person, const FaceCut& cut = {});

// The altered copies a face must be found again in: another crop and scale, darker, brighter, a
// low JPEG quality, turned by 10 degrees either way, small and off centre or large in a
// 640 x 480 frame.
struct Alteration {
  const char* name;
  FaceCut cut;
  int quality;
};
extern const Alteration kAlterations[8];
// As a JPEG of the quality given.
std::string FaceJpeg(int person, const FaceCut& cut = {}, int quality = 90);
// The whole group photo (1..6) as stored.
std::string GroupPhotoJpeg(int photo);

// A descriptor of unit length pointing in a direction that follows from seed, as the network's
// descriptors of unrelated faces do (any two lie about 1.4 apart).
Descriptor RandomDescriptor(uint32_t seed);

}  // namespace nodeservice::testing
