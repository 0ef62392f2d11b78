/*
 * Turns the Node Service's command-line arguments into a NodeOptions and checks them.
 * ParseNodeOptions walks the arguments, splits each option into a name and a value, and hands the
 * pair to ApplyOption. ApplyOption validates the value for that name and stores it. Once every
 * option is applied, ParseNodeOptions checks the rules that span several options. Every failure
 * returns false with one line of text in error. NodeUsage supplies the help text shown for --help.
 */
#include "tools/node-service/node_options.h"

#include <cstdlib>

#include "tools/node-service/record_table.h"

namespace nodeservice {
namespace {

// Accepts one to five decimal digits only, so signs, spaces and hex are refused before strtoul
// runs. For example, "70000" passes the digit check but fails the 65535 bound.
bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  // Five digits can be at most 99999, so strtoul cannot overflow here and its end pointer is not
  // needed.
  unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Ten digits at most keeps strtoull far from overflow. "-1" fails the digit check and "2147483648"
// fails the kMaxBucket bound, so a stored bucket is never negative.
bool ParseBucket(const std::string& text, int32_t* bucket) {
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value > static_cast<unsigned long long>(kMaxBucket)) return false;
  *bucket = static_cast<int32_t>(value);
  return true;
}

// Returns false with error set when the value does not suit the option or the name is unknown.
// portGiven records that --port appeared, because 0 is a valid port and cannot serve as the
// "missing" mark.
bool ApplyOption(const std::string& name, const std::string& value, NodeOptions* options,
                 bool* portGiven, std::string* error) {
  if (name == "--port") {
    if (!ParsePort(value, &options->port)) return (*error = "--port needs 0..65535", false);
    *portGiven = true;
  } else if (name == "--gallery") {
    if (value.empty()) return (*error = "--gallery needs a file name", false);
    options->galleryPath = value;
  } else if (name == "--data-source") {
    if (value.empty()) return (*error = "--data-source needs a data source name", false);
    options->dataSource = value;
  } else if (name == "--bucket") {
    if (!ParseBucket(value, &options->bucket)) {
      return (*error = "--bucket needs a number 0.." + std::to_string(kMaxBucket), false);
    }
  } else if (name == "--descriptor-model") {
    if (value.empty()) return (*error = "--descriptor-model needs a manifest file", false);
    options->descriptorModel = value;
  } else if (name == "--landmark-model") {
    if (value.empty()) return (*error = "--landmark-model needs a file or \"none\"", false);
    // The word "none" is stored as an empty path, which NodeOptions reads as aligning from the
    // face's box.
    options->landmarkModel = value == "none" ? "" : value;
  } else if (name == "--analysers") {
    // The digit and length checks come first, so the strtoul calls only see one or two digits. "0"
    // and "65" fail the 1..64 range, while "064" fails the length check.
    if (value.empty() || value.size() > 2 ||
        value.find_first_not_of("0123456789") != std::string::npos ||
        std::strtoul(value.c_str(), nullptr, 10) < 1 ||
        std::strtoul(value.c_str(), nullptr, 10) > 64) {
      return (*error = "--analysers needs a number 1..64", false);
    }
    options->analysers = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
  } else if (name == "--listen") {
    if (value != "127.0.0.1" && value != "0.0.0.0") {
      return (*error = "--listen takes 127.0.0.1 (loopback) or 0.0.0.0 (all addresses)", false);
    }
    options->allAddresses = value == "0.0.0.0";
  } else {
    return (*error = "unknown option " + name, false);
  }
  return true;
}

}  // namespace

