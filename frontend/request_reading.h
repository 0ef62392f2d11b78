// Reading one framed client request: the 4-byte big-endian length, then the whole body.
#pragma once

#include <cstdint>
#include <memory>

#include "frontend/client_connection.h"

namespace frontend {

struct ReceivedRequest {
  std::unique_ptr<uint8_t[]> buffer;  // the body and one zero byte after it
  int32_t length = 0;                 // bytes of the body that were read
  int32_t declaredLength = 0;         // what the client announced
  bool tooLarge = false;              // declared more than the limit; only the limit was read
};

// Reads the request, reporting every failure to the event log. False when the connection is to
// be closed without a response.
bool ReadClientRequest(ClientConnection* connection, ReceivedRequest* request);

}  // namespace frontend
