// Writing responses: the frame length, the 101-byte ResponseHeader and the body, gathered into as
// few sends as the connection's socket takes.
#pragma once

#include <cstdint>

#include "frontend/client_connection.h"
#include "frontend/client_protocol.h"

namespace frontend {

struct ResponseHeader {
  uint8_t code = 0;
  uint8_t reserved[kResponseHeaderSize - 1] = {};
};
static_assert(sizeof(ResponseHeader) == kResponseHeaderSize);

// Sends the frame length (101 + bodyLength, network order), the header, then the body if its
// length is above 0, within the connection's idle time-out. False when the send fails; a client
// that has not taken the whole response by then is reported to the event log.
bool WriteResponse(ClientConnection* connection, const ResponseHeader& header, const void* body,
                   int32_t bodyLength);

// A SearchResults response (173): with no hits a one-byte body 0; otherwise byte 0 the count,
// then "D_ID,O_ID,score," for each hit in order.
bool WriteSearchResults(ClientConnection* connection, uint16_t hitCount, const SearchHit* hits);

// An ErrorResponse (255): the text form is the bare text, the field form the whole 256-byte
// error field (text, then zeros).
bool WriteErrorText(ClientConnection* connection, const char* text);
bool WriteErrorField(ClientConnection* connection, const char* text);

}  // namespace frontend