// Reads argv from index 0, so the caller passes the arguments without the program name. Options
// may repeat, and a later one overwrites an earlier one.
bool ParseNodeOptions(int argc, const char* const* argv, NodeOptions* options, std::string* error) {
  bool portGiven = false;
  for (int i = 0; i < argc; ++i) {
    std::string argument = argv[i];
    // --help returns at once with help set, skipping the required-option checks, but only where an
    // option name is expected. An argument taken as the value of the previous option is never
    // tested here.
    if (argument == "--help" || argument == "-h") {
      options->help = true;
      return true;
    }
    // "--port=1" splits at the first '=' into name and value. Otherwise the next argument becomes
    // the value, whatever it looks like. A name with nothing after it, such as a trailing
    // "--gallery", is an error.
    std::string name = argument, value;
    size_t equals = argument.find('=');
    if (equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return (*error = argument + " needs a value", false);
    }
    if (!ApplyOption(name, value, options, &portGiven, error)) return false;
  }
  // The cross-option checks run only after all options are applied, so their order on the command
  // line does not matter.
  if (!portGiven) return (*error = "--port is required", false);
  if (options->galleryPath.empty()) return (*error = "--gallery is required", false);
  // A data source and a bucket must come together or not at all. A bucket left at -1 means none
  // was given. For example, "--bucket 1" alone makes the left side true and the right side false,
  // so parsing fails.
  if (options->dataSource.empty() != (options->bucket < 0)) {
    return (*error = "--data-source and --bucket go together", false);
  }
  return true;
}

// The default paths are joined into the text from ROVUZAVEVU_MODEL_DIR and
// ROVUZAVEVU_LANDMARK_MODEL, the same macros that set the NodeOptions defaults, so the help text
// matches them.
std::string NodeUsage() {
  return "usage: rovuzavevu-node --port PORT --gallery FILE [--listen ADDRESS]\n"
         "                       [--data-source NAME --bucket NUMBER]\n"
         "                       [--descriptor-model FILE] [--landmark-model FILE|none]\n"
         "                       [--analysers N]\n"
         "\n"
         "The reference Node Service: answers the broker's node requests (enrol, verify, delete,\n"
         "the four searches, count, compare) on a TCP port, keeping its templates in FILE.\n"
         "\n"
         "  --port PORT        TCP port to listen on; 0 picks a free one. The first line on\n"
         "                     standard output is \"listening on ADDRESS:PORT\".\n"
         "  --gallery FILE     the gallery file, created when missing; every change is on the\n"
         "                     disk before it is acknowledged. One process per file.\n"
         "  --listen ADDRESS   127.0.0.1 (default, this machine only) or 0.0.0.0 (every\n"
         "                     address; the protocol has no authentication, so expose it only\n"
         "                     on a trusted network).\n"
         "  --data-source NAME the unixODBC data source of the broker's database. The node then\n"
         "                     keeps the table Z7_FR_Record true for the pairs it holds (the\n"
         "                     broker sends a delete to the nodes only for a pair listed there),\n"
         "                     logging in as role HBX with the \"DatabasePassword\" of the\n"
         "                     registry file named by ROVUZAVEVU_REGISTRY. While the database\n"
         "                     cannot be reached, enrolments and deletions are refused.\n"
         "  --bucket NUMBER    this node's number in that table (BucketNo), 0..2147483647; give\n"
         "                     every node of a broker a different one.\n"
         "  --descriptor-model FILE\n"
         "                     the face descriptor network's weights manifest (JSON; the weight\n"
         "                     file it names lies beside it). Default:\n"
         "                     " ROVUZAVEVU_MODEL_DIR
         "/face_recognition_model-weights_manifest.json\n"
         "  --landmark-model FILE|none\n"
         "                     the shape predictor (68 or 5 points) that aligns faces found in\n"
         "                     an image; none aligns them from the detector's box (less\n"
         "                     accurate). Default: " ROVUZAVEVU_LANDMARK_MODEL
         "\n"
         "  --analysers N      how many images are decoded and analysed at once (1..64;\n"
         "                     default one per processor).\n"
         "  --help             this text.\n"
         "\n"
         "One log line per request goes to standard error. SIGTERM or SIGINT stops the service:\n"
         "it stops accepting, lets running requests finish (at most 30 seconds) and exits 0.\n";
}

}  // namespace nodeservice
