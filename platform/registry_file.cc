// The registry stand-in's file side: reads and parses the file at every key open.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/event_log.h"
#include "platform/registry.h"
#include "platform/registry_parser.h"

namespace platform {
namespace {

constexpr const char* kDefaultRegistryPath = "/etc/rovuzavevu/registry.reg";
constexpr const char* kComputerNameKey =
    "system\\currentcontrolset\\control\\computername\\activecomputername";
constexpr size_t kMaxRegistryFileBytes = 1 << 20;

std::string RegistryPath() {
  const char* path = std::getenv("ROVUZAVEVU_REGISTRY");
  return (path != nullptr && *path != '\0') ? path : kDefaultRegistryPath;
}

std::string NormalizeKeyPath(const char* subKey) {
  std::string path = LowerCase(subKey != nullptr ? subKey : "");
  while (!path.empty() && path.back() == '\\') path.pop_back();
  while (!path.empty() && path.front() == '\\') path.erase(0, 1);
  return path;
}

bool ReadRegistry(ParsedRegistry* registry) {
  std::string path = RegistryPath();
  std::ifstream file(path, std::ios::binary);
  if (!file) return true;  // no file: every key is missing, which is not an error
  std::ostringstream text;
  text << file.rdbuf();
  std::string content = text.str();
  RegistryParseError error;
  if (content.size() > kMaxRegistryFileBytes) {
    error = {1, "file too large"};
  } else if (ParseRegistryText(content, registry, &error)) {
    return true;
  }
  registry->keys.clear();
  std::string message = "Registry file " + path + " is malformed at line " +
                        std::to_string(error.line) + ": " + error.what;
  WriteEvent(EventType::kError, 0xC0000004, "Z7 Rovuzavevu Service", message.c_str());
  return false;
}

void AddVolatileComputerName(ParsedRegistry* registry) {
  if (registry->keys.count(kComputerNameKey) != 0) return;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return;
  RegValue value;
  value.type = RegType::kSz;
  value.data.assign(host, host + strlen(host) + 1);
  registry->keys[kComputerNameKey].values["computername"] = value;
}

bool KeyExists(const ParsedRegistry& registry, const std::string& path) {
  if (registry.keys.count(path) != 0) return true;
  // A parent of a defined key exists too.
  std::string prefix = path + "\\";
  auto it = registry.keys.lower_bound(prefix);
  return it != registry.keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

long RegOpenKey(const char* subKey, RegKey* key) {
  *key = nullptr;
  ParsedRegistry registry;
  if (ReadRegistry(&registry)) AddVolatileComputerName(&registry);
  std::string path = NormalizeKeyPath(subKey);
  if (!KeyExists(registry, path)) return kErrorFileNotFound;
  *key = new RegKeyData(registry.keys[path]);
  return kErrorSuccess;
}

long RegQueryValue(RegKey key, const char* valueName, RegType* type, void* data,
                   uint32_t* dataSize) {
  if (key == nullptr) return kErrorFileNotFound;
  auto it = key->values.find(LowerCase(valueName != nullptr ? valueName : ""));
  if (it == key->values.end()) return kErrorFileNotFound;
  const RegValue& value = it->second;
  if (type != nullptr) *type = value.type;
  uint32_t capacity = dataSize != nullptr ? *dataSize : 0;
  uint32_t length = static_cast<uint32_t>(value.data.size());
  if (dataSize != nullptr) *dataSize = length;
  if (data == nullptr) return kErrorSuccess;  // a size query
  if (length > capacity) return kErrorMoreData;
  if (length > 0) memcpy(data, value.data.data(), length);
  return kErrorSuccess;
}

long RegCloseKey(RegKey key) {
  delete key;
  return kErrorSuccess;
}

}  // namespace platform
