// Registry stand-in: HKEY_LOCAL_MACHINE backed by a REGEDIT4 text file.
//
// The file is named by the environment variable ROVUZAVEVU_REGISTRY (default
// /etc/rovuzavevu/registry.reg) and is parsed afresh by every RegOpenKey, so each open sees the
// file as it is now. Keys are written as [HKEY_LOCAL_MACHINE\<path>] and compared without regard
// to letter case, as on Windows. Values: "name"=dword:xxxxxxxx (REG_DWORD), "name"=hex(b):.. (8
// bytes, REG_QWORD), "name"=hex:.. (REG_BINARY), "name"="text" (REG_SZ, with \\ and \" escapes).
//
// The key SYSTEM\CurrentControlSet\Control\ComputerName\ActiveComputerName is volatile: unless the
// file defines it, it holds "ComputerName" = the machine's host name.
//
// A missing file is a missing key. A malformed file makes every key missing and writes one
// event-log error naming the file and the line. Any thread may call these functions.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

constexpr const char* kRegistryPathVariable = "ROVUZAVEVU_REGISTRY";
constexpr const char* kDefaultRegistryPath = "/etc/rovuzavevu/registry.reg";

// Windows error codes that the registry readers rely on.
constexpr long kErrorSuccess = 0;
constexpr long kErrorFileNotFound = 2;
constexpr long kErrorMoreData = 234;

enum class RegType : uint32_t { kNone = 0, kSz = 1, kBinary = 3, kDword = 4, kQword = 11 };

struct RegKeyData;  // the values of one key as they stood when it was opened
using RegKey = RegKeyData*;

// Opens HKEY_LOCAL_MACHINE\<subKey>. On success *key must be closed with RegCloseKey.
// Returns kErrorSuccess, or kErrorFileNotFound when the file or the key does not exist.
long RegOpenKey(const char* subKey, RegKey* key);

// Copies the value's data into data (capacity *dataSize bytes) and sets *dataSize to the data's
// length and *type (when type is not null) to its type. REG_SZ data includes its terminating zero.
// Returns kErrorSuccess, kErrorFileNotFound for a missing value, or kErrorMoreData when the data
// does not fit (then nothing is copied and *dataSize tells the length needed).
long RegQueryValue(RegKey key, const char* valueName, RegType* type, void* data,
                   uint32_t* dataSize);

// Where the registry file is and whether it can be read now, for a start-up report.
struct RegistryFileState {
  std::string path;
  bool namedByVariable = false;  // the path came from ROVUZAVEVU_REGISTRY, else the default
  bool readable = false;
  std::string problem;  // why it cannot be read (the system's reason), empty when readable
};
RegistryFileState InspectRegistryFile();

// Releases a key from RegOpenKey. Always kErrorSuccess; a null key is ignored.
long RegCloseKey(RegKey key);

}  // namespace platform
