// SocketClient: one connected TCP stream socket and the text of its last error.
//
// A thin layer: no buffering, no framing, no time-out of its own beyond the receive time-out
// option. Used by one thread at a time; it owns its socket (Close and the destructor release it).
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace net {

class SocketClient {
 public:
  SocketClient();
  // Wraps a socket that accept returned; the object is connected and owns it.
  explicit SocketClient(platform::SocketHandle accepted);
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // Connects to a dotted IPv4 address or a host name. Already connected: true at once, nothing
  // else happens.
  bool Connect(const char* host, uint16_t port);
  // Sends the whole buffer (several send calls when the socket takes fewer bytes).
  bool Send(const void* buffer, int32_t length);
  // Sends the parts as one stream within timeoutMs service milliseconds (0: no limit); see
  // platform::SocketSendParts. *sent gets the bytes the socket took, also on failure.
  bool SendParts(const platform::SendPart* parts, int count, uint32_t timeoutMs, size_t* sent);
  // One receive: the count of bytes (> 0), 0 when the peer closed, -1 on an error.
  int32_t Receive(void* buffer, int32_t capacity);
  // The same, waiting at most timeoutMs service milliseconds for the first byte (0: not at all);
  // a wait that runs out fails with -1 and "Socket: Connection timed out (10060)".
  int32_t ReceiveWithin(void* buffer, int32_t capacity, uint32_t timeoutMs);
  // Shuts the sending side down and closes; the object is unconnected afterwards, whatever the
  // result.
  bool Close();
  void SetReceiveTimeout(uint32_t milliseconds);
  void SetBlocking(bool blocking);
  // Zero-fills buffer, then copies at most size - 1 characters of the last error text.
  void GetErrorText(char* buffer, int32_t size) const;

  bool IsConnected() const { return connected_; }

 private:
  void SetSocketError(const char* context);
  void SetError(const char* text);

  const char* host_ = nullptr;
  uint16_t port_ = 0;
  bool connected_ = false;
  char lastError_[256] = {};
  platform::SocketHandle socket_ = platform::kInvalidSocket;
};

}  // namespace net
