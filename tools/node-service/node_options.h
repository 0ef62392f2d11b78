// The Node Service's command line.
#pragma once

#include <cstdint>
#include <string>

namespace nodeservice {

struct NodeOptions {
  uint16_t port = 0;
  std::string galleryPath;
  bool allAddresses = false;
  std::string dataSource;  // empty: no record table kept
  int32_t bucket = -1;     // with dataSource: this node's BucketNo
  std::string descriptorModel =
      ROVUZAVEVU_MODEL_DIR "/face_recognition_model-weights_manifest.json";
  std::string landmarkModel = ROVUZAVEVU_LANDMARK_MODEL;  // empty: align from the face's box
  uint32_t analysers = 0;                                 // 0: one per processor
  bool help = false;
};

// Parses the arguments after the program name. False with one line of text on a usage error.
bool ParseNodeOptions(int argc, const char* const* argv, NodeOptions* options, std::string* error);

std::string NodeUsage();

}  // namespace nodeservice
