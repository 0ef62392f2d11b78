/*
 * Sends the broker's responses to a client. Each one goes through WriteResponse, which records the
 * response code on the connection and sends the length prefix, the fixed header and the body as
 * three parts of one gathered send. WriteSearchResults formats the hits into a text body, and the
 * two error writers wrap a text as an error response.
 */
#include "frontend/response_writer.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/bytes.h"
#include "base/report.h"
#include "base/wire_order.h"
#include "platform/socket.h"

namespace frontend {

bool WriteResponse(ClientConnection* connection, const ResponseHeader& header, const void* body,
                   int32_t bodyLength) {
  uint8_t frameLength[4];
  // The prefix counts the header and the body: a 10-byte body gives 111.
  base::WriteBe32(frameLength,
                  static_cast<uint32_t>(kResponseHeaderSize) + static_cast<uint32_t>(bodyLength));
  const platform::SendPart parts[] = {{frameLength, sizeof frameLength},
                                      {&header, sizeof header},
                                      {body, bodyLength > 0 ? static_cast<size_t>(bodyLength) : 0}};
  // The code is recorded before the send, so it stays set even when the send fails.
  connection->responseCode = header.code;
  if (connection->socket->SendParts(parts, 3, connection->limits.idleTimeoutMs, nullptr)) {
    return true;
  }
  // Only a time-out is reported; other send failures just return false.
  if (platform::SocketLastError() == platform::kWsaConnectionTimedOut) {
    char text[256];
    connection->socket->GetErrorText(text, sizeof text);
    base::ReportErrorF("ProcessNextMessage(): Error return when writing the response: %s", text);
  }
  return false;
}

bool WriteSearchResults(ClientConnection* connection, uint16_t hitCount, const SearchHit* hits) {
  ResponseHeader header;
  header.code = kSearchResults;
  if (hitCount == 0) {
    uint8_t none = 0;
    return WriteResponse(connection, header, &none, 1);
  }
  // The capacity holds one text slot per hit, the count byte, and room for snprintf's final zero.
  size_t capacity = kSearchHitTextSize * hitCount + 2;
  std::unique_ptr<uint8_t[]> bytes = base::TryAllocateBytes(capacity);
  char* text = reinterpret_cast<char*>(bytes.get());
  if (text == nullptr) {
    return WriteErrorText(connection, "ERROR - Insuffcient memory for response message");
  }
  text[0] = static_cast<char>(hitCount & 0xFF);
  size_t length = 1;
  for (uint16_t i = 0; i < hitCount; ++i) {
    // Identifiers of at most 49 characters and an 11-character score always fit in 116 bytes.
    int written = snprintf(text + length, capacity - length, "%.49s,%.49s,%d,", hits[i].D_ID,
                           hits[i].O_ID, hits[i].score);
    if (written > 0) length += static_cast<size_t>(written);
  }
  // The length stops before snprintf's zero, so no terminator is sent.
  return WriteResponse(connection, header, text, static_cast<int32_t>(length));
}

bool WriteErrorText(ClientConnection* connection, const char* text) {
  ResponseHeader header;
  header.code = kErrorResponse;
  return WriteResponse(connection, header, text, static_cast<int32_t>(strnlen(text, 255)));
}

bool WriteErrorField(ClientConnection* connection, const char* text) {
  ResponseHeader header;
  header.code = kErrorResponse;
  char field[kErrorFieldSize] = {};
  // The field starts as zeros and strncpy writes at most all but its last byte, so the text is
  // always zero-terminated and the rest stays zero.
  strncpy(field, text, sizeof field - 1);
  return WriteResponse(connection, header, field, sizeof field);
}

}  // namespace frontend
