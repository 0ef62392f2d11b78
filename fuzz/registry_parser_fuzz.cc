// Fuzzes the registry file parser with the input as the file's text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry_parser.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "registry_parser_fuzz: %s\n", what);
  abort();
}

// What the registry readers rely on: a string value ends with its zero, a dword has 4 bytes and a
// qword 8.
void CheckValues(const platform::ParsedRegistry& registry) {
  for (const auto& [path, key] : registry.keys) {
    for (const auto& [name, value] : key.values) {
      switch (value.type) {
        case platform::RegType::kSz:
          if (value.data.empty() || value.data.back() != 0) Fail("string without its zero");
          break;
        case platform::RegType::kDword:
          if (value.data.size() != 4) Fail("dword not 4 bytes");
          break;
        case platform::RegType::kQword:
          if (value.data.size() != 8) Fail("qword not 8 bytes");
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  platform::ParsedRegistry registry;
  platform::RegistryParseError error;
  if (platform::ParseRegistryText(text, &registry, &error)) {
    CheckValues(registry);
  } else if (error.line < 1 || error.what.empty()) {
    Fail("a failure without its line and reason");
  }
  return 0;
}
