// Reading one framed client request: the 4-byte big-endian length, then the whole body.
//
// Every read has a deadline: the connection's idle time-out between bytes (the first byte
// included) and its request time-out for the whole request, counted from the start of the read.
// A deadline that passes ends the read as a receive time-out does ("Socket: Connection timed out
// (10060)"). The buffer grows as the bytes arrive, taking each growth from the request memory
// first (waiting while it is short, up to the request's deadline), so that a client holds only
// about what it has sent; the bytes of a request above the size limit are read into a small
// scratch buffer and dropped.
#pragma once

#include <cstdint>
#include <memory>

#include "frontend/client_connection.h"

namespace frontend {

// Gives a body's bytes back: frees the buffer and returns its size to the request memory.
struct BodyRelease {
  std::shared_ptr<RequestMemory> memory;
  uint64_t bytes = 0;
  void operator()(uint8_t* body) const;
};
using BodyBuffer = std::unique_ptr<uint8_t[], BodyRelease>;

struct ReceivedRequest {
  BodyBuffer buffer;           // the body and one zero byte after it (empty when too large)
  int32_t length = 0;          // bytes of the body that were read
  int32_t declaredLength = 0;  // what the client announced
  bool tooLarge = false;       // declared more than the limit; the limit's bytes were dropped
};

// Reads the request, reporting every failure to the event log. False when the connection is to
// be closed without a response.
bool ReadClientRequest(ClientConnection* connection, ReceivedRequest* request);

}  // namespace frontend
