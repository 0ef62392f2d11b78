// One exchange with the service: connect, send one request frame, read one response frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace client {

struct ExchangeResult {
  bool ok = false;
  std::string error;              // what failed, when !ok
  std::vector<uint8_t> response;  // the N bytes of the response frame, without the length
};

// The host (a name, or an IPv4 or IPv6 address) is looked up with getaddrinfo and its addresses
// tried in turn. Every receive waits at most until timeoutMs (service milliseconds, from the call)
// have passed; a response frame length that CheckResponseFrameLength refuses is not read.
// Connecting and sending are bounded by the operating system only; the program adds its own
// watchdog. host:port as people write it, an IPv6 address in brackets: "[::1]:7300".
std::string Endpoint(const std::string& host, uint16_t port);

ExchangeResult ExchangeFrame(const std::string& host, uint16_t port,
                             const std::vector<uint8_t>& frame, uint32_t timeoutMs);

}  // namespace client
