/*
 * Implements FakeNode and its reply builders. The constructor binds a loopback listener on a free
 * port and starts AcceptLoop, which gives each accepted connection its own thread running Serve.
 * Serve splits the bytes into length-prefixed requests, records each one, picks its reply under
 * the mutex and carries it out. The reply queues, the request log, the counters and the stop flag
 * all sit behind one mutex. Every change notifies one condition variable, which is what wakes the
 * Wait methods, the read-limit wait and the reply delays. Stop sets the flag first, then wakes and
 * joins the threads.
 */
#include "tests/fake_node.h"

#include <algorithm>
#include <chrono>

#include "base/wire_order.h"
#include "nodeproto/node_messages.h"
#include "platform/clock.h"

namespace testfixtures {
namespace {

// Code puts the response code in byte 0 of this many zeroed bytes, so a reply body always starts
// at message offset 138.
constexpr size_t kResponseHeaderSize = 138;
constexpr uint8_t kErrorCode = 255;
// How often a connection thread that waits for data looks at the stop flag, in real time.
constexpr uint32_t kPollRealMilliseconds = 20;
// Size of the stack buffer in ReceiveSome; a single receive never asks for more than this.
constexpr int kReceiveChunk = 64 * 1024;

// Little-endian, low byte first: 0x01020304 appends 04 03 02 01.
void AppendLe32(std::vector<uint8_t>* bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    bytes->push_back(static_cast<uint8_t>(value >> shift));
}

// Loops over partial sends, at most 1 MiB per call so the count fits an int. The first send that
// returns 0 or less gives false and leaves the rest unsent.
bool SendAll(platform::SocketHandle socket, const uint8_t* data, size_t length) {
  while (length > 0) {
    int chunk = static_cast<int>(std::min<size_t>(length, 1 << 20));
    int sent = platform::SocketSend(socket, data, chunk);
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

// ---- FakeReply ----

FakeReply FakeReply::Message(const std::vector<uint8_t>& message) {
  // The prefix is big-endian, unlike the little-endian numbers inside bodies: a 141-byte message
  // is framed as 00 00 00 8D.
  FakeReply reply;
  uint32_t length = static_cast<uint32_t>(message.size());
  reply.wire = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  reply.wire.insert(reply.wire.end(), message.begin(), message.end());
  return reply;
}

FakeReply FakeReply::Raw(const std::vector<uint8_t>& wire) {
  FakeReply reply;
  reply.wire = wire;
  return reply;
}

// Example: Deleted() gives a 138-byte message, so its wire is 142 bytes starting 0, 0, 0, 138,
// 172, followed by zeros.
FakeReply FakeReply::Code(uint8_t code, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> message(kResponseHeaderSize, 0);
  message[0] = code;
  message.insert(message.end(), body.begin(), body.end());
  return Message(message);
}

FakeReply FakeReply::OneByte(uint8_t code) {
  return Message({code});
}

FakeReply FakeReply::Enrolled(bool flagged) {
  return Code(flagged ? 176 : 170);
}

// Body at offset 138: the match byte, then the score as four little-endian bytes.
FakeReply FakeReply::Verified(uint8_t match, uint32_t score) {
  std::vector<uint8_t> body{match};
  AppendLe32(&body, score);
  return Code(171, body);
}

FakeReply FakeReply::Deleted() {
  return Code(172);
}

// The hit count is written as four little-endian bytes, then the text and a terminating zero.
FakeReply FakeReply::SearchResult(int32_t hitCount, const std::string& hitText) {
  std::vector<uint8_t> body;
  AppendLe32(&body, static_cast<uint32_t>(hitCount));
  body.insert(body.end(), hitText.begin(), hitText.end());
  body.push_back(0);
  return Code(173, body);
}

// "42" gives a message of 138 + 2 + 1 = 141 bytes.
FakeReply FakeReply::HowManyResult(const std::string& countText) {
  std::vector<uint8_t> body(countText.begin(), countText.end());
  body.push_back(0);
  return Code(174, body);
}

FakeReply FakeReply::CompareResult(uint32_t score) {
  std::vector<uint8_t> body;
  AppendLe32(&body, score);
  return Code(175, body);
}

// Unlike the search and count texts, no zero byte follows the text.
FakeReply FakeReply::Error(const std::string& text) {
  return Code(kErrorCode, std::vector<uint8_t>(text.begin(), text.end()));
}

// Its wire stays empty; Serve never sends it but switches the connection to draining.
FakeReply FakeReply::Silence() {
  FakeReply reply;
  reply.kind = Kind::kSilence;
  return reply;
}

FakeReply FakeReply::Close() {
  FakeReply reply;
  reply.kind = Kind::kClose;
  return reply;
}

// Each modifier returns *this so that it chains onto a builder, as in OneByte(172).After(100000).
FakeReply& FakeReply::After(uint32_t milliseconds) {
  delayMs = milliseconds;
  return *this;
}

// Any finite limit also ends the connection, because Act keeps serving only when sendLimit is
// still SIZE_MAX.
FakeReply& FakeReply::CutAfter(size_t bytes) {
  sendLimit = bytes;
  return *this;
}

FakeReply& FakeReply::ThenClose() {
  closeAfter = true;
  return *this;
}

// ---- ReceivedRequest ----

std::vector<uint8_t> ReceivedRequest::Message() const {
  // Four bytes or fewer means only the prefix (or part of it) came, so there is no message.
  if (wire.size() <= 4) return {};
  return std::vector<uint8_t>(wire.begin() + 4, wire.end());
}

// A zero-length message and a message whose first byte is 0 both give 0.
uint8_t ReceivedRequest::Code() const {
  return wire.size() > 4 ? wire[4] : 0;
}

// ---- FakeNode ----

struct FakeNode::Connection {
  int number = 0;
  size_t received = 0;          // bytes read from the peer in all; guarded by the node's mutex
  size_t readLimit = SIZE_MAX;  // the bytes it may read in all; guarded by the node's mutex
  platform::SocketHandle socket = platform::kInvalidSocket;
  std::thread thread;
};

// If any socket step fails, listener_ stays invalid, port_ stays 0 and no thread starts;
// IsListening reports this.
FakeNode::FakeNode() : default_(FakeReply::Error("fake node: no reply scripted")) {
  platform::SocketHandle listener = platform::SocketCreateTcp();
  if (listener == platform::kInvalidSocket) return;
  // Port 0 lets the system choose a free port, which SocketLocalPort then reads back.
  if (!platform::SocketBindLoopback(listener, 0) || !platform::SocketListen(listener, 16)) {
    platform::SocketClose(listener);
    return;
  }
  listener_ = listener;
  port_ = platform::SocketLocalPort(listener_);
  // Started last, because AcceptLoop uses listener_ and must not see it before it is set.
  acceptThread_ = std::thread(&FakeNode::AcceptLoop, this);
}

FakeNode::~FakeNode() {
  Stop();
}

// Order matters. Setting stopping_ and notifying first releases threads held in ReceiveSome's
// read-limit wait and in reply delays. The wake connection comes after the flag, so AcceptLoop
// closes it and returns. A second call finds nothing joinable and an invalid listener, so it does
// nothing more.
void FakeNode::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (acceptThread_.joinable()) {
    // A blocked accept does not notice a closed listening socket; a connection of our own wakes it.
    platform::SocketHandle wake = platform::SocketCreateTcp();
    if (wake != platform::kInvalidSocket) {
      platform::SocketConnect(wake, platform::InetAddr(Host()), port_);
      platform::SocketClose(wake);
    }
    acceptThread_.join();
  }
  // Closed only after the join, so the accept thread never uses a closed handle.
  if (listener_ != platform::kInvalidSocket) {
    platform::SocketClose(listener_);
    listener_ = platform::kInvalidSocket;
  }
  // The accept thread has ended, so the list no longer changes; each connection thread sees the
  // stop flag within one poll interval and closes its socket.
  for (auto& connection : connections_) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

// The flag is checked after each accept returns. A failed accept with no stop pauses one poll
// interval and retries.
void FakeNode::AcceptLoop() {
  for (;;) {
    platform::SocketHandle accepted = platform::SocketAccept(listener_, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
      if (accepted != platform::kInvalidSocket) platform::SocketClose(accepted);
      return;
    }
    if (accepted == platform::kInvalidSocket) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollRealMilliseconds));
      continue;
    }
    // The list owns each Connection and never erases one, so the raw pointer given to Serve stays
    // valid until Stop joins it.
    auto connection = std::make_unique<Connection>();
    connection->number = ++accepted_;
    connection->socket = accepted;
    // Copied while the lock is held, so a connection accepted after StopReadingAfter starts with
    // that limit.
    connection->readLimit = newConnectionReadLimit_;
    Connection* serving = connection.get();
    connections_.push_back(std::move(connection));
    serving->thread = std::thread(&FakeNode::Serve, this, serving);
    changed_.notify_all();
  }
}

// Any reply, including a delayed one, is chosen only after its request is fully recorded. Whatever
// ends the loop, the connection is shut down and counted exactly once in EndConnection.
void FakeNode::Serve(Connection* connection) {
  std::vector<uint8_t> pending;
  uint8_t requestCode = 0;
  while (ReadNextRequest(connection, &pending, &requestCode)) {
    FakeReply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reply = NextReply(requestCode);
    }
    if (reply.kind == FakeReply::Kind::kSilence) {
      DrainUntilClosed(connection, &pending);
      break;
    }
    if (!Act(connection, reply)) break;
  }
  EndConnection(connection);
}

