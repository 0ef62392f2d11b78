// Registry readers: each opens its key, reads one value and closes the key again, so a reader
// always sees the registry as it is at the moment of the call. None reports a problem itself.
#pragma once

#include <cstdint>
#include <string>

namespace config {

// SOFTWARE\HBX_Z7_Rovuzavevu values. Each returns the 32-bit value, or 0 when the key cannot be
// opened, the value is missing, or its data is not exactly 4 bytes long (the type is not looked
// at).
uint32_t GetHitScoreThreshold();
uint32_t GetTQ4Mode();
uint32_t GetServicePort();

// The computer name (SYSTEM\CurrentControlSet\Control\ComputerName\ActiveComputerName,
// "ComputerName") into buffer. Returns 0 on success, else the Windows error code of the open or
// the query (the buffer then keeps what it held). On success the name always ends in a zero
// within the buffer: a value without one is cut to bufferSize - 1 bytes.
long GetComputerHostName(char* buffer, int16_t bufferSize);

// The database password ("DatabasePassword", a string under SOFTWARE\HBX_Z7_Rovuzavevu) into
// buffer, zero-terminated. Returns 0 on success, else the Windows error code; a missing value
// leaves the buffer empty.
long GetDatabasePassword(char* buffer, int32_t bufferSize);

// The folder for the service's own files that outlive a run ("StateDirectory", a string), or
// kDefaultStateDirectory when the value is missing or empty.
constexpr const char* kDefaultStateDirectory = "/var/lib/rovuzavevu";
std::string GetStateDirectory();

// The size limit of the recorder's spool in MiB ("RecorderSpoolLimitMB", a dword), or
// kDefaultRecorderSpoolLimitMB when the value is missing or 0.
constexpr uint32_t kDefaultRecorderSpoolLimitMB = 64;
uint32_t GetRecorderSpoolLimitMB();

// The TCP port of the HTTP endpoint for metrics and health ("MetricsPort", a dword, low 16 bits);
// 0 (the default) keeps the endpoint off.
uint16_t GetMetricsPort();

// The address the HTTP endpoint listens on ("MetricsAddress", a string: an IPv4 or IPv6 literal
// or a host name), or kDefaultMetricsAddress when the value is missing or empty.
constexpr const char* kDefaultMetricsAddress = "127.0.0.1";
std::string GetMetricsAddress();

// What a client connection may hold (dwords; 0 or a missing value means the default):
//   ClientIdleTimeout      the longest pause between bytes of a request, the first byte
//                          included, in seconds (default 30);
//   ClientRequestTimeout   the longest time to receive a whole request, in seconds (default 300);
//   RequestMemoryLimitMB   the bytes that all requests being received or served may hold, in
//                          MiB (default 2048);
//   MaxClientConnections   client connections open at once (default 1024).
constexpr uint32_t kDefaultClientIdleTimeout = 30;
constexpr uint32_t kDefaultClientRequestTimeout = 300;
constexpr uint32_t kDefaultRequestMemoryLimitMB = 2048;
constexpr uint32_t kDefaultMaxClientConnections = 1024;
uint32_t GetClientIdleTimeout();
uint32_t GetClientRequestTimeout();
uint32_t GetRequestMemoryLimitMB();
uint32_t GetMaxClientConnections();

// Whether searches write their trace lines ("SearchTrace", a dword): 0 switches them off; a
// missing value (or data that is not 4 bytes) leaves them on.
bool GetSearchTrace();

// The address that the client port listens on ("ListenAddress", a string) into *address: empty
// when the value is missing or empty, which means every local IPv4 address. False when the value
// is there but is no string, or is longer than kMaxListenAddress characters.
constexpr size_t kMaxListenAddress = 255;
bool GetListenAddress(std::string* address);

// The threshold that node requests carry: the registry value, or 1000 when that is 0 or above
// 1000 (compared as unsigned).
uint32_t EffectiveHitScoreThreshold(uint32_t registryValue);

}  // namespace config
