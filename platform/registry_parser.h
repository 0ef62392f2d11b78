// Parser of REGEDIT4 registry files (internal to the registry stand-in, exposed for tests).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace platform {

struct RegValue {
  RegType type = RegType::kNone;
  std::vector<uint8_t> data;
};

struct RegKeyData {
  std::map<std::string, RegValue> values;  // by value name in lower case
};

struct ParsedRegistry {
  // HKEY_LOCAL_MACHINE keys by path in lower case, without the root, e.g. "software\\x".
  std::map<std::string, RegKeyData> keys;
};

struct RegistryParseError {
  int line = 0;
  std::string what;
};

// Parses the text of a .reg file. On failure fills *error and returns false.
bool ParseRegistryText(const std::string& text, ParsedRegistry* registry,
                       RegistryParseError* error);

std::string LowerCase(std::string text);

}  // namespace platform
