// The per-connection context that request processing works on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "frontend/client_limits.h"
#include "net/socket_client.h"

namespace distribution {
class DistributionManager;
}

namespace frontend {

class ConnectionSlot;
class RequestMemory;

constexpr size_t kClientNameSize = 64;

struct ClientConnection {
  net::SocketClient* socket = nullptr;  // owned by the connection thread
  distribution::DistributionManager* distributionManager =
      nullptr;                            // the service's one manager, not owned
  uint32_t threshold = 1000;              // the hit-score threshold in force
  char clientName[kClientNameSize] = {};  // the client's address, as text
  uint8_t responseCode = 0;               // of the response written, 0 before one
  ClientLimits limits;                    // the read deadlines
  // The memory that all requests share; none: the request's buffer is not counted.
  std::shared_ptr<RequestMemory> requestMemory;
  // The connection's place among the open ones; none: it is never let go for another.
  ConnectionSlot* slot = nullptr;
};

}  // namespace frontend
