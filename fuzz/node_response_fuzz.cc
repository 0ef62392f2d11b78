// Fuzzes the broker's reading of Node Service answers from memory, through the code that reads
// them from the node's connection: the framing (nodeproto::ReadResponse, here over ResponseBytes
// instead of the socket) and the answer decoding of every operation (nodeproto::DecodeResponse,
// which NodeProtocol::Execute runs on what it read), and for the searches the hit text reading
// that the node's worker does next.
//
// Input: byte 0 picks the operation (low four bits) and a second one (high four bits, 0 for none)
// that runs when the first one left the connection open, reading what the first left of the
// bytes; byte 1 is not used (it picked the sizes of the caller's buffers, which the answer no
// longer needs; kept so that the seed corpus keeps its meaning); the rest is exactly what the
// node puts on the wire (length prefixes included) before it closes its sending side. The
// decoding writes nothing: the events it calls for come back with the answer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "nodeproto/node_protocol.h"
#include "nodeproto/response_frame.h"

namespace {

using nodeproto::NodeAnswer;
using nodeproto::ResponseBytes;
using nodeproto::SearchHit;

constexpr int kOperationCount = 10;  // 0..8 the operations, 9 ReadResponse alone
constexpr int kReadOnly = 9;

[[noreturn]] void Fail(const char* what, int operation) {
  fprintf(stderr, "node_response_fuzz: %s (operation %d)\n", what, operation);
  abort();
}

bool Terminated(const char* text, size_t size) {
  return size > 0 && memchr(text, '\0', size) != nullptr;
}

// ReadResponse alone: the count never exceeds what was left and the message is zero-terminated.
void ReadOnly(ResponseBytes* source) {
  const size_t left = source->Size() - source->Consumed();
  std::unique_ptr<uint8_t[]> message;
  int32_t count = nodeproto::ReadResponse(*source, &message);
  if (count <= 0) {
    if (message != nullptr) Fail("a message handed out without a count", kReadOnly);
    return;
  }
  if (message == nullptr) Fail("a count without a message", kReadOnly);
  if (left < 4 || static_cast<size_t>(count) > left - 4) Fail("more read than sent", kReadOnly);
  if (message[static_cast<size_t>(count)] != 0) Fail("message not zero-terminated", kReadOnly);
}

// The searches' hits, as the node's worker takes them: the node's HitCount of records, each
// identifier terminated within its field.
void CheckHits(const NodeAnswer& answer, int operation) {
  if (answer.hitCount < 0 || answer.hitCount > static_cast<int32_t>(nodeproto::kMaxHits)) {
    Fail("a hit count outside 0..255 passed", operation);
  }
  if (answer.hits.size() != static_cast<size_t>(answer.hitCount)) {
    Fail("hit records not as many as the hit count", operation);
  }
  for (const SearchHit& hit : answer.hits) {
    if (!Terminated(hit.D_ID, sizeof hit.D_ID) || !Terminated(hit.O_ID, sizeof hit.O_ID)) {
      Fail("hit identifier not terminated", operation);
    }
  }
}

uint8_t OperationCode(int operation) {
  static constexpr uint8_t kCodes[] = {
      nodeproto::kEnrollRequest,           nodeproto::kVerifyRequest,
      nodeproto::kDeleteRequest,           nodeproto::kSearchRequest,
      nodeproto::kHowManyRequest,          nodeproto::kCompareRequest,
      nodeproto::kSearchVariantARequest,   nodeproto::kSearchVariantBRequest,
      nodeproto::kSearchAgainstListRequest};
  return kCodes[operation];
}

bool IsSearch(int operation) {
  return operation == 3 || operation >= 6;
}

// One operation, or ReadResponse alone, and what every operation promises. True when the
// connection stays open.
bool RunChecked(ResponseBytes* source, int operation) {
  if (operation == kReadOnly) {
    ReadOnly(source);
    return true;
  }
  std::unique_ptr<uint8_t[]> message;
  int32_t read = nodeproto::ReadResponse(*source, &message);
  nodeproto::DecodedResponse decoded =
      nodeproto::DecodeResponse(OperationCode(operation), read, message.get());
  const NodeAnswer& answer = decoded.answer;
  if (answer.text.size() > nodeproto::kAnswerTextMax) Fail("answer text too long", operation);
  if (answer.text.find('\0') != std::string::npos) Fail("zero inside the answer text", operation);
  if (!answer.success) {
    if (answer.flag != 0 || answer.score != 0 || answer.count != 0 || answer.hitCount != 0 ||
        !answer.hits.empty()) {
      Fail("a failure with outputs", operation);
    }
    if (answer.connectionFailed && decoded.keepConnection) {
      Fail("a failed connection kept open", operation);
    }
    return decoded.keepConnection;
  }
  if (!answer.text.empty()) Fail("a success with a text", operation);
  if (!decoded.event.empty()) Fail("an event for a success", operation);
  if (!decoded.keepConnection) Fail("a success that closes the connection", operation);
  if (operation == 0 && answer.flag > 1) Fail("enroll flag neither 0 nor 1", operation);
  if (IsSearch(operation)) {
    CheckHits(answer, operation);
  } else if (answer.hitCount != 0 || !answer.hits.empty()) {
    Fail("hits from an operation that is no search", operation);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int first = (data[0] & 0x0F) % kOperationCount;
  int second = (data[0] >> 4) - 1;  // -1: none
  ResponseBytes source(data + 2, size - 2);
  bool open = RunChecked(&source, first);
  if (second >= 0 && second < kOperationCount && open) RunChecked(&source, second);
  return 0;
}
