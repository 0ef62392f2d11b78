// Test support for the distribution tests: a store of the test's own (store::testing::FakeStore)
// whose node list the test writes and whose records it reads back, fake nodes on loopback that
// answer the health check's count, a manager loaded from that list, and the pieces of a
// NodeRequest.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "distribution/distribution_manager.h"
#include "distribution/health_check.h"
#include "distribution/node_worker.h"
#include "nodeproto/node_request.h"
#include "platform/clock.h"
#include "store/store_test_support.h"
#include "tests/fake_node.h"

namespace distribution_testing {

using distribution::DistributionManager;
using distribution::HealthCheck;
using distribution::kMaxNodes;
using distribution::NodeEntry;
using distribution::NodeWorker;
using store::testing::Rows;
using testfixtures::FakeNode;
using testfixtures::FakeReply;

// The store of a test: the node list lists fake nodes (or any host and port).
class TestStore : public store::testing::FakeStore {
 public:
  using FakeStore::AddNode;
  void AddNode(const FakeNode& node) { AddNode(node.Host(), node.Port()); }
};

// A fake node that answers every count request with the given text, as a node holding that many
// records does.
inline void AnswerCount(FakeNode& node, const std::string& count) {
  node.SetStanding(144, FakeReply::HowManyResult(count));
}

// The listener's start-up pass: one health check per node of the loaded table.
inline void ProbeAllNodes(DistributionManager& manager) {
  for (int32_t i = 0; i < manager.GetNodeCount(); ++i) HealthCheck(&manager);
}

// Marks every node of the loaded table online with the given record count, as answering probes
// would, without asking the nodes: no node's worker thread has been started yet.
inline void MarkOnlineWithoutProbes(DistributionManager& manager, uint32_t recordCount = 1) {
  for (int32_t i = 0; i < manager.GetNodeCount(); ++i) {
    ASSERT_TRUE(manager.RecordNodeAnswer(i, recordCount));
  }
}

// The manager's last error text.
inline std::string ErrorText(const DistributionManager& manager) {
  return manager.LastError().c_str();
}

// The loaded entries as GetNodesStatus gives them.
inline std::vector<NodeEntry> Entries(DistributionManager& manager) {
  std::vector<NodeEntry> entries(kMaxNodes);
  int32_t count = manager.GetNodesStatus(entries.data(), kMaxNodes);
  entries.resize(count < 0 ? 0 : static_cast<size_t>(count));
  return entries;
}

// Bytes of a request (an image, a second image, a filter list), held in a block of their own.
inline nodeproto::SharedBytes Bytes(const std::vector<uint8_t>& bytes) {
  return nodeproto::SharedBytes::Copy(bytes.data(), bytes.size());
}
inline nodeproto::SharedBytes Bytes(const std::string& text) {
  return nodeproto::SharedBytes::Copy(text.data(), text.size());
}

// A node request of the given code and identifiers, without images.
inline nodeproto::NodeRequest Request(uint8_t code, const std::string& dId = "",
                                      const std::string& oId = "") {
  nodeproto::NodeRequest request;
  request.code = code;
  request.dId = dId;
  request.oId = oId;
  return request;
}

// Replaces the way the node workers' threads are started for the life of the object.
class ScopedThreadStarter {
 public:
  explicit ScopedThreadStarter(NodeWorker::ThreadStarter starter) {
    NodeWorker::SetThreadStarterForTests(starter);
  }
  ~ScopedThreadStarter() { NodeWorker::SetThreadStarterForTests(nullptr); }
  ScopedThreadStarter(const ScopedThreadStarter&) = delete;
  ScopedThreadStarter& operator=(const ScopedThreadStarter&) = delete;
};

// Restores the normal time scale when a test that compressed time ends.
class ScopedTimeScale {
 public:
  explicit ScopedTimeScale(uint32_t scale) { platform::SetTimeScaleForTests(scale); }
  ~ScopedTimeScale() { platform::SetTimeScaleForTests(0); }
  ScopedTimeScale(const ScopedTimeScale&) = delete;
  ScopedTimeScale& operator=(const ScopedTimeScale&) = delete;
};

}  // namespace distribution_testing
