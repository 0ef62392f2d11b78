// Allocation failures of the distribution code: every allocation it makes without throwing
// (new (std::nothrow)) can be made to fail once, by size, through the replacement below.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "distribution/distribution_test_support.h"
#include "distribution/node_operation_object.h"
#include "distribution/node_operation_thread.h"
#include "distribution/operation_thread_agent.h"
#include "nodeproto/node_protocol.h"

namespace {

// The size whose next non-throwing allocation fails; 0: none.
std::atomic<size_t> g_failingSize{0};

bool ShouldFail(size_t size) {
  size_t expected = size;
  return size != 0 && g_failingSize.compare_exchange_strong(expected, 0);
}

// Arms a failure of the next non-throwing allocation of `size` bytes for the object's life.
class FailNextAllocation {
 public:
  explicit FailNextAllocation(size_t size) { g_failingSize.store(size); }
  ~FailNextAllocation() { g_failingSize.store(0); }
  bool Happened() const { return g_failingSize.load() == 0; }
};

}  // namespace

// The replacements hand every other request to the ordinary operators, so that allocation and
// release stay paired (also under the sanitizers).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (ShouldFail(size)) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (ShouldFail(size)) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

using distribution_testing::AnswerCount;
using distribution_testing::Entries;
using distribution_testing::ErrorText;
using distribution_testing::FakeNode;
using distribution_testing::FakeReply;
using distribution_testing::NodeListDatabase;
using distribution_testing::ProbeAllNodes;

constexpr int32_t kErrorSize = 256;

TEST(NodeOperationThreadAllocationTest, AMissingProtocolObjectFailsEveryOperationWithAText) {
  FakeNode node;
  std::unique_ptr<NodeOperationThread> thread;
  {
    FailNextAllocation fail(sizeof(nodeproto::NodeProtocol));
    thread.reset(NodeOperationThread::Create(node.Host(), node.Port()));
    EXPECT_TRUE(fail.Happened());
  }
  ASSERT_NE(thread, nullptr);
  EXPECT_FALSE(thread->HasProtocol());
  thread->StartHowMany(node.Host(), node.Port());
  ASSERT_TRUE(thread->IsHowManyDone());
  HowManyOutcome count;
  thread->GetHowManyResults(&count);
  EXPECT_EQ(count.success, 0);
  EXPECT_STREQ(count.errorText, "No Node Protocol Object Available.");
  uint8_t image[4] = {1, 2, 3, 4};
  thread->StartEnroll(node.Host(), node.Port(), "D", "O", image, 4);
  ASSERT_TRUE(thread->IsEnrollDone());
  EnrollOutcome enroll;
  thread->GetEnrollResults(&enroll);
  EXPECT_STREQ(enroll.errorText, "No Node Protocol Object Available.");
  EXPECT_EQ(node.RequestCount(), 0u);
}

TEST(NodeOperationThreadAllocationTest, AnObjectThatCannotBeAllocatedIsNull) {
  FailNextAllocation fail(sizeof(NodeOperationThread));
  std::unique_ptr<NodeOperationThread> thread(NodeOperationThread::Create("127.0.0.1", 1));
  EXPECT_TRUE(fail.Happened());
  EXPECT_EQ(thread, nullptr);
}

// A copy that cannot be allocated: the kind is done at once with the start's text, no worker
// runs, the node hears nothing.
class CopyFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_.reset(NodeOperationThread::Create(node_.Host(), node_.Port()));
    ASSERT_NE(thread_, nullptr);
  }
  void TearDown() override { EXPECT_EQ(node_.RequestCount(), 0u); }

  FakeNode node_;
  std::unique_ptr<NodeOperationThread> thread_;
  std::vector<uint8_t> image_ = std::vector<uint8_t>(77777, 0x42);
};

TEST_F(CopyFailureTest, SearchImage) {
  FailNextAllocation fail(image_.size());
  thread_->StartSearch(node_.Host(), node_.Port(), "D", image_.data(), 77777, EyePositions{});
  ASSERT_TRUE(thread_->IsSearchDone());
  EXPECT_FALSE(thread_->IsWorkerRunning());
  SearchOutcome outcome;
  testing::internal::CaptureStdout();
  thread_->GetSearchResults(&outcome);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.success, 0);
  EXPECT_STREQ(outcome.errorText, "Search failed to allocate buffer for the bitmap.");
}

