// What client connections may hold, as the listener reads it from the registry at its start.
//
// ClientIdleTimeout and ClientRequestTimeout bound every read of a request; RequestMemoryLimitMB
// bounds the bytes of all requests being received or served at once (frontend/request_memory.h);
// MaxClientConnections bounds the connections open at once, and so the connection threads
// (frontend/connection_table.h, frontend/connection_threads.h). The connection count never passes
// what the descriptor limit leaves after kReservedDescriptors for everything else the process
// opens: a socket per node for its requests and one for its probes, the database sessions, the
// event log, the listening socket and the service manager's socket.
#pragma once

#include <cstdint>

#include "distribution/node_table.h"

namespace frontend {

constexpr uint64_t kReservedDescriptors = 64 + 2 * distribution::kMaxNodes;
// A request of the largest size always fits in the request memory, whatever the setting.
constexpr uint64_t kMinRequestMemoryBytes = 101ull * 1024 * 1024;

struct ClientLimits {
  uint32_t idleTimeoutMs = 30000;      // the longest pause between bytes, the first one included
  uint32_t requestTimeoutMs = 300000;  // the longest time to receive a whole request
  uint64_t requestMemoryBytes = 2048ull * 1024 * 1024;
  uint32_t maxConnections = 1024;         // what the descriptor limit leaves room for, at most
  uint32_t configuredConnections = 1024;  // MaxClientConnections as set
};

// The limits from the registry, the connection count bounded by descriptorLimit (0: unknown, no
// bound) less kReservedDescriptors, and at least 1.
ClientLimits ReadClientLimits(uint64_t descriptorLimit);

}  // namespace frontend
