// LoopbackRelay: a TCP relay on 127.0.0.1 in front of a server on another loopback port, which a
// test can cut and restore. Pointing a client at the relay instead of the server lets the test
// take the server away from that client alone (a database outage for one service process while
// other tests keep using the same database server).
//
// While relaying, every accepted connection gets a connection of its own to the target and bytes
// pass both ways unchanged; an end of stream on one side is passed on as an end of stream on the
// other. Cut closes every relayed connection on both sides and, until Restore, closes each new
// connection as soon as it is accepted: to its clients the server is gone. All members may be
// called from any thread; the destructor (or Stop) closes everything and joins every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/socket.h"

namespace testfixtures {

class LoopbackRelay {
 public:
  explicit LoopbackRelay(uint16_t targetPort);
  ~LoopbackRelay();
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  bool IsListening() const { return listener_ != platform::kInvalidSocket; }
  uint16_t port() const { return port_; }

  void Cut();
  void Restore();

  int relayed() const { return relayed_.load(); }  // connections passed on to the target
  int refused() const { return refused_.load(); }  // connections closed at once while cut
  int open() const;                                // relayed connections still open
  int64_t bytesToTarget() const { return bytesToTarget_.load(); }  // passed on to the target

  // Stops accepting, closes every connection and joins all threads. Idempotent.
  void Stop();

 private:
  struct Pair;

  void AcceptLoop();
  void Relay(platform::SocketHandle client);
  void Pump(Pair* pair, platform::SocketHandle from, platform::SocketHandle to);
  void JoinFinishedPairs();

  platform::SocketHandle listener_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
  uint16_t targetPort_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_{false};
  std::atomic<int> relayed_{0};
  std::atomic<int> refused_{0};
  std::atomic<int64_t> bytesToTarget_{0};
  std::thread acceptThread_;

  mutable std::mutex mutex_;  // guards pairs_
  std::list<std::unique_ptr<Pair>> pairs_;
};

}  // namespace testfixtures