// Reads until one whole request is in `pending`, records it and gives its code; false when the
// connection ended (a partial request is recorded as incomplete) or the node stops.
bool FakeNode::ReadNextRequest(Connection* connection, std::vector<uint8_t>* pending,
                               uint8_t* requestCode) {
  for (;;) {
    // Frame: a big-endian length, then that many bytes. For 0,0,0,3,140,1,2 the total is 7; any
    // bytes past the total stay in pending for the next call.
    if (pending->size() >= 4) {
      size_t total = 4 + size_t{base::ReadBe32(pending->data())};
      if (pending->size() >= total) {
        std::vector<uint8_t> wire(pending->begin(), pending->begin() + static_cast<long>(total));
        pending->erase(pending->begin(), pending->begin() + static_cast<long>(total));
        *requestCode = total > 4 ? wire[4] : 0;
        RecordRequest(connection->number, std::move(wire), true);
        return true;
      }
    }
    // An end caused by stopping also records a partial request. For 0,0,0,10,143,1 followed by a
    // close, all six bytes are logged as incomplete.
    if (ReceiveSome(connection, pending) <= 0) {
      if (!pending->empty()) RecordRequest(connection->number, std::move(*pending), false);
      pending->clear();
      return false;
    }
  }
}

// Requests that arrive after a Silence are still recorded but never answered, until the peer
// closes or the node stops.
void FakeNode::DrainUntilClosed(Connection* connection, std::vector<uint8_t>* pending) {
  uint8_t ignored = 0;
  while (ReadNextRequest(connection, pending, &ignored)) {
  }
}

