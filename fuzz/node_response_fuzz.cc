// Fuzzes the broker's reading of Node Service answers over a real loopback connection:
// NodeProtocol::ReadResponse and the answer decoding of every operation, and for the searches the
// hit text reading that the node's worker does next.
//
// Input: byte 0 picks the operation (low four bits) and a second one (high four bits, 0 for none)
// that runs on the same connection when the first one left it open, reading what the first left
// on the wire; byte 1 picks the sizes of the caller's text and error buffers; the rest is exactly
// what the node puts on the wire (length prefixes included) before it shuts its sending side
// down. The node's receiving side stays open until the operations are over, so the requests are
// taken without a reset. Time runs compressed so that a message cut short costs about
// a millisecond instead of the 7 seconds the reader gives a closed connection.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nodeproto/hit_text.h"
#include "nodeproto/node_protocol.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/test_support.h"
#include "service/process_flags.h"

namespace {

using nodeproto::EyePositions;
using nodeproto::NodeProtocol;
using nodeproto::SearchHit;

// Well inside what loopback buffers take without a reader, so that the node never blocks; the
// largest real answer (255 hits) is about 30 KB.
constexpr size_t kMaxWire = 32 * 1024;
constexpr uint32_t kTimeScale = 10000;
constexpr int32_t kTextCapacities[8] = {0, 1, 2, 8, 64, 1024, 30000, 94000};
constexpr int16_t kErrorSizes[4] = {1, 2, 64, 256};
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

// The caller's buffers, of exactly the sizes the input chose.
struct Buffers {
  explicit Buffers(uint8_t sizes)
      : capacity(kTextCapacities[sizes & 7]),
        errorSize(kErrorSizes[(sizes >> 3) & 3]),
        text(new char[static_cast<size_t>(capacity)]),
        error(new char[static_cast<size_t>(errorSize)]) {
    memset(text.get(), 'z', static_cast<size_t>(capacity));
    memset(error.get(), 'z', static_cast<size_t>(errorSize));
  }
  int32_t capacity;
  int16_t errorSize;
  std::unique_ptr<char[]> text;
  std::unique_ptr<char[]> error;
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

// The searches hand their text to ReadSearchHits, as the node's worker does.
void ReadHits(int32_t hitCount, const Buffers& buffers, int operation) {
  if (hitCount < 0 || hitCount > static_cast<int32_t>(nodeproto::kMaxHits)) {
    Fail("a hit count outside 0..255 passed", operation);
  }
  if (buffers.capacity < 1) return;
  if (!Terminated(buffers.text.get(), static_cast<size_t>(buffers.capacity))) {
    Fail("hit text not terminated", operation);
  }
  SearchHit hits[nodeproto::kMaxHits];
  nodeproto::ReadSearchHits(buffers.text.get(), hitCount, hits, nodeproto::kMaxHits);
}

int32_t RunSearch(NodeProtocol* p, int operation, Buffers* b, int32_t* hitCount) {
  char* text = b->text.get();
  char* error = b->error.get();
  switch (operation) {
    case 3:
      return p->Search("D1", kImage, sizeof kImage, kEyes, hitCount, text, b->capacity, error,
                       b->errorSize);
    case 6:
      return p->SearchVariantA("D1", kImage, sizeof kImage, hitCount, text, b->capacity, error,
                               b->errorSize);
    case 7:
      return p->SearchVariantB("D1", "O1", kImage, sizeof kImage, kEyes, hitCount, text,
                               b->capacity, error, b->errorSize);
    default:
      return p->SearchAgainstList("D1", "O1,O2", kImage, sizeof kImage, kEyes, hitCount, text,
                                  b->capacity, error, b->errorSize);
  }
}

// Runs one operation; 0 or 1 as the operation returned.
int32_t RunOperation(NodeProtocol* p, int operation, Buffers* b) {
  char* error = b->error.get();
  int16_t size = b->errorSize;
  uint8_t flag = 0;
  uint8_t match = 0;
  uint32_t score = 0;
  switch (operation) {
    case 0:
      return p->Enroll("D1", "O1", kImage, sizeof kImage, kEyes, &flag, error, size);
    case 1:
      return p->Verify("D1", "O1", kImage, sizeof kImage, kEyes, &match, &score, error, size);
    case 2:
      return p->Delete("D1", "O1", error, size);
    case 4: {
      int32_t ok = p->HowMany(b->text.get(), b->capacity, error, size);
      if (ok == 1 && b->capacity > 0 &&
          !Terminated(b->text.get(), static_cast<size_t>(b->capacity))) {
        Fail("count text not terminated", operation);
      }
      return ok;
    }
    case 5:
      return p->Compare(kImage, sizeof kImage, kEyes, kImage, sizeof kImage, kEyes, &score, error,
                        size);
    default: {
      int32_t hitCount = -1;
      int32_t ok = RunSearch(p, operation, b, &hitCount);
      if (ok == 1) ReadHits(hitCount, *b, operation);
      return ok;
    }
  }
}

// One operation, or ReadResponse alone, and what every operation promises.
void RunChecked(NodeProtocol* protocol, int operation, uint8_t sizes, size_t wireSize) {
  if (operation == kReadOnly) return ReadOnly(protocol, wireSize);
  Buffers buffers(sizes);
  int32_t ok = RunOperation(protocol, operation, &buffers);
  if (ok != 0 && ok != 1) Fail("result neither 0 nor 1", operation);
  if (ok == 0 && !Terminated(buffers.error.get(), static_cast<size_t>(buffers.errorSize))) {
    Fail("error text not terminated", operation);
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
  service::g_hitScoreThreshold = 1000;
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
  char openError[128];
  if (!protocol.OpenConnection(openError, sizeof openError)) Fail(openError, first);
  platform::SocketHandle peer = Node().Answer(wire, wireSize);
  RunChecked(&protocol, first, data[1], wireSize);
  // Only on the open connection: a new one would wait for a node that never accepts it.
  if (second >= 0 && second < kOperationCount && protocol.IsConnectionOpen()) {
    RunChecked(&protocol, second, data[1], wireSize);
  }
  protocol.CloseConnection();
  platform::SocketClose(peer);
  return 0;
}
