/*
 * Reads one framed client request from the connection's socket: a 4-byte big-endian length, then
 * the body. ReadClientRequest builds one ReadDeadlines, so the wait of every read is capped by
 * both the idle time-out and the time left for the whole request. ReadLength takes the prefix,
 * then ReadBody fills a buffer that starts at up to 64 KiB plus a trailing zero and doubles as it
 * fills, each growth first taken from the request memory by TakeMemory. The deleter's bytes field
 * must always equal what was taken, because BodyRelease gives exactly that count back when the
 * buffer is freed.
 */
#include "frontend/request_reading.h"

#include <algorithm>
#include <cstdlib>

#include "base/report.h"
#include "base/wire_order.h"
#include "frontend/client_protocol.h"
#include "frontend/connection_table.h"
#include "frontend/request_memory.h"
#include "platform/clock.h"

namespace frontend {
namespace {

// Once the client has stopped sending, the rest of the body is waited for this long.
constexpr int64_t kBodyTimeoutSeconds = 3;
// A closed connection answers every read at once; look again after this pause instead of
// spinning on it.
constexpr uint32_t kClosedReadPauseMs = 10;
// The first buffer of a body, and the scratch buffer that takes a too-large request's bytes.
constexpr size_t kFirstBufferBytes = 64 * 1024;
constexpr size_t kScratchBytes = 64 * 1024;
constexpr uint64_t kMiB = 1024 * 1024;

// The deadlines of one request's reads.
class ReadDeadlines {
 public:
  explicit ReadDeadlines(const ClientLimits& limits)
      : requestEndsMs_(platform::ClockMilliseconds() + limits.requestTimeoutMs),
        idleMs_(limits.idleTimeoutMs) {}
  // How long the next read may wait for its first byte; 0 once the request's time is out.
  uint32_t NextWait() const {
    int64_t left = requestEndsMs_ - platform::ClockMilliseconds();
    if (left <= 0) return 0;
    // The wait is the shorter of the request's time left and the idle time-out: with 2000 ms left
    // and an idle time-out of 5000 ms, the read waits 2000 ms.
    return static_cast<uint32_t>(std::min<int64_t>(left, idleMs_));
  }
  int64_t requestEndsMs() const { return requestEndsMs_; }

