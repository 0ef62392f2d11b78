// The subcommands of rovuzavevu-client and the options each accepts, shared by the parser and
// the help texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace client {

// Request options, as bits of a set.
enum OptionBit : unsigned {
  kOptDId = 1u << 0,        // --d-id TEXT
  kOptOId = 1u << 1,        // --o-id TEXT
  kOptImage = 1u << 2,      // --image FILE
  kOptEyes = 1u << 3,       // --eyes E1,E2,E3,E4
  kOptImagePair = 1u << 4,  // --image1 FILE --image2 FILE
  kOptEyesPair = 1u << 5,   // --eyes1 ... --eyes2 ...
  kOptList = 1u << 6,       // --list TEXT or --list-file FILE
};

struct OptionSpec {
  const char* name;  // with the leading dashes
  unsigned bit;
  const char* valueName;
  const char* help;
};

struct SubcommandSpec {
  const char* name = nullptr;
  uint8_t kind = 0;
  uint8_t kindWithEyes = 0;  // the kind chosen by the eye options; 0 when there is none
  unsigned accepted = 0;     // OptionBit set
  unsigned required = 0;     // OptionBit set; a required pair or list needs its whole form
  const char* description = nullptr;
};

const std::vector<SubcommandSpec>& Subcommands();
// The description of a subcommand, or null.
const SubcommandSpec* FindSubcommand(const std::string& name);
// The request options, in the order of the help.
const std::vector<OptionSpec>& RequestOptions();
// The description of a request option by its name (with dashes), or null.
const OptionSpec* FindRequestOption(const std::string& name);
// What the option does in this subcommand, and when the service or the nodes pay it no heed: the
// subcommand's own text where it has one, else the option's.
std::string OptionHelpFor(const SubcommandSpec& spec, const OptionSpec& option);

}  // namespace client
