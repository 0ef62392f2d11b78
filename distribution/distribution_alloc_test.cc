// Allocation failures of the distribution code. Its containers and shared blocks throw
// std::bad_alloc; the fan-out catches it at its boundary (a selection that cannot be had answers
// the rule's selectionAllocationText, anything later kAllocationFailureText), the worker at the
// start of its thread and around the node operation, the health probe around its one node, and
// the load of the table around each node's worker.
//
// The replacement of the global operator new below throws std::bad_alloc once for an armed size,
// on the thread that armed it only (the fake nodes and the other workers allocate on their own
// threads as they please). A worker thread is armed through the workers' thread starter. Every
// other request goes to malloc; the matching deletes go to free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "distribution/distribution_test_support.h"
#include "distribution/fan_out.h"
#include "distribution/node_worker.h"
#include "distribution/operation_rules.h"
#include "platform/test_support.h"
#include "platform/thread.h"

namespace {

// The armed size of this thread (0: none), how many allocations of that size pass before one
// fails, and how many failures were injected in the whole process.
thread_local size_t t_failingSize = 0;
thread_local int t_passing = 0;
std::atomic<int> g_injected{0};

bool ShouldFail(size_t size) {
  if (t_failingSize == 0 || size != t_failingSize) return false;
  if (t_passing > 0) {
    --t_passing;
    return false;
  }
  t_failingSize = 0;
  g_injected.fetch_add(1);
  return true;
}

void* Allocate(size_t size) {
  if (ShouldFail(size)) throw std::bad_alloc();
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = std::malloc(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* AllocateOrNull(size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}

namespace distribution {

namespace {

using distribution_testing::AnswerCount;
using distribution_testing::Bytes;
using distribution_testing::Entries;
using distribution_testing::ErrorText;
using distribution_testing::FakeNode;
using distribution_testing::FakeReply;
using distribution_testing::MarkOnlineWithoutProbes;
using distribution_testing::ProbeAllNodes;
using distribution_testing::Request;
using distribution_testing::ScopedThreadStarter;
using distribution_testing::TestStore;
using nodeproto::NodeRequest;

// Arms a failure of the next allocation of `size` bytes on this thread, after `passing` of that
// size went through, for the object's life.
class FailNextAllocation {
 public:
  explicit FailNextAllocation(size_t size, int passing = 0) : before_(g_injected.load()) {
    t_passing = passing;
    t_failingSize = size;
  }
  ~FailNextAllocation() {
    t_failingSize = 0;
    t_passing = 0;
  }
  FailNextAllocation(const FailNextAllocation&) = delete;
  FailNextAllocation& operator=(const FailNextAllocation&) = delete;
  bool Happened() const { return g_injected.load() > before_; }

 private:
  int before_;
};

// The block of std::make_shared<T> in libstdc++: the counts' block (its vtable pointer and the
// two counts) followed by the object.
template <typename T>
constexpr size_t MakeSharedSize() {
  return 2 * sizeof(void*) + sizeof(T);
}

// What std::thread allocates for a thread running a std::function: its state, a vtable pointer
// and the function.
constexpr size_t kThreadStateSize = sizeof(void*) + sizeof(std::function<void()>);

// One node's part of a fan-out (fan_out.cc, NodeCall): its claim and its operation.
constexpr size_t kNodeCallSize = sizeof(NodeWorker::Claim) + sizeof(std::shared_ptr<NodeOperation>);

const std::vector<uint8_t> kImage = {'B', 'M', 0, 0};

NodeRequest WithImage(uint8_t code, const std::string& dId = "D", const std::string& oId = "O") {
  NodeRequest request = Request(code, dId, oId);
  request.image = Bytes(kImage);
  return request;
}

// The fan-out's own allocations, over a three-node table.
class FanOutAllocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (FakeNode* node : {&a_, &b_, &c_}) {
      AnswerCount(*node, "1");
      std::string hits;
      for (int i = 0; i < 7; ++i) hits += "X" + std::to_string(i) + ",Y," + std::to_string(i) + ",";
      node->SetStanding(143, FakeReply::SearchResult(7, hits));
      node->SetStanding(152, FakeReply::SearchResult(0, ""));
      node->SetStanding(145, FakeReply::CompareResult(3));
      node->SetStanding(140, FakeReply::Enrolled());
      node->SetStanding(141, FakeReply::Verified(1, 9));
      node->SetStanding(142, FakeReply::Deleted());
      store_.AddNode(*node);
    }
    store_.AddRecord("D", "O");
    ASSERT_TRUE(manager_.LoadNodeTable());
    ProbeAllNodes(manager_);
  }

  // Runs the operation with its trace lines captured. A failingSize arms a failure of an
  // allocation of that size on the requesting thread, after `passing` of them, for the operation
  // alone (not for the capture); injected_ tells whether it came.
  OperationResult Run(const NodeRequest& request, const OperationRule& rule, size_t failingSize = 0,
                      int passing = 0) {
    return RunOn(manager_, request, rule, failingSize, passing);
  }
  OperationResult RunOn(DistributionManager& manager, const NodeRequest& request,
                        const OperationRule& rule, size_t failingSize = 0, int passing = 0) {
    testing::internal::CaptureStdout();
    OperationResult result;
    {
      std::optional<FailNextAllocation> fail;
      if (failingSize != 0) fail.emplace(failingSize, passing);
      result = RunOperation(&manager, request, rule);
      injected_ = fail.has_value() && fail->Happened();
    }
    testing::internal::GetCapturedStdout();
    return result;
  }
  // The requests the nodes had besides their start-up probes.
  size_t NodeRequests() {
    size_t total = 0;
    for (FakeNode* node : {&a_, &b_, &c_}) total += node->RequestCount() - 1;
    return total;
  }
  // True when another thread has a claim on every node within a few seconds: nothing of a failed
  // operation still holds a node.
  bool EveryNodeIsFree() { return EveryNodeIsFree(manager_); }
  bool EveryNodeIsFree(const DistributionManager& manager) {
    bool free = true;
    std::thread other([&] {
      for (FakeNode* node : {&a_, &b_, &c_}) {
        NodeWorker* worker = manager.FindWorker(node->Host(), node->Port());
        free = free && worker != nullptr && worker->TakeClaim(5000);
      }
    });
    other.join();
    return free;
  }

  platform::testing::TempEventLog eventLog_;
  FakeNode a_, b_, c_;
  TestStore store_;
  DistributionManager manager_{store_};
  bool injected_ = false;
};

struct Kind {
  const char* name;
  NodeRequest request;
  const OperationRule& rule;
};

std::vector<Kind> EveryKind() {
  NodeRequest compare = WithImage(nodeproto::kCompareRequest, "", "");
  compare.image2 = Bytes(kImage);
  NodeRequest list = WithImage(nodeproto::kSearchAgainstListRequest, "D", "");
  list.filterList = Bytes(std::string("O1,O2"));
  return {
      {"Enroll", WithImage(nodeproto::kEnrollRequest), kEnrollRule},
      {"EnrollWithEyes", WithImage(nodeproto::kEnrollRequest), kEnrollWithEyesRule},
      {"Compare", compare, kCompareRule},
      {"Verify", WithImage(nodeproto::kVerifyRequest), kVerifyRule},
      {"Delete", Request(nodeproto::kDeleteRequest, "D", "O"), kDeleteRule},
      {"Search", WithImage(nodeproto::kSearchRequest, "D", ""), kSearchRule},
      {"SearchAgainstList", list, kListSearchRule},
      {"HowMany", Request(nodeproto::kHowManyRequest), kCountRule},
  };
}

TEST_F(FanOutAllocationTest, ASelectionThatCannotBeAllocatedUsesEachRulesSpelling) {
  for (const Kind& kind : EveryKind()) {
    const bool firstSuccess = kind.rule.policy == FanOutPolicy::kFirstSuccess;
    const std::string expected = firstSuccess ? "Error allocating memory for the reuqest."
                                              : "Error allocating memory for the reguest.";
    EXPECT_EQ(kind.rule.selectionAllocationText, expected) << kind.name;
    OperationResult result = Run(kind.request, kind.rule, 3 * sizeof(NodeSelection));
    EXPECT_TRUE(injected_) << kind.name;
    EXPECT_FALSE(result.success) << kind.name;
    EXPECT_EQ(result.error, expected) << kind.name;
  }
  EXPECT_EQ(NodeRequests(), 0u);
  for (const NodeEntry& entry : Entries(manager_))
    EXPECT_EQ(+entry.recordCount, 1);  // none counted
}

// Everything after the selection is spelled "reguest", for every rule.
TEST_F(FanOutAllocationTest, TheNodeCallsThatCannotBeAllocatedFailBeforeAnyNodeIsAsked) {
  for (const Kind& kind : EveryKind()) {
    // A delete asks the store first, whose lookup makes blocks of its own; its node calls are
    // made by the same code as every other rule's.
    if (kind.rule.asksDatabaseFirst) continue;
    OperationResult result = Run(kind.request, kind.rule, 3 * kNodeCallSize);
    EXPECT_TRUE(injected_) << kind.name;
    EXPECT_FALSE(result.success) << kind.name;
    EXPECT_EQ(result.error, "Error allocating memory for the reguest.") << kind.name;
  }
  EXPECT_EQ(NodeRequests(), 0u);
  for (const NodeEntry& entry : Entries(manager_)) EXPECT_EQ(+entry.recordCount, 1);
  // Nothing is left behind: the next operations run normally.
  EXPECT_TRUE(Run(WithImage(nodeproto::kSearchRequest, "D", ""), kSearchRule).success);
  EXPECT_TRUE(Run(Request(nodeproto::kHowManyRequest), kCountRule).success);
}

// The answers are collected once every node is done: a list that cannot be had fails the
// operation, and no node stays claimed.
TEST_F(FanOutAllocationTest, AnAnswerListThatCannotBeAllocatedFailsAndLeavesTheNodesFree) {
  OperationResult failed = Run(Request(nodeproto::kHowManyRequest), kCountRule, sizeof(NodeAnswer));
  EXPECT_TRUE(injected_);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error, "Error allocating memory for the reguest.");
  EXPECT_EQ(NodeRequests(), 3u);
  EXPECT_TRUE(EveryNodeIsFree());
  OperationResult result = Run(Request(nodeproto::kHowManyRequest), kCountRule);
  EXPECT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.count, 3u);
}

TEST_F(FanOutAllocationTest, AMergeListThatCannotBeAllocatedFailsTheSearch) {
  const NodeRequest search = WithImage(nodeproto::kSearchRequest, "D", "");
  // The first node's answer, read on the requesting thread, has its 7 hits; the merge's first
  // block takes them over.
  OperationResult failed = Run(search, kSearchRule, 7 * sizeof(SearchHit), 1);
  EXPECT_TRUE(injected_);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error, "Error allocating memory for the reguest.");
  EXPECT_TRUE(failed.hits.empty());
  EXPECT_TRUE(EveryNodeIsFree());
  OperationResult result = Run(search, kSearchRule);
  EXPECT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.hits.size(), 21u);
}

