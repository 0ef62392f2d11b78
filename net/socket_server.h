// SocketServer: the listening TCP socket, on every local IPv4 address or on the one address it is
// given (IPv4 or IPv6), with the address text of the last accepted peer (the dotted quad of an
// IPv4 client) and the text of its last error. Belongs to one thread.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace net {

// Room for the text of any peer address (an IPv6 one included) and its terminating zero.
constexpr int32_t kPeerAddressSize = 46;

class SocketServer {
 public:
  // Creates, binds (INADDR_ANY:port) and listens with a backlog of 1024. Never fails as a call;
  // see IsListening and GetErrorText.
  explicit SocketServer(uint16_t port);
  // The same on address:port; an address that is not this host's fails the bind with 10049.
  SocketServer(const platform::ListenAddress& address, uint16_t port);
  // Closes the socket and releases its descriptor.
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  bool IsListening() const { return listening_; }
  // Blocks until a client connects; the connected socket, or kInvalidSocket on failure.
  platform::SocketHandle AcceptConnections();
  void GetPeerAddress(char* buffer, int32_t size) const;
  void GetErrorText(char* buffer, int32_t size) const;
  // The Winsock code of the last error recorded (0 when none).
  int32_t LastErrorCode() const { return lastErrorCode_; }
  // Shuts the socket down for sending and closes it; true when both succeeded.
  bool Close();
  // The bound port (useful when the object was built for port 0).
  uint16_t BoundPort() const;

 private:
  void RecordError(const char* context, int32_t code);

  uint16_t port_;
  bool listening_ = false;
  char errorText_[256] = {};
  int32_t lastErrorCode_ = 0;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  char peerAddress_[kPeerAddressSize] = {};
};

}  // namespace net
