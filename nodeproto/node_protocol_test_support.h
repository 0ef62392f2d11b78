// The fixture of the NodeProtocol tests: a fake Node Service on loopback, a NodeProtocol pointed
// at it, and an event-log file of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "nodeproto/node_protocol.h"
#include "platform/clock.h"
#include "platform/test_support.h"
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

  platform::testing::TempEventLog eventLog_;  // events go to a file of the test's own
  testfixtures::FakeNode node_;  // declared before the protocol: it outlives the connection
  NodeProtocol protocol_{node_.Host(), node_.Port()};
  char error_[kErrorSize] = {};
};

}  // namespace nodeproto
