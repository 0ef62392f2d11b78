/*
 * Reads the service's settings from the registry through the platform wrapper. Every read opens a
 * key, queries one value and closes the key before the result is examined. Numbers go through
 * ReadNumber, where a missing key, a failed query or data not exactly four bytes long all read as
 * 0, and most getters map that 0 to a default. Text values fall back when they are missing or
 * empty. The host name and the database password are written into the caller's buffer, and the
 * registry's result code is returned.
 */
#include "config/settings.h"

#include <algorithm>
#include <cstring>

#include "platform/registry.h"

namespace config {
namespace {

constexpr const char* kServiceKey = "SOFTWARE\\HBX_Z7_Rovuzavevu";
constexpr const char* kComputerNameKey =
    "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
// This value is both the default and the upper bound in EffectiveHitScoreThreshold.
constexpr uint32_t kDefaultThreshold = 1000;
// ReadText's buffer has this size, so a text value keeps at most 1023 characters plus its
// terminator.
constexpr size_t kFolderSize = 1024;

uint32_t ReadNumber(const char* valueName) {
  platform::RegKey key = nullptr;
  if (platform::RegOpenKey(kServiceKey, &key) != platform::kErrorSuccess) return 0;
  uint32_t number = 0;
  uint32_t size = sizeof number;
  platform::RegType type = platform::RegType::kNone;
  long result = platform::RegQueryValue(key, valueName, &type, &number, &size);
  platform::RegCloseKey(key);
  // Only data of exactly four bytes is a number; shorter binary data counts as missing.
  if (result != platform::kErrorSuccess || size != sizeof number) return 0;
  return number;
}

}  // namespace

uint32_t GetHitScoreThreshold() {
  return ReadNumber("HitScoreThreshold");
}
// These three getters return the raw number, so 0 stands for a missing value.
uint32_t GetTQ4Mode() {
  return ReadNumber("TQ4Mode");
}
uint32_t GetServicePort() {
  return ReadNumber("Port");
}

long GetComputerHostName(char* buffer, int16_t bufferSize) {
  platform::RegKey key = nullptr;
  long result = platform::RegOpenKey(kComputerNameKey, &key);
  if (result != platform::kErrorSuccess) return result;
  // The 16-bit size is widened with its sign, so a negative size reads nothing.
  int32_t widened = bufferSize;
  uint32_t size = widened > 0 ? static_cast<uint32_t>(widened) : 0;
  result = platform::RegQueryValue(key, "ComputerName", nullptr, buffer, &size);
  platform::RegCloseKey(key);
  // The value need not end in a zero (binary data, or a text that fills the whole buffer): the
  // name is cut where it must be so that it always ends within the buffer.
  if (result == platform::kErrorSuccess && widened > 0) {
    const size_t capacity = static_cast<size_t>(widened);
    // With a capacity of 16 and 16 bytes read without a zero, buffer[15] becomes 0. With 5 bytes
    // read, buffer[5] becomes 0.
    if (memchr(buffer, 0, std::min<size_t>(size, capacity)) == nullptr) {
      buffer[std::min<size_t>(size, capacity - 1)] = 0;
    }
  }
  return result;
}

long GetDatabasePassword(char* buffer, int32_t bufferSize) {
  // A buffer without room for the terminator is reported as more data, without opening the
  // registry.
  if (bufferSize < 1) return platform::kErrorMoreData;
  memset(buffer, 0, static_cast<size_t>(bufferSize));
  platform::RegKey key = nullptr;
  long result = platform::RegOpenKey(kServiceKey, &key);
  if (result != platform::kErrorSuccess) return result;
  // The buffer is zeroed first and the query may use only bufferSize - 1 bytes, so the last byte
  // stays zero.
  uint32_t size = static_cast<uint32_t>(bufferSize - 1);
  result = platform::RegQueryValue(key, "DatabasePassword", nullptr, buffer, &size);
  platform::RegCloseKey(key);
  // On any failure, including a value too long for the buffer, the buffer is cleared so no partial
  // password remains.
  if (result != platform::kErrorSuccess) memset(buffer, 0, static_cast<size_t>(bufferSize));
  return result;
}

// A string value of the service's key, or fallback when it is missing or empty.
std::string ReadText(const char* valueName, const char* fallback) {
  platform::RegKey key = nullptr;
  if (platform::RegOpenKey(kServiceKey, &key) != platform::kErrorSuccess) return fallback;
  char text[kFolderSize] = {};
  // One byte is held back so the text stays terminated.
  uint32_t size = sizeof text - 1;
  long result = platform::RegQueryValue(key, valueName, nullptr, text, &size);
  platform::RegCloseKey(key);
  if (result != platform::kErrorSuccess || text[0] == 0) return fallback;
  return text;
}

std::string GetStateDirectory() {
  return ReadText("StateDirectory", kDefaultStateDirectory);
}

uint16_t GetMetricsPort() {
  // Only the low 16 bits are kept: 70000 gives 4464, and 65536 gives 0.
  return static_cast<uint16_t>(ReadNumber("MetricsPort") & 0xFFFF);
}

std::string GetMetricsAddress() {
  return ReadText("MetricsAddress", kDefaultMetricsAddress);
}

uint32_t GetRecorderSpoolLimitMB() {
  uint32_t limit = ReadNumber("RecorderSpoolLimitMB");
  // A stored 0 reads the same as a missing value, so the limit cannot be set to 0.
  return limit == 0 ? kDefaultRecorderSpoolLimitMB : limit;
}

namespace {
uint32_t NumberOrDefault(const char* valueName, uint32_t fallback) {
  uint32_t value = ReadNumber(valueName);
  return value == 0 ? fallback : value;
}
}  // namespace

uint32_t GetClientIdleTimeout() {
  return NumberOrDefault("ClientIdleTimeout", kDefaultClientIdleTimeout);
}
uint32_t GetClientRequestTimeout() {
  return NumberOrDefault("ClientRequestTimeout", kDefaultClientRequestTimeout);
}
uint32_t GetRequestMemoryLimitMB() {
  return NumberOrDefault("RequestMemoryLimitMB", kDefaultRequestMemoryLimitMB);
}
uint32_t GetMaxClientConnections() {
  return NumberOrDefault("MaxClientConnections", kDefaultMaxClientConnections);
}

bool GetSearchTrace() {
  platform::RegKey key = nullptr;
  // Tracing stays on when the key or value is missing or has the wrong size; only a four-byte zero
  // turns it off.
  if (platform::RegOpenKey(kServiceKey, &key) != platform::kErrorSuccess) return true;
  uint32_t on = 1;
  uint32_t size = sizeof on;
  long result = platform::RegQueryValue(key, "SearchTrace", nullptr, &on, &size);
  platform::RegCloseKey(key);
  if (result != platform::kErrorSuccess || size != sizeof on) return true;
  return on != 0;
}

bool GetListenAddress(std::string* address) {
  address->clear();
  platform::RegKey key = nullptr;
  // A missing key or value gives true with an empty address. False means the value exists but is
  // unreadable or is not a string.
  if (platform::RegOpenKey(kServiceKey, &key) != platform::kErrorSuccess) return true;
  char text[kMaxListenAddress + 1] = {};
  uint32_t size = sizeof text;
  platform::RegType type = platform::RegType::kNone;
  long result = platform::RegQueryValue(key, "ListenAddress", &type, text, &size);
  platform::RegCloseKey(key);
  if (result == platform::kErrorFileNotFound) return true;
  if (result != platform::kErrorSuccess || type != platform::RegType::kSz) return false;
  *address = std::string(text, strnlen(text, sizeof text));
  return true;
}

uint32_t EffectiveHitScoreThreshold(uint32_t registryValue) {
  // 0 and anything above 1000 give 1000, while 800 stays 800.
  return (registryValue == 0 || registryValue > kDefaultThreshold) ? kDefaultThreshold
                                                                   : registryValue;
}

}  // namespace config
