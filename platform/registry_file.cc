// The registry stand-in's file side: reads and parses the file at every key open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/event_log.h"
#include "platform/registry.h"
#include "platform/registry_parser.h"

namespace platform {
namespace {

// The key is stored in lower case because lookups use the lower-cased path from NormalizeKeyPath.
constexpr const char* kComputerNameKey =
    "system\\currentcontrolset\\control\\computername\\activecomputername";
// 1 MiB; the "larger than 1 MiB" text in InspectRegistryFile depends on this value.
constexpr size_t kMaxRegistryFileBytes = 1 << 20;

std::string RegistryPath() {
  const char* path = std::getenv(kRegistryPathVariable);
  // An empty variable counts as unset and falls back to the default path.
  return (path != nullptr && *path != '\0') ? path : kDefaultRegistryPath;
}

// Lower-cases the path and strips leading and trailing backslashes, so "\SOFTWARE\X\" and
// "software\x" name the same key; a null subKey becomes the root path "".
std::string NormalizeKeyPath(const char* subKey) {
  std::string path = LowerCase(subKey != nullptr ? subKey : "");
  while (!path.empty() && path.back() == '\\') path.pop_back();
  while (!path.empty() && path.front() == '\\') path.erase(0, 1);
  return path;
}

// Reads the whole file into *content unless it is larger than kMaxRegistryFileBytes. The size is
// looked at before anything is read, and no more than one byte past the limit is ever read.
// Returns 0, ENOENT (and the other open errors) with *content empty, or EFBIG.
int ReadRegistryFile(const std::string& path, std::string* content) {
  content->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat info {};
  int result = 0;
  if (fstat(fd, &info) != 0) {
    result = errno;
  } else if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
    // Only regular files and FIFOs are read; a directory reports EISDIR and any other kind EINVAL.
    result = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  } else if (info.st_size > static_cast<off_t>(kMaxRegistryFileBytes)) {
    // This check comes before any read; a FIFO reports a size of 0, so for a pipe only the check
    // inside the loop applies.
    result = EFBIG;
  } else {
    char block[16384];
    for (;;) {
      ssize_t got = read(fd, block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result = errno;
        break;
      }
      if (got == 0) break;
      content->append(block, static_cast<size_t>(got));
      if (content->size() > kMaxRegistryFileBytes) {  // it grew while being read
        result = EFBIG;
        break;
      }
    }
  }
  close(fd);
  // On any failure the partly read content is discarded, so a half-read file is never parsed.
  if (result != 0) content->clear();
  return result;
}

bool ReadRegistry(ParsedRegistry* registry) {
  std::string path = RegistryPath();
  std::string content;
  int readResult = ReadRegistryFile(path, &content);
  RegistryParseError error;
  if (readResult == EFBIG) {
    error = {1, "file too large"};
  } else if (readResult != 0) {
    return true;  // no file (or none that can be read): every key is missing, not an error
  } else if (ParseRegistryText(content, registry, &error)) {
    return true;
  }
  // A failed parse may have stored some keys; clearing them makes every key missing.
  registry->keys.clear();
  std::string message = "Registry file " + path + " is malformed at line " +
                        std::to_string(error.line) + ": " + error.what;
  // Every RegOpenKey reads the file again, so a malformed file logs one error for each open.
  WriteEvent(EventType::kError, 0xC0000004, "Z7 Rovuzavevu Service", message.c_str());
  return false;
}

void AddVolatileComputerName(ParsedRegistry* registry) {
  // A definition in the file wins over the host name.
  if (registry->keys.count(kComputerNameKey) != 0) return;
  char host[256] = {};
  // One byte is held back and the buffer starts zeroed, so the name stays terminated even when
  // gethostname truncates it.
  if (gethostname(host, sizeof host - 1) != 0) return;
  RegValue value;
  value.type = RegType::kSz;
  // The terminating zero is stored, because REG_SZ data includes it.
  value.data.assign(host, host + strlen(host) + 1);
  registry->keys[kComputerNameKey].values["computername"] = value;
}

bool KeyExists(const ParsedRegistry& registry, const std::string& path) {
  if (registry.keys.count(path) != 0) return true;
  // A parent of a defined key exists too.
  std::string prefix = path + "\\";
  // The map is ordered, so the first key not less than "path\" is the only one that can start with
  // it; for example, "software" exists when "software\x" is defined.
  auto it = registry.keys.lower_bound(prefix);
  return it != registry.keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

RegistryFileState InspectRegistryFile() {
  RegistryFileState state;
  const char* named = std::getenv(kRegistryPathVariable);
  state.namedByVariable = named != nullptr && *named != '\0';
  state.path = RegistryPath();
  std::string content;
  int result = ReadRegistryFile(state.path, &content);
  if (result == EFBIG) {
    state.problem = "it is larger than 1 MiB";
  } else if (result != 0) {
    char buffer[128];
    state.problem = strerror_r(result, buffer, sizeof buffer);
  }
  state.readable = result == 0;
  return state;
}

long RegOpenKey(const char* subKey, RegKey* key) {
  *key = nullptr;
  ParsedRegistry registry;
  // The computer name is added when the file parsed or is absent; a malformed file leaves the
  // registry empty.
  if (ReadRegistry(&registry)) AddVolatileComputerName(&registry);
  std::string path = NormalizeKeyPath(subKey);
  if (!KeyExists(registry, path)) return kErrorFileNotFound;
  *key = new RegKeyData(registry.keys[path]);
  return kErrorSuccess;
}

long RegQueryValue(RegKey key, const char* valueName, RegType* type, void* data,
                   uint32_t* dataSize) {
  // A null key is answered as a missing value.
  if (key == nullptr) return kErrorFileNotFound;
  auto it = key->values.find(LowerCase(valueName != nullptr ? valueName : ""));
  if (it == key->values.end()) return kErrorFileNotFound;
  const RegValue& value = it->second;
  if (type != nullptr) *type = value.type;
  uint32_t capacity = dataSize != nullptr ? *dataSize : 0;
  uint32_t length = static_cast<uint32_t>(value.data.size());
  if (dataSize != nullptr) *dataSize = length;
  // With data null, only *type and *dataSize are set, which tells the caller the length to
  // allocate.
  if (data == nullptr) return kErrorSuccess;  // a size query
  // Example: REG_SZ "abc" is 4 bytes, so a capacity of 3 returns kErrorMoreData with *dataSize set
  // to 4 and nothing copied.
  if (length > capacity) return kErrorMoreData;
  if (length > 0) memcpy(data, value.data.data(), length);
  return kErrorSuccess;
}

long RegCloseKey(RegKey key) {
  delete key;
  return kErrorSuccess;
}

}  // namespace platform
