#include "net/socket_server.h"

#include <cstdio>

#include "base/bounded_text.h"
#include "net/socket_error_table.h"

namespace net {
namespace {
// Room for a burst of clients while the listener hands each one to its thread. A queue of 5
// suits Winsock, which refuses a connection beyond the queue at once; Linux instead drops it
// unanswered, so that a client that believes itself connected waits through retransmissions
// and is reset a minute or more later.
constexpr int kListenBacklog = 1024;
}  // namespace

SocketServer::SocketServer(uint16_t port) : SocketServer(platform::ListenAddress{}, port) {}

SocketServer::SocketServer(const platform::ListenAddress& address, uint16_t port) : port_(port) {
  socket_ = platform::SocketCreateTcpFor(address);
  if (socket_ == platform::kInvalidSocket) return;  // no error text, as a failed create leaves
  if (!platform::SocketBindTo(socket_, address, port_)) {
    RecordError("Bind ", 0);
    return;
  }
  platform::SocketListen(socket_, kListenBacklog);
  listening_ = true;
}

SocketServer::~SocketServer() {
  Close();
  // A listening socket has no peer, so the shutdown in Close fails and leaves the descriptor
  // open; release it here so that the port is free again.
  if (socket_ != platform::kInvalidSocket) platform::SocketClose(socket_);
}

void SocketServer::RecordError(const char* context, int32_t code) {
  lastErrorCode_ = code != 0 ? code : platform::SocketLastError();
  FormatSocketError(errorText_, sizeof errorText_, context, code);
}

platform::SocketHandle SocketServer::AcceptConnections() {
  if (!listening_) {
    base::CopyBoundedText(errorText_, sizeof errorText_,
                          "SocketServer Not Listening For Connections");
    return platform::kInvalidSocket;
  }
  platform::SocketHandle accepted =
      platform::SocketAcceptWithPeerText(socket_, peerAddress_, sizeof peerAddress_);
  if (accepted == platform::kInvalidSocket) {
    RecordError("AcceptConnections() failed", 0);
    return platform::kInvalidSocket;
  }
  return accepted;
}

void SocketServer::GetPeerAddress(char* buffer, int32_t size) const {
  base::CopyBoundedText(buffer, size, peerAddress_);
}

void SocketServer::GetErrorText(char* buffer, int32_t size) const {
  base::CopyBoundedText(buffer, size, errorText_);
}

bool SocketServer::Close() {
  errorText_[0] = '\0';
  if (socket_ == platform::kInvalidSocket) return false;
  if (!platform::SocketShutdownSend(socket_)) {
    RecordError("Socket", 0);
    return false;
  }
  if (!platform::SocketClose(socket_)) {
    RecordError("Socket", 0);
    socket_ = platform::kInvalidSocket;
    return false;
  }
  socket_ = platform::kInvalidSocket;
  return true;
}

uint16_t SocketServer::BoundPort() const {
  return socket_ == platform::kInvalidSocket ? 0 : platform::SocketLocalPort(socket_);
}

}  // namespace net