// A worker thread that cannot be had for lack of memory: the node's part is done at once with the
// thread text, like a thread the system refused. The fixture's probes started every node's
// thread, so this table of the same nodes is marked online without them. The first node of a
// count is asked on the requesting thread and needs none.
TEST_F(FanOutAllocationTest, AWorkerThreadThatCannotBeAllocatedFailsItsNodesPart) {
  DistributionManager unprobed(store_);
  ASSERT_TRUE(unprobed.LoadNodeTable()) << ErrorText(unprobed);
  MarkOnlineWithoutProbes(unprobed);
  const NodeRequest count = Request(nodeproto::kHowManyRequest);
  OperationResult result = RunOn(unprobed, count, kCountRule, kThreadStateSize);
  EXPECT_TRUE(injected_);
  EXPECT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.count, 2u);       // the first and the third node
  EXPECT_EQ(b_.RequestCount(), 1u);  // its start-up probe alone
  // The second node's thread is still to be started; the third's runs and needs none.
  result = RunOn(unprobed, count, kCountRule, kThreadStateSize);
  EXPECT_TRUE(injected_);
  EXPECT_EQ(result.count, 2u);
  EXPECT_EQ(b_.RequestCount(), 1u);
  EXPECT_TRUE(EveryNodeIsFree(unprobed));
  // The next operation starts the second node's thread after all.
  result = RunOn(unprobed, count, kCountRule);
  EXPECT_EQ(result.count, 3u);
  EXPECT_EQ(b_.RequestCount(), 2u);
}

