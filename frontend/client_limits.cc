/*
 * Turns the registry settings into client limits: time-outs go from seconds to milliseconds, the
 * request memory gets a floor, and the connection count is capped by the room the descriptor limit
 * leaves.
 */
#include "frontend/client_limits.h"

#include <algorithm>

#include "config/settings.h"

namespace frontend {

ClientLimits ReadClientLimits(uint64_t descriptorLimit) {
  // Seconds beyond what milliseconds in 32 bits hold (49 days) are taken as that much.
  auto milliseconds = [](uint32_t seconds) {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{seconds} * 1000, UINT32_MAX));
  };
  ClientLimits limits;
  limits.idleTimeoutMs = milliseconds(config::GetClientIdleTimeout());
  limits.requestTimeoutMs = milliseconds(config::GetClientRequestTimeout());
  limits.requestMemoryBytes = std::max<uint64_t>(
      uint64_t{config::GetRequestMemoryLimitMB()} * 1024 * 1024, kMinRequestMemoryBytes);
  limits.configuredConnections = config::GetMaxClientConnections();
  uint64_t room = UINT32_MAX;
  if (descriptorLimit > 0) {
    // A descriptor limit at or below kReservedDescriptors still leaves room for one connection,
    // rather than none or a wrapped-around count.
    room = descriptorLimit > kReservedDescriptors ? descriptorLimit - kReservedDescriptors : 1;
  }
  limits.maxConnections = static_cast<uint32_t>(
      std::max<uint64_t>(1, std::min<uint64_t>(limits.configuredConnections, room)));
  return limits;
}

}  // namespace frontend
