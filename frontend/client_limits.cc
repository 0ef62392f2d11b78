#include "frontend/client_limits.h"

#include <algorithm>

#include "config/settings.h"

namespace frontend {

ClientLimits ReadClientLimits(uint64_t descriptorLimit) {
  ClientLimits limits;
  limits.idleTimeoutMs = config::GetClientIdleTimeout() * 1000u;
  limits.requestTimeoutMs = config::GetClientRequestTimeout() * 1000u;
  // Seconds beyond what milliseconds in 32 bits hold (49 days) are taken as that much.
  if (config::GetClientIdleTimeout() > UINT32_MAX / 1000) limits.idleTimeoutMs = UINT32_MAX;
  if (config::GetClientRequestTimeout() > UINT32_MAX / 1000) limits.requestTimeoutMs = UINT32_MAX;
  limits.requestMemoryBytes = std::max<uint64_t>(
      uint64_t{config::GetRequestMemoryLimitMB()} * 1024 * 1024, kMinRequestMemoryBytes);
  limits.configuredConnections = config::GetMaxClientConnections();
  uint64_t room = UINT32_MAX;
  if (descriptorLimit > 0) {
    room = descriptorLimit > kReservedDescriptors ? descriptorLimit - kReservedDescriptors : 1;
  }
  limits.maxConnections = static_cast<uint32_t>(
      std::max<uint64_t>(1, std::min<uint64_t>(limits.configuredConnections, room)));
  return limits;
}

}  // namespace frontend