// The health check's probe of one node: an allocation that fails marks the node down (as a
// failed probe always did) instead of leaving the check, and the thread, by an exception.
TEST_F(FanOutAllocationTest, AProbeThatCannotAllocateMarksTheNodeDown) {
  {
    FailNextAllocation fail(MakeSharedSize<NodeOperation>());
    EXPECT_NO_THROW(HealthCheck(&manager_));
    EXPECT_TRUE(fail.Happened());
  }
  EXPECT_EQ(+Entries(manager_)[0].online, 0);
  EXPECT_EQ(manager_.HealthCursor(), 1);  // on to the next node
  EXPECT_NE(eventLog_.Read().find("Node 127.0.0.1 is DOWN."), std::string::npos)
      << eventLog_.Read();
  EXPECT_EQ(a_.RequestCount(), 1u);
  // The next pass finds the node again.
  HealthCheck(&manager_);
  HealthCheck(&manager_);
  HealthCheck(&manager_);
  EXPECT_EQ(+Entries(manager_)[0].online, 1);
}

// A worker thread whose node operation cannot allocate: the worker's own failure text, the
// connection closed (what is left of the answer on it is unread), and the next operation on a
// new connection.
std::atomic<size_t> g_workerFailingSize{0};

bool StartArmedWorker(std::function<void()> body) {
  const size_t size = g_workerFailingSize.exchange(0);
  return platform::StartDetachedThread([size, body = std::move(body)] {
    t_failingSize = size;
    body();
    t_failingSize = 0;
  });
}

