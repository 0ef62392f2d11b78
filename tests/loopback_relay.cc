#include "tests/loopback_relay.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"

namespace testfixtures {
namespace {

// How often a waiting thread looks at the stop and cut flags, in real time.
constexpr uint32_t kPollRealMilliseconds = 20;
constexpr int kListenBacklog = 64;
constexpr int kChunk = 64 * 1024;

bool SendAll(platform::SocketHandle socket, const uint8_t* data, int length) {
  while (length > 0) {
    int sent = platform::SocketSend(socket, data, length);
    if (sent <= 0) return false;
    data += sent;
    length -= sent;
  }
  return true;
}

}  // namespace

struct LoopbackRelay::Pair {
  platform::SocketHandle client = platform::kInvalidSocket;
  platform::SocketHandle server = platform::kInvalidSocket;
  std::atomic<bool> cut{false};
  std::atomic<int> pumpsLeft{2};
  std::thread up;    // client to server
  std::thread down;  // server to client
};

LoopbackRelay::LoopbackRelay(uint16_t targetPort) : targetPort_(targetPort) {
  platform::SocketHandle listener = platform::SocketCreateTcp();
  if (listener == platform::kInvalidSocket) return;
  if (!platform::SocketBindLoopback(listener, 0) ||
      !platform::SocketListen(listener, kListenBacklog)) {
    platform::SocketClose(listener);
    return;
  }
  listener_ = listener;
  port_ = platform::SocketLocalPort(listener_);
  acceptThread_ = std::thread(&LoopbackRelay::AcceptLoop, this);
}

LoopbackRelay::~LoopbackRelay() {
  Stop();
}

void LoopbackRelay::Cut() {
  std::lock_guard<std::mutex> lock(mutex_);
  cut_ = true;
  for (auto& pair : pairs_) pair->cut = true;
}

void LoopbackRelay::Restore() {
  std::lock_guard<std::mutex> lock(mutex_);
  cut_ = false;
}

int LoopbackRelay::open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(pairs_.begin(), pairs_.end(),
                                        [](const auto& pair) { return pair->pumpsLeft > 0; }));
}

void LoopbackRelay::Stop() {
  stopping_ = true;
  if (acceptThread_.joinable()) {
    // A blocked accept does not notice a closed listening socket; a connection of our own wakes it.
    platform::SocketHandle wake = platform::SocketCreateTcp();
    if (wake != platform::kInvalidSocket) {
      platform::SocketConnect(wake, platform::InetAddr("127.0.0.1"), port_);
      platform::SocketClose(wake);
    }
    acceptThread_.join();
  }
  if (listener_ != platform::kInvalidSocket) {
    platform::SocketClose(listener_);
    listener_ = platform::kInvalidSocket;
  }
  // Every pump sees the stop flag within one poll interval, closes its pair and ends.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& pair : pairs_) {
    if (pair->up.joinable()) pair->up.join();
    if (pair->down.joinable()) pair->down.join();
  }
  pairs_.clear();
}

void LoopbackRelay::AcceptLoop() {
  for (;;) {
    platform::SocketHandle accepted = platform::SocketAccept(listener_, nullptr);
    if (stopping_) {
      if (accepted != platform::kInvalidSocket) platform::SocketClose(accepted);
      return;
    }
    if (accepted == platform::kInvalidSocket) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollRealMilliseconds));
      continue;
    }
    JoinFinishedPairs();
    Relay(accepted);
  }
}

// Connects the accepted client to the target and starts the two pumps; while cut, or when the
// target cannot be reached, the client is closed instead.
void LoopbackRelay::Relay(platform::SocketHandle client) {
  std::lock_guard<std::mutex> lock(mutex_);
  platform::SocketHandle server = platform::kInvalidSocket;
  if (!cut_) {
    server = platform::SocketCreateTcp();
    if (server != platform::kInvalidSocket &&
        !platform::SocketConnect(server, platform::InetAddr("127.0.0.1"), targetPort_)) {
      platform::SocketClose(server);
      server = platform::kInvalidSocket;
    }
  }
  if (server == platform::kInvalidSocket) {
    platform::SocketClose(client);
    ++refused_;
    return;
  }
  ++relayed_;
  auto pair = std::make_unique<Pair>();
  pair->client = client;
  pair->server = server;
  Pair* relaying = pair.get();
  pairs_.push_back(std::move(pair));
  relaying->up = std::thread(&LoopbackRelay::Pump, this, relaying, client, server);
  relaying->down = std::thread(&LoopbackRelay::Pump, this, relaying, server, client);
}

// Copies one direction until its source ends. A clean end of stream is passed on as one; any
// other end (an error, a cut, a stop) ends the whole pair. The last pump closes both sockets.
void LoopbackRelay::Pump(Pair* pair, platform::SocketHandle from, platform::SocketHandle to) {
  uint8_t buffer[kChunk];
  platform::SocketSetReceiveTimeout(from, kPollRealMilliseconds * platform::TimeScale());
  for (;;) {
    if (stopping_ || pair->cut) break;
    int received = platform::SocketReceive(from, buffer, kChunk);
    if (received > 0) {
      bool sent = SendAll(to, buffer, received);
      if (sent && to == pair->server) bytesToTarget_ += received;
      if (sent) continue;
      pair->cut = true;
      break;
    }
    if (received == 0) {
      platform::SocketShutdownSend(to);
      break;
    }
    if (platform::SocketLastError() != platform::kWsaConnectionTimedOut) {
      pair->cut = true;
      break;
    }
  }
  if (pair->pumpsLeft.fetch_sub(1) == 1) {
    platform::SocketClose(pair->client);
    platform::SocketClose(pair->server);
  }
}

void LoopbackRelay::JoinFinishedPairs() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto pair = pairs_.begin(); pair != pairs_.end();) {
    if ((*pair)->pumpsLeft > 0) {
      ++pair;
      continue;
    }
    (*pair)->up.join();
    (*pair)->down.join();
    pair = pairs_.erase(pair);
  }
}

}  // namespace testfixtures