// One receive into `pending`: the count of bytes, 0 when the peer closed, -1 on an error or stop.
int FakeNode::ReceiveSome(Connection* connection, std::vector<uint8_t>* pending) {
  uint8_t buffer[kReceiveChunk];
  for (;;) {
    size_t room = kReceiveChunk;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopping_) return -1;
      // Example: StopReadingAfter(10) on a connection that has read 100 bytes sets readLimit to
      // 110. Room is then min(65536, 10) = 10, and once received reaches 110 the thread waits
      // here.
      if (connection->received >= connection->readLimit) {
        // A node that stopped reading: take nothing more until the node stops.
        changed_.wait(lock, [this] { return stopping_; });
        return -1;
      }
      room = std::min(room, connection->readLimit - connection->received);
    }
    // Service milliseconds are scaled; ask for kPollRealMilliseconds of real time.
    platform::SocketSetReceiveTimeout(connection->socket,
                                      kPollRealMilliseconds * platform::TimeScale());
    int received = platform::SocketReceive(connection->socket, buffer, static_cast<int>(room));
    if (received > 0) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        connection->received += static_cast<size_t>(received);
      }
      pending->insert(pending->end(), buffer, buffer + received);
      return received;
    }
    if (received == 0) return 0;
    // Only a timeout loops back to check the flag; any other error ends the connection.
    if (platform::SocketLastError() != platform::kWsaConnectionTimedOut) return -1;
  }
}