 private:
  int64_t requestEndsMs_;
  uint32_t idleMs_;
};

void ReportSocketError(const ClientConnection* connection) {
  char text[256];
  connection->socket->GetErrorText(text, sizeof text);
  base::ReportError(text);
}

void ReportBodyReadFailure(long result) {
  base::ReportErrorF("ProcessNextMessage(): Error return when reading command message: %ld",
                     result);
}

bool ReadLength(ClientConnection* connection, const ReadDeadlines& deadlines, int32_t* length) {
  uint8_t prefix[4];
  int32_t have = 0;
  while (have < 4) {
    // A receive may return fewer bytes than asked for, so the loop keeps reading into the rest of
    // the prefix until all four bytes are in.
    int32_t got = connection->socket->ReceiveWithin(prefix + have, 4 - have, deadlines.NextWait());
    if (got <= 0) {
      base::ReportErrorF("ProcessNextMessage(): Receive command len value <= 0 : %ld",
                         static_cast<long>(got));
      // An evicted slot explains the closed socket better than the socket's own error text, so
      // only one of the two is reported.
      if (connection->slot != nullptr && connection->slot->Evicted()) {
        base::ReportErrorF(
            "Client connections at their limit (%u): closed this one, which had waited longest "
            "without sending a byte, for a new one.",
            connection->limits.maxConnections);
      } else {
        ReportSocketError(connection);
      }
      return false;
    }
    // Only the first successful receive of the prefix tells the slot that the client has sent
    // something.
    if (have == 0 && connection->slot != nullptr) connection->slot->FirstByteArrived();
    have += got;
  }
  *length = static_cast<int32_t>(base::ReadBe32(prefix));
  return true;
}

// Takes bytes for the body from the request memory, waiting while it is short.
bool TakeMemory(ClientConnection* connection, const ReadDeadlines& deadlines, uint64_t bytes) {
  RequestMemory* memory = connection->requestMemory.get();
  // Without a request memory there is no limit to wait for; a TryTake that succeeds skips the
  // report.
  if (memory == nullptr || memory->TryTake(bytes)) return true;
  unsigned long long limitMiB = memory->limit() / kMiB;
  base::ReportErrorF(
      "Requests in flight hold the request memory limit (%llu MiB): a request waits for memory "
      "before more of it is read.",
      limitMiB);
  if (memory->Take(bytes, deadlines.requestEndsMs())) return true;
  ReportBodyReadFailure(-1);
  base::ReportErrorF(
      "Request memory limit (%llu MiB): the request's time ran out while it waited for memory.",
      limitMiB);
  return false;
}

// Grows the body's buffer to capacity bytes (its memory taken first).
bool GrowBody(ClientConnection* connection, const ReadDeadlines& deadlines, BodyBuffer* body,
              size_t capacity, int32_t declared) {
  uint64_t had = body->get_deleter().bytes;
  // Only the growth is taken, since the deleter's bytes already count the old capacity.
  if (!TakeMemory(connection, deadlines, capacity - had)) return false;
  uint8_t* grown = static_cast<uint8_t*>(std::realloc(body->get(), capacity));
  if (grown == nullptr) {
    // The old buffer still stands with its old count, so only the newly taken share is given back.
    if (connection->requestMemory != nullptr) connection->requestMemory->Give(capacity - had);
    base::ReportErrorF("ProcessNextMessage(): Failed to allocate receive buffer size: %ld",
                       static_cast<long>(declared));
    return false;
  }
  // The old pointer is released rather than reset, because realloc has already freed or moved it;
  // the bytes are then set so that freeing gives back the whole new capacity.
  body->release();
  body->reset(grown);
  body->get_deleter().bytes = capacity;
  return true;
}

bool ReadBody(ClientConnection* connection, const ReadDeadlines& deadlines,
              ReceivedRequest* request) {
  int64_t started = platform::ClockSeconds();
  // A too-large request still has its first kMaxRequestBody bytes read, into scratch, and dropped.
  const int32_t target = request->tooLarge ? kMaxRequestBody : request->declaredLength;
  std::unique_ptr<uint8_t[]> scratch;
  if (request->tooLarge) scratch = std::make_unique<uint8_t[]>(kScratchBytes);
  BodyBuffer& body = request->buffer;
  while (request->length < target) {
    uint8_t* into;
    int32_t room;
    if (request->tooLarge) {
      into = scratch.get();
      room = static_cast<int32_t>(std::min<int64_t>(kScratchBytes, target - request->length));
    } else {
      size_t capacity = body.get_deleter().bytes;  // the body's bytes and the zero after them
      // The capacity includes the trailing zero, so the buffer is full when length is one below
      // it.
      if (static_cast<size_t>(request->length) + 1 == capacity) {
        // The capacity doubles up to the target: with capacity 65537 and target 200000, wanted is
        // 131073, and the next growth is 200001.
        size_t wanted = std::min<size_t>(2 * (capacity - 1), static_cast<size_t>(target)) + 1;
        if (!GrowBody(connection, deadlines, &body, wanted, target)) return false;
        capacity = wanted;
      }
      into = body.get() + request->length;
      room = static_cast<int32_t>(capacity - 1 - static_cast<size_t>(request->length));
    }
    int32_t got = connection->socket->ReceiveWithin(into, room, deadlines.NextWait());
    if (got < 0) {
      ReportBodyReadFailure(static_cast<long>(got));
      ReportSocketError(connection);
      return false;
    }
    if (got > 0) {
      request->length += got;
      continue;
    }
    // A read of 0 bytes is retried after a pause until more than 3 seconds have passed since the
    // body's reading began.
    if (platform::ClockSeconds() - started > kBodyTimeoutSeconds) {
      base::ReportError(
          "ProcessNextMessage(): Failed to receive entire command message before timeout.");
      return false;
    }
    platform::Sleep(kClosedReadPauseMs);
  }
  // The zero goes into the byte kept free by the room calculation.
  if (!request->tooLarge) body[static_cast<size_t>(request->length)] = 0;
  return true;
}

}  // namespace

void BodyRelease::operator()(uint8_t* body) const {
  std::free(body);
  // The bytes are zero after a failed first allocation, so nothing is given back twice.
  if (memory != nullptr) memory->Give(bytes);
}

bool ReadClientRequest(ClientConnection* connection, ReceivedRequest* request) {
  ReadDeadlines deadlines(connection->limits);
  int32_t length = 0;
  if (!ReadLength(connection, deadlines, &length)) return false;
  if (length <= 0) {
    base::ReportError("ProcessNextMessage(): Receive command message len parameter of 0 or less");
    return false;
  }
  request->declaredLength = length;
  request->tooLarge = length > kMaxRequestBody;
  if (!request->tooLarge) {
    // The first buffer is the body plus a zero, capped at 64 KiB: a 100-byte body gets 101 bytes,
    // a 1,000,000-byte body 65537.
    size_t first = std::min<size_t>(kFirstBufferBytes, static_cast<size_t>(length)) + 1;
    if (!TakeMemory(connection, deadlines, first)) return false;
    request->buffer = BodyBuffer(static_cast<uint8_t*>(std::malloc(first)),
                                 BodyRelease{connection->requestMemory, first});
    if (request->buffer == nullptr) {
      if (connection->requestMemory != nullptr) connection->requestMemory->Give(first);
      // The count has just been given back by hand, so the deleter's count is cleared.
      request->buffer.get_deleter().bytes = 0;
      base::ReportErrorF("ProcessNextMessage(): Failed to allocate receive buffer size: %ld",
                         static_cast<long>(length));
      return false;
    }
  }
  return ReadBody(connection, deadlines, request);
}

}  // namespace frontend
