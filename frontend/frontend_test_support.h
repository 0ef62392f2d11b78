// Test support for the front end: a request served by ProcessNextMessage over a real loopback
// connection, with a distribution manager loaded from a fake store that lists fake nodes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/wire_order.h"
#include "distribution/distribution_test_support.h"

namespace frontend_testing {

using distribution::DistributionManager;
using distribution_testing::TestStore;
using testfixtures::FakeNode;
using testfixtures::FakeReply;

// A response as it came off the wire.
struct Response {
  bool received = false;  // false: the connection was closed without a response
  uint32_t frameLength = 0;
  uint8_t code = 0;
  std::vector<uint8_t> body;

  std::string BodyText() const { return std::string(body.begin(), body.end()); }
};

// Builds request bodies and frames.
class Request {
 public:
  explicit Request(uint8_t code, const std::string& dId = "", const std::string& oId = "")
      : body_(101, 0) {
    body_[0] = code;
    memcpy(body_.data() + 1, dId.data(), std::min<size_t>(dId.size(), 50));
    memcpy(body_.data() + 51, oId.data(), std::min<size_t>(oId.size(), 50));
  }
  Request& Int(int32_t value) {
    uint8_t bytes[4];
    base::WriteLe32(bytes, static_cast<uint32_t>(value));
    body_.insert(body_.end(), bytes, bytes + 4);
    return *this;
  }
  Request& Eyes(int32_t e1, int32_t e2, int32_t e3, int32_t e4) {
    return Int(e1).Int(e2).Int(e3).Int(e4);
  }
  Request& Image(const std::vector<uint8_t>& image) {
    Int(static_cast<int32_t>(image.size()));
    return Bytes(image);
  }
  Request& Bytes(const std::vector<uint8_t>& bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Request& Text(const std::string& text) {
    body_.insert(body_.end(), text.begin(), text.end());
    return *this;
  }
  Request& Cut(size_t size) {
    body_.resize(size);
    return *this;
  }
  const std::vector<uint8_t>& body() const { return body_; }
  // The length prefix and the body.
  std::vector<uint8_t> Frame() const {
    std::vector<uint8_t> frame(4);
    base::WriteBe32(frame.data(), static_cast<uint32_t>(body_.size()));
    frame.insert(frame.end(), body_.begin(), body_.end());
    return frame;
  }

 private:
  std::vector<uint8_t> body_;
};

// A small JPEG-shaped image: start marker, some bytes, end marker.
inline std::vector<uint8_t> JpegImage() {
  return {0xFF, 0xD8, 0x10, 0x20, 0x30, 0xFF, 0xD9};
}

// Serves requests with ProcessNextMessage on connections from a loopback listener, with a
// manager whose node table lists the given fake nodes, all probed once (online when they answer).
// Serves the one request of an accepted connection as the connection thread does, and closes it.
void ServeConnection(platform::SocketHandle accepted, DistributionManager* manager);

class FrontendHarness {
 public:
  explicit FrontendHarness(int nodeCount);
  ~FrontendHarness();

  TestStore& store() { return store_; }
  FakeNode& node(size_t i) { return *nodes_[i]; }
  DistributionManager& manager() { return *manager_; }

  // Sends the bytes on a new connection and collects everything that comes back until the
  // service closes the connection. With closeAfterSend the client closes its side right after
  // sending and the call returns once the service has finished with the connection.
  Response Exchange(const std::vector<uint8_t>& wire, bool closeAfterSend = false);
  Response Send(const Request& request) { return Exchange(request.Frame()); }

 private:
  TestStore store_;
  std::vector<std::unique_ptr<FakeNode>> nodes_;
  std::unique_ptr<DistributionManager> manager_;
};

}  // namespace frontend_testing
