// The fixture of the NodeProtocol tests: a fake Node Service on loopback, a NodeProtocol pointed
// at it, and an event-log file of the test's own; and the helpers that build NodeRequests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "nodeproto/node_protocol.h"
#include "nodeproto/node_request.h"
#include "platform/clock.h"
#include "platform/test_support.h"
#include "tests/fake_node.h"

namespace nodeproto {

inline constexpr uint8_t kImage[] = {0xFF, 0xD8, 0xFF, 0xE0};

// A copy of `length` bytes at `data`. A null `data` or a negative length gives what a caller
// could hand over without having the bytes (no block, or a block with that length): for the
// input checks.
inline SharedBytes Bytes(const void* data, int32_t length) {
  SharedBytes bytes;
  if (data != nullptr) {
    bytes = SharedBytes::Copy(data, length > 0 ? static_cast<size_t>(length) : 0);
  }
  bytes.length = length;
  return bytes;
}
template <size_t N>
SharedBytes Bytes(const uint8_t (&data)[N]) {
  return SharedBytes::Copy(data, N);
}
inline SharedBytes Bytes(const std::string& text) {
  return SharedBytes::Copy(text.data(), text.size());
}

// The hit-score threshold that MakeRequest puts into the requests it makes (a test sets it).
inline uint32_t g_requestThreshold = 1000;

// A request of the code with the identifiers, the (first) image and the eye positions.
inline NodeRequest MakeRequest(uint8_t code, std::string dId = {}, std::string oId = {},
                               SharedBytes image = {}, const EyePositions& eyes = {}) {
  NodeRequest request;
  request.code = code;
  request.dId = std::move(dId);
  request.oId = std::move(oId);
  request.image = std::move(image);
  request.eyes = eyes;
  request.threshold = g_requestThreshold;
  return request;
}

// A Compare of two images.
inline NodeRequest MakeCompare(SharedBytes image1, const EyePositions& eyes1, SharedBytes image2,
                               const EyePositions& eyes2) {
  NodeRequest request = MakeRequest(kCompareRequest, {}, {}, std::move(image1), eyes1);
  request.image2 = std::move(image2);
  request.eyes2 = eyes2;
  return request;
}

// A SearchAgainstList; a null list is no list at all.
inline NodeRequest MakeListSearch(std::string dId, const char* list, SharedBytes image,
                                  const EyePositions& eyes = {}) {
  NodeRequest request =
      MakeRequest(kSearchAgainstListRequest, std::move(dId), {}, std::move(image), eyes);
  if (list != nullptr) request.filterList = Bytes(std::string(list));
  return request;
}

// A failed answer carries its text and none of the outputs of a success.
inline void ExpectFailure(const NodeAnswer& answer, const std::string& text) {
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.text, text);
  EXPECT_EQ(answer.flag, 0);
  EXPECT_EQ(answer.score, 0u);
  EXPECT_EQ(answer.count, 0u);
  EXPECT_EQ(answer.hitCount, 0);
  EXPECT_TRUE(answer.hits.empty());
}

class NodeProtocolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.IsListening());
    g_requestThreshold = 1000;
  }
  void TearDown() override { platform::SetTimeScaleForTests(0); }

  platform::testing::TempEventLog eventLog_;  // events go to a file of the test's own
  testfixtures::FakeNode node_;  // declared before the protocol: it outlives the connection
  NodeProtocol protocol_{node_.Host(), node_.Port()};
};

}  // namespace nodeproto
