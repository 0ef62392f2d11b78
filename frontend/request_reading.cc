#include "frontend/request_reading.h"

#include <new>

#include "base/bytes.h"
#include "base/report.h"
#include "base/wire_order.h"
#include "frontend/client_protocol.h"
#include "platform/clock.h"

namespace frontend {
namespace {

// Once the client has stopped sending, the rest of the body is waited for this long.
constexpr int64_t kBodyTimeoutSeconds = 3;
// A closed connection answers every read at once; look again after this pause instead of
// spinning on it.
constexpr uint32_t kClosedReadPauseMs = 10;

void ReportSocketError(const ClientConnection* connection) {
  char text[256];
  connection->socket->GetErrorText(text, sizeof text);
  base::ReportError(text);
}

bool ReadLength(ClientConnection* connection, int32_t* length) {
  uint8_t prefix[4];
  int32_t have = 0;
  while (have < 4) {
    int32_t got = connection->socket->Receive(prefix + have, 4 - have);
    if (got <= 0) {
      base::ReportErrorF("ProcessNextMessage(): Receive command len value <= 0 : %ld",
                         static_cast<long>(got));
      ReportSocketError(connection);
      return false;
    }
    have += got;
  }
  *length = static_cast<int32_t>(base::ReadBe32(prefix));
  return true;
}

bool ReadBody(ClientConnection* connection, ReceivedRequest* request) {
  int64_t started = platform::ClockSeconds();
  uint8_t* body = request->buffer.get();
  int32_t target = request->tooLarge ? kMaxRequestBody : request->declaredLength;
  while (request->length < target) {
    int32_t got = connection->socket->Receive(body + request->length, target - request->length);
    if (got < 0) {
      base::ReportErrorF("ProcessNextMessage(): Error return when reading command message: %ld",
                         static_cast<long>(got));
      ReportSocketError(connection);
      return false;
    }
    if (got > 0) {
      request->length += got;
      continue;
    }
    if (platform::ClockSeconds() - started > kBodyTimeoutSeconds) {
      base::ReportError(
          "ProcessNextMessage(): Failed to receive entire command message before timeout.");
      return false;
    }
    platform::Sleep(kClosedReadPauseMs);
  }
  return true;
}

}  // namespace

bool ReadClientRequest(ClientConnection* connection, ReceivedRequest* request) {
  int32_t length = 0;
  if (!ReadLength(connection, &length)) return false;
  if (length <= 0) {
    base::ReportError("ProcessNextMessage(): Receive command message len parameter of 0 or less");
    return false;
  }
  request->declaredLength = length;
  request->tooLarge = length > kMaxRequestBody;
  int32_t toRead = request->tooLarge ? kMaxRequestBody : length;
  request->buffer = base::TryAllocateBytes(static_cast<size_t>(toRead) + 1);
  if (request->buffer == nullptr) {
    base::ReportErrorF("ProcessNextMessage(): Failed to allocate receive buffer size: %ld",
                       static_cast<long>(toRead));
    return false;
  }
  return ReadBody(connection, request);
}

}  // namespace frontend
