// The start-up owner in this process: the first health checks of a listener life wait their turn
// at the processor mutex, so that the probes of a restarted listener never run beside a request
// that an earlier listener's connection is still serving.
#include "service/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "distribution/distribution_manager.h"
#include "distribution/distribution_test_support.h"
#include "platform/test_support.h"

namespace service {
namespace {

using distribution_testing::AnswerCount;
using distribution_testing::Entries;
using distribution_testing::FakeNode;
using distribution_testing::NodeListDatabase;

TEST(BrokerTest, TheFirstHealthChecksWaitForTheProcessorMutex) {
  platform::testing::TempEventLog events;
  NodeListDatabase database;
  ASSERT_EQ(database.error(), "");
  FakeNode node;
  AnswerCount(node, "5");
  ASSERT_EQ(database.AddNode(node), "");
  Broker broker;
  ASSERT_NE(broker.manager(), nullptr);
  ASSERT_TRUE(broker.manager()->LoadNodeTable());

  std::atomic<bool> probed{false};
  std::thread probes;
  {
    // A request of an earlier listener is being served.
    ProcessorMutex::Hold request(broker.manager()->processorMutex());
    ASSERT_TRUE(request);
    probes = std::thread([&] {
      broker.ProbeEveryNode();
      probed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(node.RequestCount(), 0u) << "a probe ran beside the request";
    EXPECT_FALSE(probed.load());
  }
  probes.join();
  EXPECT_EQ(node.RequestCount(), 1u);
  ASSERT_EQ(Entries(*broker.manager()).size(), 1u);
  EXPECT_EQ(+Entries(*broker.manager())[0].online, 1);
  EXPECT_EQ(+Entries(*broker.manager())[0].recordCount, 5);
}

}  // namespace
}  // namespace service
