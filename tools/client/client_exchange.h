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

// Every receive waits at most until timeoutMs (service milliseconds, from the call) have
// passed; a response frame length that CheckResponseFrameLength refuses is not read. Connecting
// and sending are bounded by the operating system only; the program adds its own watchdog.
ExchangeResult ExchangeFrame(const std::string& host, uint16_t port,
                             const std::vector<uint8_t>& frame, uint32_t timeoutMs);

}  // namespace client
