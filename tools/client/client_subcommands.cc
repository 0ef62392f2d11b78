/*
 * Holds the static tables the client uses to parse and document its command line. There is one
 * SubcommandSpec per subcommand, giving its request kind, the kind used when eye options are
 * given, and the OptionBit sets it accepts and requires. There is also one OptionSpec per request
 * option. Lookups are linear scans by exact name that return pointers into function-local statics,
 * which last for the whole program. OptionHelpFor overlays per-subcommand notes on an option's
 * generic help.
 */
#include "tools/client/client_subcommands.h"

#include "frontend/client_protocol.h"

namespace client {

const std::vector<SubcommandSpec>& Subcommands() {
  using namespace frontend;
  constexpr unsigned kIds = kOptDId | kOptOId;
  // Built once on first call, and never changed or resized afterwards, so pointers from
  // FindSubcommand stay valid. Fields that an entry leaves out keep their defaults: kindWithEyes 0
  // means no eye variant, and accepted and required 0 mean the subcommand takes no request
  // options.
  static const std::vector<SubcommandSpec> specs = {
      {.name = "enroll",
       .kind = kEnroll,
       .kindWithEyes = kEnrollWithEyes,
       .accepted = kIds | kOptImage | kOptEyes,
       .required = kIds | kOptImage,
       .description = "Enrols a face image (a JPEG or BMP file) under D_ID and O_ID."},
      {.name = "verify",
       .kind = kVerify,
       .kindWithEyes = kVerifyWithEyes,
       .accepted = kIds | kOptImage | kOptEyes,
       .required = kIds | kOptImage,
       .description =
           "Verifies a face image against the subject enrolled under D_ID and O_ID and prints\n"
           "whether it matched and the score."},
      {.name = "delete",
       .kind = kDelete,
       .accepted = kIds,
       .required = kIds,
       .description = "Deletes the subject enrolled under D_ID and O_ID."},
      {.name = "search",
       .kind = kSearch,
       .kindWithEyes = kSearchWithEyes,
       .accepted = kOptDId | kOptImage | kOptEyes,
       .required = kOptImage,
       .description =
           "Searches a face image against the gallery of all nodes and prints the hits, best\n"
           "first: rank, D_ID, O_ID, score."},
      {.name = "search-variant-a",
       .kind = kSearchVariantA,
       .accepted = kOptDId | kOptImage,
       .required = kOptImage,
       .description =
           "Searches a face image with the nodes' variant A search and prints the hits."},
      {.name = "search-variant-b",
       .kind = kSearchVariantB,
       .kindWithEyes = kSearchVariantBWithEyes,
       .accepted = kIds | kOptImage | kOptEyes,
       .required = kOptImage,
       .description =
           "Searches a face image with the nodes' variant B search and prints the hits."},
      {.name = "search-list",
       .kind = kSearchAgainstList,
       .kindWithEyes = kSearchAgainstListWithEyes,
       .accepted = kOptDId | kOptImage | kOptEyes | kOptList,
       .required = kOptImage | kOptList,
       .description =
           "Searches a face image against the subjects of a filter list and prints the hits. The\n"
           "list goes to the nodes as one text; the reference Node Service reads it as O_IDs\n"
           "separated by commas."},
      {.name = "count",
       .kind = kHowMany,
       .description = "Prints the number of records that all nodes hold."},
      {.name = "compare",
       .kind = kCompare,
       .kindWithEyes = kCompareWithEyes,
       .accepted = kOptImagePair | kOptEyesPair,
       .required = kOptImagePair,
       .description = "Compares two face images and prints the score."},
      {.name = "status",
       .kind = kNodeStatus,
       .description = "Prints the node table of the service: host, port, records, online."},
  };
  return specs;
}

// Exact, case-sensitive match on the name; an unknown name yields null.
const SubcommandSpec* FindSubcommand(const std::string& name) {
  for (const SubcommandSpec& spec : Subcommands()) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

const std::vector<OptionSpec>& RequestOptions() {
  // Several options share one bit: --image1 and --image2 both set kOptImagePair, --eyes1 and
  // --eyes2 set kOptEyesPair, and --list and --list-file set kOptList. The bit therefore names the
  // option form a subcommand accepts, not the single option given.
  static const std::vector<OptionSpec> options = {
      {"--d-id", kOptDId, "TEXT", "the D_ID, at most 49 characters"},
      {"--o-id", kOptOId, "TEXT", "the O_ID, at most 49 characters"},
      {"--image", kOptImage, "FILE",
       "the face image, a JPEG or BMP file; without eye positions the service refuses one that "
       "is neither"},
      {"--eyes", kOptEyes, "E1,E2,E3,E4",
       "eye positions of the image (four 32-bit numbers). They make it the WithEyes kind, whose "
       "image the service passes on unchecked; the reference Node Service does not use them"},
      {"--image1", kOptImagePair, "FILE", "the first face image, a JPEG or BMP file"},
      {"--image2", kOptImagePair, "FILE", "the second face image, a JPEG or BMP file"},
      {"--eyes1", kOptEyesPair, "E1,E2,E3,E4",
       "eye positions of the first image; with --eyes2 they make it CompareWithEyes, whose "
       "images the service passes on unchecked; the reference Node Service does not use them"},
      {"--eyes2", kOptEyesPair, "E1,E2,E3,E4", "eye positions of the second image"},
      {"--list", kOptList, "TEXT",
       "the O_IDs to search against, separated by commas; sent as given"},
      {"--list-file", kOptList, "FILE",
       "a file of the O_IDs to search against, one per line or separated by commas; blank "
       "lines, blanks around each O_ID and CRLF line ends are dropped"},
  };
  return options;
}

// Scans the notes for the first entry that matches both the subcommand and the option; for
// example, search-variant-b with --o-id gets its note, while enroll with --image falls back to the
// option's own help.
std::string OptionHelpFor(const SubcommandSpec& spec, const OptionSpec& option) {
  struct Note {
    const char* subcommand;
    const char* option;
    const char* text;
  };
  static const Note notes[] = {
      {"enroll", "--d-id", "the D_ID to file the image under, 1 to 49 characters"},
      {"enroll", "--o-id", "the O_ID to file the image under, 1 to 49 characters"},
      {"verify", "--d-id", "the D_ID of the enrolled subject, 1 to 49 characters"},
      {"verify", "--o-id", "the O_ID of the enrolled subject, 1 to 49 characters"},
      {"delete", "--d-id", "the D_ID of the subject to delete, 1 to 49 characters"},
      {"delete", "--o-id", "the O_ID of the subject to delete, 1 to 49 characters"},
      {"search", "--d-id",
       "sent to the nodes with the search; the reference Node Service ignores it and searches "
       "its whole gallery"},
      {"search-variant-a", "--d-id",
       "sent to the nodes with the search; the reference Node Service ignores it and searches "
       "its whole gallery"},
      {"search-variant-b", "--d-id",
       "the reference Node Service searches only the templates filed under this D_ID"},
      {"search-variant-b", "--o-id",
       "sent to the nodes with the search; the reference Node Service ignores it"},
      {"search-list", "--d-id",
       "sent to the nodes with the search; the reference Node Service ignores it and searches "
       "the listed O_IDs"},
  };
  for (const Note& note : notes) {
    // Wrapping note.option in std::string makes == compare text rather than pointers.
    if (option.name == std::string(note.option) && spec.name == std::string(note.subcommand)) {
      return note.text;
    }
  }
  return option.help;
}

// Exact match on the full name with dashes; unknown names yield null.
const OptionSpec* FindRequestOption(const std::string& name) {
  for (const OptionSpec& option : RequestOptions()) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

}  // namespace client
