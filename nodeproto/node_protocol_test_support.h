// The fixture of the NodeProtocol tests: a fake Node Service on loopback and a NodeProtocol
// pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "nodeproto/node_protocol.h"
#include "platform/clock.h"
#include "service/process_flags.h"
#include "tests/fake_node.h"

namespace nodeproto {

inline constexpr uint8_t kImage[] = {0xFF, 0xD8, 0xFF, 0xE0};
inline constexpr int16_t kErrorSize = 256;

class NodeProtocolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.IsListening());
    service::g_hitScoreThreshold = 1000;
  }
  void TearDown() override { platform::SetTimeScaleForTests(0); }

  testfixtures::FakeNode node_;  // declared first: it outlives the connection to it
  NodeProtocol protocol_{node_.Host(), node_.Port()};
  char error_[kErrorSize] = {};
};

}  // namespace nodeproto
