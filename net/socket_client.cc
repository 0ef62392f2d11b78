/*
 * Wraps one TCP stream socket handle in connect, send, receive and close calls that report success
 * by their result and keep the text of the last failure in lastError_. Each public call clears
 * that text first, so afterwards it describes that call alone. On an unconnected object the calls
 * fail with "No Connection" and never touch the socket. Socket failures are formatted by
 * FormatSocketError as context, text and code, while plain conditions go through SetError.
 */
#include "net/socket_client.h"

#include <cstring>

#include "base/bounded_text.h"
#include "net/socket_error_table.h"

namespace net {

SocketClient::SocketClient() = default;

SocketClient::SocketClient(platform::SocketHandle accepted) : connected_(true), socket_(accepted) {}

// Close runs only while connected, so a never-connected or already-closed object does not shut
// down or close the invalid handle.
SocketClient::~SocketClient() {
  if (connected_) Close();
  connected_ = false;
}

// Zero-filling the whole buffer and copying at most 255 characters keeps the text terminated
// whatever its length.
void SocketClient::SetError(const char* text) {
  memset(lastError_, 0, sizeof lastError_);
  strncpy(lastError_, text, sizeof lastError_ - 1);
}

// A code of 0 makes FormatSocketError read the thread's last socket error, so this must run right
// after the failing call, before any other socket call.
void SocketClient::SetSocketError(const char* context) {
  FormatSocketError(lastError_, sizeof lastError_, context, 0);
}

bool SocketClient::Connect(const char* host, uint16_t port) {
  host_ = host;
  port_ = port;
  lastError_[0] = '\0';
  // host_ and port_ already hold the new arguments even when this returns early on a live
  // connection.
  if (connected_) return true;
  uint32_t address = platform::InetAddr(host);
  // kInaddrNone means the text is not a dotted address, so a name such as "localhost" goes to the
  // lookup.
  if (address == platform::kInaddrNone && !platform::LookupHostAddress(host, &address)) {
    SetSocketError("lookup address error");
    return false;
  }
  platform::SocketHandle socket = platform::SocketCreateTcp();
  if (socket == platform::kInvalidSocket || !platform::SocketConnect(socket, address, port)) {
    int code = platform::SocketLastError();  // keep the connect's code across the close
    if (socket != platform::kInvalidSocket) platform::SocketClose(socket);
    FormatSocketError(lastError_, sizeof lastError_, "Connect ", code);
    // On failure socket_ stays invalid and connected_ stays false, so the object remains
    // unconnected.
    socket_ = platform::kInvalidSocket;
    return false;
  }
  socket_ = socket;
  connected_ = true;
  return true;
}

bool SocketClient::Send(const void* buffer, int32_t length) {
  lastError_[0] = '\0';
  if (!connected_) {
    SetError("No Connection");
    return false;
  }
  // The socket may take fewer bytes than offered; hand it the rest until the buffer is out.
  const char* next = static_cast<const char*>(buffer);
  int32_t left = length;
  // For an 8 MiB buffer taken 64 KiB per call, next advances and left shrinks by each count until
  // left reaches 0.
  while (left > 0) {
    int sent = platform::SocketSend(socket_, next, left);
    if (sent == platform::kSocketError) {
      SetSocketError("Send");
      return false;
    }
    next += sent;
    left -= sent;
  }
  return true;
}

bool SocketClient::SendParts(const platform::SendPart* parts, int count, uint32_t timeoutMs,
                             size_t* sent) {
  lastError_[0] = '\0';
  if (sent != nullptr) *sent = 0;
  if (!connected_) {
    SetError("No Connection");
    return false;
  }
  if (!platform::SocketSendParts(socket_, parts, count, timeoutMs, sent)) {
    SetSocketError("Send");
    return false;
  }
  return true;
}

int32_t SocketClient::Receive(void* buffer, int32_t capacity) {
  lastError_[0] = '\0';
  if (!connected_) {
    SetError("No Connection");
    return -1;
  }
  int received = platform::SocketReceive(socket_, buffer, capacity);
  if (received == platform::kSocketError) {
    SetSocketError("Socket");
    return -1;
  }
  // A closed peer still returns 0 rather than -1; the text only explains it to a later
  // GetErrorText.
  if (received == 0) SetError("Connection closed by peer.");
  return received;
}

int32_t SocketClient::ReceiveWithin(void* buffer, int32_t capacity, uint32_t timeoutMs) {
  lastError_[0] = '\0';
  if (!connected_) {
    SetError("No Connection");
    return -1;
  }
  int received = platform::SocketReceiveWithin(socket_, buffer, capacity, timeoutMs);
  if (received == platform::kSocketError) {
    SetSocketError("Socket");
    return -1;
  }
  if (received == 0) SetError("Connection closed by peer.");
  return received;
}

bool SocketClient::Close() {
  lastError_[0] = '\0';
  bool ok = true;
  // A failed shutdown does not stop the close, and its text is kept because the close records its
  // own error only while ok is still true.
  if (!platform::SocketShutdownSend(socket_)) {
    SetSocketError("Socket");
    ok = false;
  }
  if (!platform::SocketClose(socket_) && ok) {
    SetSocketError("Socket");
    ok = false;
  }
  socket_ = platform::kInvalidSocket;
  connected_ = false;
  return ok;
}

void SocketClient::SetReceiveTimeout(uint32_t milliseconds) {
  platform::SocketSetReceiveTimeout(socket_, milliseconds);
}

void SocketClient::SetBlocking(bool blocking) {
  platform::SocketSetBlocking(socket_, blocking);
}

// Copying through CopyBoundedText bounds the copy by size, so a small buffer gets a cut but
// terminated text.
void SocketClient::GetErrorText(char* buffer, int32_t size) const {
  base::CopyBoundedText(buffer, size, lastError_);
}

}  // namespace net
