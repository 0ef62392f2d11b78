#include "tools/client/client_subcommands.h"

#include "frontend/client_protocol.h"

namespace client {

const std::vector<SubcommandSpec>& Subcommands() {
  using namespace frontend;
  constexpr unsigned kIds = kOptDId | kOptOId;
  static const std::vector<SubcommandSpec> specs = {
      {"enroll", kEnroll, kEnrollWithEyes, kIds | kOptImage | kOptEyes, kIds | kOptImage,
       "Enrols a face image (a JPEG or BMP file) under D_ID and O_ID."},
      {"verify", kVerify, kVerifyWithEyes, kIds | kOptImage | kOptEyes, kIds | kOptImage,
       "Verifies a face image against the subject enrolled under D_ID and O_ID and prints\n"
       "whether it matched and the score."},
      {"delete", kDelete, 0, kIds, kIds, "Deletes the subject enrolled under D_ID and O_ID."},
      {"search", kSearch, kSearchWithEyes, kOptDId | kOptImage | kOptEyes, kOptImage,
       "Searches a face image against the gallery of all nodes and prints the hits, best\n"
       "first: rank, D_ID, O_ID, score."},
      {"search-variant-a", kSearchVariantA, 0, kOptDId | kOptImage, kOptImage,
       "Searches a face image with the nodes' variant A search and prints the hits."},
      {"search-variant-b", kSearchVariantB, kSearchVariantBWithEyes, kIds | kOptImage | kOptEyes,
       kOptImage, "Searches a face image with the nodes' variant B search and prints the hits."},
      {"search-list", kSearchAgainstList, kSearchAgainstListWithEyes,
       kOptDId | kOptImage | kOptEyes | kOptList, kOptImage | kOptList,
       "Searches a face image against the subjects of a filter list and prints the hits. The\n"
       "list text is passed to the nodes unchanged; its syntax is theirs."},
      {"count", kHowMany, 0, 0, 0, "Prints the number of records that all nodes hold."},
      {"compare", kCompare, kCompareWithEyes, kOptImagePair | kOptEyesPair, kOptImagePair,
       "Compares two face images and prints the score."},
      {"status", kNodeStatus, 0, 0, 0,
       "Prints the node table of the service: host, port, records, online."},
  };
  return specs;
}

const SubcommandSpec* FindSubcommand(const std::string& name) {
  for (const SubcommandSpec& spec : Subcommands()) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

const std::vector<OptionSpec>& RequestOptions() {
  static const std::vector<OptionSpec> options = {
      {"--d-id", kOptDId, "TEXT", "the D_ID, at most 49 characters"},
      {"--o-id", kOptOId, "TEXT", "the O_ID, at most 49 characters"},
      {"--image", kOptImage, "FILE", "the face image, a JPEG or BMP file"},
      {"--eyes", kOptEyes, "E1,E2,E3,E4", "eye positions of the image (32-bit numbers)"},
      {"--image1", kOptImagePair, "FILE", "the first face image"},
      {"--image2", kOptImagePair, "FILE", "the second face image"},
      {"--eyes1", kOptEyesPair, "E1,E2,E3,E4", "eye positions of the first image"},
      {"--eyes2", kOptEyesPair, "E1,E2,E3,E4", "eye positions of the second image"},
      {"--list", kOptList, "TEXT", "the filter list text"},
      {"--list-file", kOptList, "FILE", "a file whose whole contents are the filter list"},
  };
  return options;
}

const OptionSpec* FindRequestOption(const std::string& name) {
  for (const OptionSpec& option : RequestOptions()) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

}  // namespace client
