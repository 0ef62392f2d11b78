/*
 * Carries one request to the service over TCP and brings back one response frame. ExchangeFrame
 * fixes one deadline from the time-out, and Exchange connects and sends the whole frame. Exchange
 * then reads a four-byte big-endian length and that many bytes through ReceiveExactly, whose
 * receives all share the deadline. Every failure comes back as a text, and ExchangeFrame clears
 * any partly read response, so callers see either an error or a whole frame.
 */
#include "tools/client/client_exchange.h"

#include "net/socket_client.h"
#include "net/socket_error_table.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "tools/client/client_response.h"

namespace client {
namespace {

std::string SocketErrorText(const net::SocketClient& socket) {
  char text[256];
  socket.GetErrorText(text, sizeof text);
  return text;
}

// Reads exactly length bytes before the deadline (scaled clock milliseconds). A peer that closes
// before the first byte gets closedText; one that closes later, a text with the count.
std::string ReceiveExactly(net::SocketClient& socket, uint8_t* buffer, size_t length,
                           int64_t deadline, const char* what, const char* closedText) {
  size_t received = 0;
  while (received < length) {
    // Each pass shrinks the receive time-out to what is left, so many short reads still end by the
    // one deadline.
    int64_t remaining = deadline - platform::ClockMilliseconds();
    if (remaining <= 0) return std::string("no complete ") + what + " before the time-out";
    socket.SetReceiveTimeout(static_cast<uint32_t>(remaining));
    int32_t count = socket.Receive(buffer + received, static_cast<int32_t>(length - received));
    if (count < 0) return std::string("receiving the ") + what + ": " + SocketErrorText(socket);
    // A receive of 0 bytes means the peer closed the connection.
    if (count == 0) {
      if (received == 0) return closedText;
      return "the service closed the connection after " + std::to_string(received) + " of " +
             std::to_string(length) + " bytes of the " + what;
    }
    received += static_cast<size_t>(count);
  }
  return "";
}

std::string Exchange(const std::string& host, uint16_t port, const std::vector<uint8_t>& frame,
                     int64_t deadline, std::vector<uint8_t>* response) {
  platform::SocketHandle connected = platform::SocketConnectHost(host.c_str(), port);
  if (connected == platform::kInvalidSocket) {
    const int code = platform::SocketLastError();
    char text[256];
    // Host-not-found and no-data codes mean the name lookup failed, so the message names only the
    // host rather than host:port.
    const bool unknown = code == platform::kWsaHostNotFound || code == platform::kWsaNoData;
    net::FormatSocketError(
        text, sizeof text,
        (unknown ? "looking up " + host : "connecting to " + Endpoint(host, port)).c_str(), code);
    return text;
  }
  net::SocketClient socket(connected);
  if (!socket.Send(frame.data(), static_cast<int32_t>(frame.size()))) {
    return "sending the request: " + SocketErrorText(socket);
  }
  uint8_t prefix[4];
  std::string error = ReceiveExactly(socket, prefix, sizeof prefix, deadline, "response length",
                                     "the service closed the connection without a response");
  if (!error.empty()) return error;
  // For example, the bytes 00 00 01 02 give a length of 258.
  uint32_t length = static_cast<uint32_t>(prefix[0]) << 24 | prefix[1] << 16 | prefix[2] << 8 |
                    prefix[3];  // network byte order
  // The length is checked before the resize, so a refused length is never allocated or read.
  error = CheckResponseFrameLength(length);
  if (!error.empty()) return "malformed response: " + error;
  response->resize(length);
  return ReceiveExactly(socket, response->data(), length, deadline, "response",
                        "the service closed the connection after the response length");
}

}  // namespace

std::string Endpoint(const std::string& host, uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

ExchangeResult ExchangeFrame(const std::string& host, uint16_t port,
                             const std::vector<uint8_t>& frame, uint32_t timeoutMs) {
  ExchangeResult result;
  // The deadline is fixed once here, so time spent connecting and sending comes out of the time
  // left for receiving.
  int64_t deadline = platform::ClockMilliseconds() + timeoutMs;
  result.error = Exchange(host, port, frame, deadline, &result.response);
  result.ok = result.error.empty();
  if (!result.ok) result.response.clear();
  return result;
}

}  // namespace client