// The delay comes before anything else, so Stop cuts even a kClose short. Returning true keeps
// Serve reading the next request; this happens only after a full reply with no closeAfter.
bool FakeNode::Act(Connection* connection, const FakeReply& reply) {
  if (!WaitWhileRunning(reply.delayMs)) return false;
  if (reply.kind == FakeReply::Kind::kClose) return false;
  size_t length = std::min(reply.sendLimit, reply.wire.size());
  if (!SendAll(connection->socket, reply.wire.data(), length)) return false;
  return reply.sendLimit == SIZE_MAX && !reply.closeAfter;
}

// Shutting down the send side first lets the peer read the bytes already sent before it sees the
// close.
void FakeNode::EndConnection(Connection* connection) {
  platform::SocketShutdownSend(connection->socket);
  platform::SocketClose(connection->socket);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection->socket = platform::kInvalidSocket;
    ++closed_;
  }
  changed_.notify_all();
}

void FakeNode::RecordRequest(int connection, std::vector<uint8_t> wire, bool complete) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(ReceivedRequest{connection, std::move(wire), complete});
  }
  changed_.notify_all();
}

// Called with mutex_ held.
FakeReply FakeNode::NextReply(uint8_t requestCode) {
  auto byCode = queueByCode_.find(requestCode);
  if (byCode != queueByCode_.end() && !byCode->second.empty()) {
    FakeReply reply = byCode->second.front();
    byCode->second.pop_front();
    return reply;
  }
  if (!queue_.empty()) {
    FakeReply reply = queue_.front();
    queue_.pop_front();
    return reply;
  }
  auto standing = standing_.find(requestCode);
  return standing != standing_.end() ? standing->second : default_;
}

// Waits the scaled delay; false when the node is stopping.
bool FakeNode::WaitWhileRunning(uint32_t serviceMilliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto delay = std::chrono::milliseconds(platform::ScaledMilliseconds(serviceMilliseconds));
  changed_.wait_for(lock, delay, [this] { return stopping_; });
  return !stopping_;
}

void FakeNode::Push(const FakeReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(reply);
}

void FakeNode::Push(uint8_t requestCode, const FakeReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  queueByCode_[requestCode].push_back(reply);
}

void FakeNode::SetStanding(uint8_t requestCode, const FakeReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_[requestCode] = reply;
}

// The hit count is always 1, whatever the hit text holds.
void FakeNode::AnswerSearchesAndCounts(const std::string& hit, const std::string& count) {
  SetStanding(nodeproto::kSearchRequest, FakeReply::SearchResult(1, hit));
  SetStanding(nodeproto::kHowManyRequest, FakeReply::HowManyResult(count));
}

// The limit counts from what each open connection has already read, not from zero.
void FakeNode::StopReadingAfter(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  newConnectionReadLimit_ = bytes;
  for (const std::unique_ptr<Connection>& connection : connections_) {
    connection->readLimit = connection->received + bytes;
  }
}

void FakeNode::SetDefault(const FakeReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = reply;
}

// Returns a copy, so the caller can read it while connections keep adding requests.
std::vector<ReceivedRequest> FakeNode::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t FakeNode::RequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

int FakeNode::AcceptedConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

int FakeNode::ClosedConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// The predicate is checked before waiting, so a count already reached returns true at once. The
// time is real, not scaled.
bool FakeNode::WaitForRequests(size_t count, uint32_t realMilliseconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(realMilliseconds),
                           [&] { return requests_.size() >= count; });
}

bool FakeNode::WaitForClosedConnections(int count, uint32_t realMilliseconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(realMilliseconds),
                           [&] { return closed_ >= count; });
}

}  // namespace testfixtures
