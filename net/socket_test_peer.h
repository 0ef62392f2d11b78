// A loopback listener for the socket tests: a port that accepts (on 127.0.0.1, or on [::1]), or
// one that refuses.
#pragma once

#include <cstdint>

#include "platform/socket.h"
#include "platform/test_support.h"

namespace net::testing {

class LoopbackListener {
 public:
  enum class Family { kIpv4, kIpv6 };

  // An IPv6 listener on a machine without IPv6 loopback does not listen (IsListening).
  explicit LoopbackListener(Family family = Family::kIpv4) {
    if (family == Family::kIpv6) {
      socket_ = platform::testing::ListenOnIpv6Loopback(&port_);
      return;
    }
    socket_ = platform::SocketCreateTcp();
    platform::SocketBindLoopback(socket_, 0);
    platform::SocketListen(socket_, 5);
    port_ = platform::SocketLocalPort(socket_);
  }
  bool IsListening() const { return socket_ != platform::kInvalidSocket; }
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
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
};

// A loopback port on which nothing listens.
inline uint16_t RefusingPort() {
  LoopbackListener listener;
  return listener.port();
}

}  // namespace net::testing