TEST_F(CopyFailureTest, SearchAgainstListImageAndList) {
  SearchOutcome outcome;
  testing::internal::CaptureStdout();
  {
    FailNextAllocation fail(image_.size());
    thread_->StartSearchAgainstList(node_.Host(), node_.Port(), "D", "O1", image_.data(), 77777,
                                    EyePositions{});
    ASSERT_TRUE(thread_->IsSearchDone());
    thread_->GetSearchResults(&outcome);
    EXPECT_STREQ(outcome.errorText, "Search failed to allocate buffer for the image.");
  }
  std::string list(4999, 'L');
  {
    FailNextAllocation fail(5000);
    thread_->StartSearchAgainstList(node_.Host(), node_.Port(), "D", list.c_str(), image_.data(),
                                    77777, EyePositions{});
    ASSERT_TRUE(thread_->IsSearchDone());
    thread_->GetSearchResults(&outcome);
    EXPECT_STREQ(outcome.errorText, "Search failed to allocate buffer for the object filter list.");
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(CopyFailureTest, EnrollVerifyAndCompareImages) {
  {
    FailNextAllocation fail(image_.size());
    thread_->StartEnroll(node_.Host(), node_.Port(), "D", "O", image_.data(), 77777);
    ASSERT_TRUE(thread_->IsEnrollDone());
    EnrollOutcome outcome;
    thread_->GetEnrollResults(&outcome);
    EXPECT_STREQ(outcome.errorText, "Enroll failed to allocate buffer for the bitmap.");
  }
  {
    FailNextAllocation fail(image_.size());
    thread_->StartVerify(node_.Host(), node_.Port(), "D", "O", image_.data(), 77777);
    ASSERT_TRUE(thread_->IsVerifyDone());
    VerifyOutcome outcome;
    thread_->GetVerifyResults(&outcome);
    EXPECT_STREQ(outcome.errorText, "Verify failed to allocate buffer for the image.");
  }
  {
    FailNextAllocation fail(333);  // the second image
    std::vector<uint8_t> second(333, 1);
    thread_->StartCompare(node_.Host(), node_.Port(), image_.data(), 77777, EyePositions{},
                          second.data(), 333, EyePositions{});
    ASSERT_TRUE(thread_->IsCompareDone());
    CompareOutcome outcome;
    thread_->GetCompareResults(&outcome);
    EXPECT_STREQ(outcome.errorText, "Compare failed to allocate buffer for the image.");
  }
}

// The fan-out's own allocations, over a three-node table.
class FanOutAllocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(database_.error(), "");
    for (FakeNode* node : {&a_, &b_, &c_}) {
      AnswerCount(*node, "1");
      node->SetStanding(143, FakeReply::SearchResult(1, "X,Y,5"));
      node->SetStanding(145, FakeReply::CompareResult(3));
      node->SetStanding(140, FakeReply::Enrolled());
      ASSERT_EQ(database_.AddNode(*node), "");
    }
    ASSERT_TRUE(manager_.LoadNodeTable());
    ProbeAllNodes(manager_);
  }

  bool Search() {
    std::vector<SearchHit> hits(255);
    uint16_t count = 0;
    return object_.Search("D", image_, 4, hits.data(), 255, &count, error_, kErrorSize);
  }
  bool Compare() {
    int32_t score = 0;
    return object_.Compare(image_, 4, EyePositions{}, image_, 4, EyePositions{}, &score, error_,
                           kErrorSize);
  }
  size_t SearchRequests() {
    size_t total = 0;
    for (FakeNode* node : {&a_, &b_, &c_}) total += node->RequestCount() - 1;
    return total;
  }

  FakeNode a_, b_, c_;
  NodeListDatabase database_;
  DistributionManager manager_;
  NodeOperationObject object_{&manager_};
  char error_[kErrorSize];
  uint8_t image_[4] = {'B', 'M', 0, 0};
};

TEST_F(FanOutAllocationTest, ASelectionThatCannotBeAllocatedUsesEachOperationsSpelling) {
  {
    FailNextAllocation fail(3 * sizeof(NodeSelection));
    EXPECT_FALSE(Search());
    EXPECT_STREQ(error_, "Error allocating memory for the reguest.");
  }
  {
    FailNextAllocation fail(3 * sizeof(NodeSelection));
    EXPECT_FALSE(object_.Enroll("D", "O", image_, 4, error_, kErrorSize));
    EXPECT_STREQ(error_, "Error allocating memory for the reuqest.");
  }
  {
    FailNextAllocation fail(3 * sizeof(NodeSelection));
    EXPECT_FALSE(Compare());
    EXPECT_STREQ(error_, "Error allocating memory for the reuqest.");
  }
  EXPECT_EQ(SearchRequests(), 0u);
}

TEST_F(FanOutAllocationTest, AnAgentOrAgentArrayThatCannotBeAllocatedFailsBeforeAnyNodeIsAsked) {
  {
    FailNextAllocation fail(3 * sizeof(OperationThreadAgent*));
    EXPECT_FALSE(Search());
    EXPECT_STREQ(error_, "Error allocating memory for the reguest.");
  }
  {
    FailNextAllocation fail(sizeof(OperationThreadAgent));
    EXPECT_FALSE(Search());
    EXPECT_STREQ(error_, "Error allocating memory for the reguest.");
  }
  {
    FailNextAllocation fail(sizeof(OperationThreadAgent));
    EXPECT_FALSE(Compare());
    EXPECT_STREQ(error_, "Error allocating memory for the reguest.");
  }
  EXPECT_EQ(SearchRequests(), 0u);
  // Nothing is left behind: the next operations run normally.
  EXPECT_TRUE(Search()) << error_;
  EXPECT_TRUE(Compare()) << error_;
}

TEST_F(FanOutAllocationTest, AMergeListThatCannotBeAllocatedFailsTheSearch) {
  FailNextAllocation fail(3 * 255 * sizeof(SearchHit));
  EXPECT_FALSE(Search());
  EXPECT_STREQ(error_, "Error allocating memory for the reguest.");
  EXPECT_EQ(SearchRequests(), 0u);
}

TEST(NodeTableAllocationTest, AnOperationThreadThatCannotBeCreatedFailsTheWholeLoad) {
  NodeListDatabase database;
  ASSERT_EQ(database.error(), "");
  ASSERT_EQ(database.AddNode("10.0.0.1", 1), "");
  ASSERT_EQ(database.AddNode("10.0.0.2", 2), "");
  DistributionManager manager;
  {
    FailNextAllocation fail(sizeof(NodeOperationThread));
    EXPECT_FALSE(manager.LoadNodeTable());
  }
  EXPECT_EQ(ErrorText(manager), "Failed to create Node Operation Thread Object.");
  EXPECT_EQ(manager.GetNodeCount(), 0);
  EXPECT_EQ(manager.FindOperationThread("10.0.0.1", 1), nullptr);
  EXPECT_TRUE(Entries(manager).empty());
  ASSERT_TRUE(manager.LoadNodeTable()) << ErrorText(manager);
  EXPECT_EQ(manager.GetNodeCount(), 2);
}

}  // namespace
