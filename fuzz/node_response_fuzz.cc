// Fuzzes the broker's reading of Node Service answers over a real loopback connection:
// NodeProtocol::ReadResponse and the answer decoding of every operation, and for the searches the
// hit text reading that the node's worker does next.
//
// Input: byte 0 picks the operation (low four bits) and a second one (high four bits, 0 for none)
// that runs on the same connection when the first one left it open, reading what the first left
// on the wire; byte 1 is not used (it picked the sizes of the caller's buffers, which the answer
// no longer needs; kept so that the seed corpus keeps its meaning); the rest is exactly what the
// node puts on the wire (length prefixes included) before it shuts its sending side down. The
// node's receiving side stays open until the operations are over, so the requests are
// taken without a reset. Time runs compressed so that a message cut short costs about
// a millisecond instead of the 7 seconds the reader gives a closed connection.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "nodeproto/node_protocol.h"
#include "nodeproto/node_request.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/test_support.h"

namespace {

using nodeproto::EyePositions;
using nodeproto::NodeAnswer;
using nodeproto::NodeProtocol;
using nodeproto::NodeRequest;
using nodeproto::SearchHit;

// Well inside what loopback buffers take without a reader, so that the node never blocks; the
// largest real answer (255 hits) is about 30 KB.
constexpr size_t kMaxWire = 32 * 1024;
constexpr uint32_t kTimeScale = 10000;
constexpr uint8_t kImage[] = {0xFF, 0xD8, 0xFF, 0xD9};
constexpr EyePositions kEyes{1, 2, 3, 4};
constexpr int kOperationCount = 10;  // 0..8 the operations, 9 ReadResponse alone
constexpr int kReadOnly = 9;

[[noreturn]] void Fail(const char* what, int operation) {
  fprintf(stderr, "node_response_fuzz: %s (operation %d)\n", what, operation);
  abort();
}

// A listening socket on loopback for the life of the process.
class LoopbackNode {
 public:
  LoopbackNode() {
    listener_ = platform::SocketCreateTcp();
    if (!platform::SocketBindLoopback(listener_, 0) || !platform::SocketListen(listener_, 16)) {
      Fail("cannot listen on loopback", -1);
    }
    port_ = platform::SocketLocalPort(listener_);
  }

  uint16_t Port() const { return port_; }

  // Accepts the connection that the protocol opened, puts the wire bytes on it and shuts the
  // sending side down. The caller closes the returned socket.
  platform::SocketHandle Answer(const uint8_t* wire, size_t size) const {
    platform::SocketHandle peer = platform::SocketAccept(listener_, nullptr);
    if (peer == platform::kInvalidSocket) Fail("accept failed", -1);
    size_t sent = 0;
    while (sent < size) {
      int count = platform::SocketSend(peer, wire + sent, static_cast<int>(size - sent));
      if (count <= 0) Fail("the node could not send its answer", -1);
      sent += static_cast<size_t>(count);
    }
    platform::SocketShutdownSend(peer);
    return peer;
  }

 private:
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
};

bool Terminated(const char* text, size_t size) {
  return size > 0 && memchr(text, '\0', size) != nullptr;
}

// ReadResponse alone: the count never exceeds what arrived and the message is zero-terminated.
void ReadOnly(NodeProtocol* protocol, size_t wireSize) {
  std::unique_ptr<uint8_t[]> message;
  int32_t count = protocol->ReadResponse(&message);
  if (count <= 0) {
    if (message != nullptr) Fail("a message handed out without a count", kReadOnly);
    return;
  }
  if (message == nullptr) Fail("a count without a message", kReadOnly);
  if (wireSize < 4 || static_cast<size_t>(count) > wireSize - 4)
    Fail("more read than sent", kReadOnly);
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

NodeRequest OperationRequest(int operation) {
  static constexpr uint8_t kCodes[] = {
      nodeproto::kEnrollRequest,           nodeproto::kVerifyRequest,
      nodeproto::kDeleteRequest,           nodeproto::kSearchRequest,
      nodeproto::kHowManyRequest,          nodeproto::kCompareRequest,
      nodeproto::kSearchVariantARequest,   nodeproto::kSearchVariantBRequest,
      nodeproto::kSearchAgainstListRequest};
  NodeRequest request;
  request.code = kCodes[operation];
  request.dId = "D1";
  request.oId = "O1";
  request.eyes = kEyes;
  request.eyes2 = kEyes;
  request.image = nodeproto::SharedBytes::Copy(kImage, sizeof kImage);
  request.image2 = request.image;
  request.filterList = nodeproto::SharedBytes::Copy("O1,O2", 5);
  return request;
}

bool IsSearch(int operation) {
  return operation == 3 || operation >= 6;
}

// One operation, or ReadResponse alone, and what every operation promises.
void RunChecked(NodeProtocol* protocol, int operation, size_t wireSize) {
  if (operation == kReadOnly) return ReadOnly(protocol, wireSize);
  NodeAnswer answer = protocol->Execute(OperationRequest(operation));
  if (answer.text.size() > nodeproto::kAnswerTextMax) Fail("answer text too long", operation);
  if (answer.text.find('\0') != std::string::npos) Fail("zero inside the answer text", operation);
  if (!answer.success) {
    if (answer.flag != 0 || answer.score != 0 || answer.count != 0 || answer.hitCount != 0 ||
        !answer.hits.empty()) {
      Fail("a failure with outputs", operation);
    }
    return;
  }
  if (!answer.text.empty()) Fail("a success with a text", operation);
  if (operation == 0 && answer.flag > 1) Fail("enroll flag neither 0 nor 1", operation);
  if (IsSearch(operation)) {
    CheckHits(answer, operation);
  } else if (answer.hitCount != 0 || !answer.hits.empty()) {
    Fail("hits from an operation that is no search", operation);
  }
}

const LoopbackNode& Node() {
  static const LoopbackNode node;
  return node;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static platform::testing::ScopedEnv quietEvents("ROVUZAVEVU_EVENTLOG", "/dev/null");
  platform::SetTimeScaleForTests(kTimeScale);
  Node();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int first = (data[0] & 0x0F) % kOperationCount;
  int second = (data[0] >> 4) - 1;  // -1: none
  const uint8_t* wire = data + 2;
  size_t wireSize = std::min(size - 2, kMaxWire);

  NodeProtocol protocol("127.0.0.1", Node().Port());
  std::string openError;
  if (!protocol.OpenConnection(&openError)) Fail(openError.c_str(), first);
  platform::SocketHandle peer = Node().Answer(wire, wireSize);
  RunChecked(&protocol, first, wireSize);
  // Only on the open connection: a new one would wait for a node that never accepts it.
  if (second >= 0 && second < kOperationCount && protocol.IsConnectionOpen()) {
    RunChecked(&protocol, second, wireSize);
  }
  protocol.CloseConnection();
  platform::SocketClose(peer);
  return 0;
}