TEST(NodeWorkerAllocationTest, AnOperationThatCannotAllocateFailsWithTheWorkersText) {
  FakeNode node;
  const std::string text(5000, 'e');
  node.Push(144, FakeReply::Error(text));
  node.Push(144, FakeReply::HowManyResult("9"));
  NodeWorker worker(node.Host(), node.Port());
  auto signal = std::make_shared<CompletionSignal>();
  auto wait = [&](NodeOperation& operation) {
    for (int i = 0; i < 1000 && !operation.IsDone(); ++i) signal->Wait(10);
    return operation.IsDone();
  };
  const int before = g_injected.load();
  {
    ScopedThreadStarter armed(StartArmedWorker);
    g_workerFailingSize.store(nodeproto::kResponseBodyOffset + text.size() + 1);  // the response
    std::shared_ptr<NodeOperation> count =
        worker.Start(Request(nodeproto::kHowManyRequest), signal);
    ASSERT_TRUE(wait(*count));
    NodeAnswer answer = count->TakeAnswer();
    EXPECT_EQ(g_injected.load(), before + 1);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.text, "Unable to allocate memory to send request to server.");
  }
  EXPECT_TRUE(node.WaitForClosedConnections(1, 5000));
  std::shared_ptr<NodeOperation> count = worker.Start(Request(nodeproto::kHowManyRequest), signal);
  ASSERT_TRUE(wait(*count));
  EXPECT_EQ(count->TakeAnswer().count, 9u);
  EXPECT_EQ(node.AcceptedConnections(), 2);
}

TEST(NodeTableAllocationTest, AWorkerThatCannotBeCreatedFailsTheWholeLoad) {
  TestStore store;
  store.AddNode("10.0.0.1", 1);
  store.AddNode("10.0.0.2", 2);
  DistributionManager manager(store);
  for (int row = 0; row < 2; ++row) {
    {
      FailNextAllocation fail(sizeof(NodeWorker), row);
      EXPECT_FALSE(manager.LoadNodeTable()) << row;
      EXPECT_TRUE(fail.Happened()) << row;
    }
    EXPECT_EQ(ErrorText(manager), "Failed to create Node Operation Thread Object.");
    EXPECT_EQ(manager.GetNodeCount(), 0);
    EXPECT_EQ(manager.FindWorker("10.0.0.1", 1), nullptr);
    EXPECT_TRUE(Entries(manager).empty());
  }
  ASSERT_TRUE(manager.LoadNodeTable()) << ErrorText(manager);
  EXPECT_EQ(manager.GetNodeCount(), 2);
  EXPECT_NE(manager.FindWorker("10.0.0.2", 2), nullptr);
}

}  // namespace

}  // namespace distribution
