// A loopback listener for the socket tests: a port that accepts, or one that refuses.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace net::testing {

class LoopbackListener {
 public:
  LoopbackListener() {
    socket_ = platform::SocketCreateTcp();
    platform::SocketBindLoopback(socket_, 0);
    platform::SocketListen(socket_, 5);
    port_ = platform::SocketLocalPort(socket_);
  }
  ~LoopbackListener() { Close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  platform::SocketHandle Accept() { return platform::SocketAccept(socket_, nullptr); }
  void Close() {
    if (socket_ != platform::kInvalidSocket) platform::SocketClose(socket_);
    socket_ = platform::kInvalidSocket;
  }
  uint16_t port() const { return port_; }

 private:
  platform::SocketHandle socket_;
  uint16_t port_ = 0;
};

// A loopback port on which nothing listens.
inline uint16_t RefusingPort() {
  LoopbackListener listener;
  return listener.port();
}

}  // namespace net::testing
