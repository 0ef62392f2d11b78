// Node operation threads and agents against fake nodes on loopback: the starts, the done flags,
// the outcome records, the failures of a start, and one operation at a time per node.
#include "distribution/node_operation_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "distribution/distribution_manager.h"
#include "distribution/distribution_test_support.h"
#include "distribution/operation_thread_agent.h"
#include "platform/clock.h"

namespace {

using distribution_testing::FakeNode;
using distribution_testing::FakeReply;
using distribution_testing::ScopedTimeScale;

// Ten bytes, passed with length 10 throughout, so every request that carries it is its kind's
// fixed part plus 10 bytes, as the size checks below count.
const std::vector<uint8_t> kImage = {'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8};

// Each test gets a fresh fake node on loopback and one NodeOperationThread built for that node's
// host and port.
class NodeOperationThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.IsListening());
    // Create can return null, and a missing protocol object would turn every operation into
    // kNoProtocolText, so SetUp checks both before any test runs.
    thread_.reset(NodeOperationThread::Create(node_.Host(), node_.Port()));
    ASSERT_NE(thread_, nullptr);
    ASSERT_TRUE(thread_->HasProtocol());
  }
  // The thread starter is static and outlives the fixture, so a test that installs a refusing
  // starter must not leave it in place for later tests.
  void TearDown() override { NodeOperationThread::SetThreadStarterForTests(nullptr); }

  // Polls a done query as the fan-out does, at most about 10 seconds.
  template <typename IsDone>
  static bool WaitDone(IsDone isDone) {
    // 1000 polls of 10 ms give about 10 seconds; false means the flag never came, and callers
    // assert on it.
    for (int i = 0; i < 1000; ++i) {
      if (isDone()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool SearchDone() {
    return WaitDone([this] { return thread_->IsSearchDone(); });
  }

  // Declared before thread_, so it is destroyed after it; the object and any worker it joins end
  // while the fake node still exists.
  FakeNode node_;
  std::unique_ptr<NodeOperationThread> thread_;
};

// All six done flags start false, no worker runs before the first start, and Host returns the host
// the object was created with.
TEST_F(NodeOperationThreadTest, NoKindIsDoneBeforeItWasStarted) {
  EXPECT_FALSE(thread_->IsEnrollDone());
  EXPECT_FALSE(thread_->IsVerifyDone());
  EXPECT_FALSE(thread_->IsDeleteDone());
  EXPECT_FALSE(thread_->IsSearchDone());
  EXPECT_FALSE(thread_->IsHowManyDone());
  EXPECT_FALSE(thread_->IsCompareDone());
  EXPECT_FALSE(thread_->IsWorkerRunning());
  EXPECT_STREQ(thread_->Host(), "127.0.0.1");
}

TEST_F(NodeOperationThreadTest, ASearchKeepsTheAnswersHitCountAndZeroRecordsForMissingHits) {
  // The answer claims 3 hits but lists only two triples of D_ID, O_ID and score; the third hit
  // record must stay zeroed, since a start zeroes the result.
  node_.Push(143, FakeReply::SearchResult(3, "A1,B1,87,A2,B2,-75,"));
  // GetSearchResults prints a trace on stdout, which the test compares exactly.
  testing::internal::CaptureStdout();
  thread_->StartSearch(node_.Host(), node_.Port(), "D1", kImage.data(), 10, EyePositions{});
  ASSERT_TRUE(SearchDone());
  EXPECT_FALSE(thread_->IsHowManyDone());
  SearchOutcome outcome;
  thread_->GetSearchResults(&outcome);
  std::string trace = testing::internal::GetCapturedStdout();
  ASSERT_EQ(outcome.success, 1);
  EXPECT_EQ(outcome.hitCount, 3);
  EXPECT_EQ(outcome.hits[0].score, 87);
  EXPECT_STREQ(outcome.hits[0].D_ID, "A1");
  EXPECT_STREQ(outcome.hits[0].O_ID, "B1");
  EXPECT_EQ(outcome.hits[1].score, -75);
  EXPECT_STREQ(outcome.hits[1].D_ID, "A2");
  EXPECT_EQ(outcome.hits[2].score, 0);
  EXPECT_STREQ(outcome.hits[2].D_ID, "");
  EXPECT_STREQ(outcome.hits[2].O_ID, "");
  EXPECT_STREQ(outcome.errorText, "");
  // On success the trace has three lines: start, the hit count, and end.
  EXPECT_EQ(trace,
            "\nNodeOperationThread::GetSearchResults() start."
            "\nNodeOperationThread::GetSearchResults() >hitCount = 3"
            "\nNodeOperationThread::GetSearchResults() end.");
  ASSERT_EQ(node_.RequestCount(), 1u);
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  // 142 fixed bytes plus the 10 image bytes; byte 0 is the operation code 143 and the D_ID text
  // starts at byte 1.
  ASSERT_EQ(message.size(), 142u + 10u);
  EXPECT_EQ(message[0], 143);
  EXPECT_STREQ(reinterpret_cast<const char*>(&message[1]), "D1");
}

TEST_F(NodeOperationThreadTest, ASearchWithoutHitsSucceedsAndTracesTheCountZero) {
  // Code 150 is the request of the first search variant; a zero-hit answer is still a success.
  node_.Push(150, FakeReply::SearchResult(0, ""));
  testing::internal::CaptureStdout();
  thread_->StartSearchVariantA(node_.Host(), node_.Port(), "D1", kImage.data(), 10);
  ASSERT_TRUE(SearchDone());
  SearchOutcome outcome;
  thread_->GetSearchResults(&outcome);
  std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.success, 1);
  EXPECT_EQ(outcome.hitCount, 0);
  EXPECT_NE(trace.find(">hitCount = 0"), std::string::npos);
}

TEST_F(NodeOperationThreadTest, AFailedSearchCarriesTheNodesTextAndNoHits) {
  // Code 151 is the second variant; the node's error text becomes errorText and hitCount stays 0.
  node_.Push(151, FakeReply::Error("gallery offline"));
  testing::internal::CaptureStdout();
  thread_->StartSearchVariantB(node_.Host(), node_.Port(), "D1", "O1", kImage.data(), 10,
                               EyePositions{});
  ASSERT_TRUE(SearchDone());
  SearchOutcome outcome;
  thread_->GetSearchResults(&outcome);
  std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.success, 0);
  EXPECT_EQ(outcome.hitCount, 0);
  EXPECT_STREQ(outcome.errorText, "gallery offline");
  // A failed search traces only its start line, with no count line and no end line.
  EXPECT_EQ(trace, "\nNodeOperationThread::GetSearchResults() start.");
}

TEST_F(NodeOperationThreadTest, AVerifyKeepsAMatchFlagAndTheLow16BitsOfTheScore) {
  // Match flag 2 is reported as 1, and only the low 16 bits of the score survive: 70000 − 65536 =
  // 4464.
  node_.Push(141, FakeReply::Verified(2, 70000));
  thread_->StartVerify(node_.Host(), node_.Port(), "D1", "O1", kImage.data(), 10);
  ASSERT_TRUE(WaitDone([this] { return thread_->IsVerifyDone(); }));
  VerifyOutcome outcome;
  thread_->GetVerifyResults(&outcome);
  EXPECT_EQ(outcome.success, 1);
  EXPECT_EQ(outcome.match, 1);
  EXPECT_EQ(outcome.score, 4464);

  // The low 16 bits of 0xFFFFFFB3 are 0xFFB3, which read as int16 is 65459 − 65536 = −77.
  node_.Push(141, FakeReply::Verified(0, 0xFFFFFFB3u));
  EyePositions eyes{1, 2, 3, 4};
  thread_->StartVerify(node_.Host(), node_.Port(), "D1", "O1", kImage.data(), 10, eyes);
  ASSERT_TRUE(WaitDone([this] { return thread_->IsVerifyDone(); }));
  thread_->GetVerifyResults(&outcome);
  EXPECT_EQ(outcome.match, 0);
  EXPECT_EQ(static_cast<int16_t>(outcome.score), -77);
  // This is the second request, the one sent with eye positions; its first eye value starts at
  // byte 106.
  std::vector<uint8_t> message = node_.Requests()[1].Message();
  uint32_t firstEye = 0;
  // memcpy reads the four bytes in host order, so the value 1 comes back as 1 only when the
  // request stores it the same way.
  memcpy(&firstEye, &message[106], 4);
  EXPECT_EQ(firstEye, 1u);
}

TEST_F(NodeOperationThreadTest, AHowManyConvertsTheCountTextAndANonNumberGivesZero) {
  // Code 144 is the count; its answer carries the count as text, which is converted to a number.
  node_.Push(144, FakeReply::HowManyResult("12345"));
  thread_->StartHowMany(node_.Host(), node_.Port());
  ASSERT_TRUE(WaitDone([this] { return thread_->IsHowManyDone(); }));
  HowManyOutcome outcome;
  thread_->GetHowManyResults(&outcome);
  EXPECT_EQ(outcome.success, 1);
  EXPECT_EQ(outcome.recordCount, 12345u);

  // A count text that is not a number still gives success 1, with recordCount 0.
  node_.Push(144, FakeReply::HowManyResult("lots"));
  thread_->StartHowMany(node_.Host(), node_.Port());
  ASSERT_TRUE(WaitDone([this] { return thread_->IsHowManyDone(); }));
  thread_->GetHowManyResults(&outcome);
  EXPECT_EQ(outcome.success, 1);
  EXPECT_EQ(outcome.recordCount, 0u);
}

TEST_F(NodeOperationThreadTest, AnEnrollKeepsTheFlagOfTheFlaggedAnswer) {
  // A reply is queued before each start, and the one object serves both rounds in turn.
  for (bool flagged : {true, false}) {
    node_.Push(140, FakeReply::Enrolled(flagged));
    thread_->StartEnroll(node_.Host(), node_.Port(), "D1", "O1", kImage.data(), 10);
    ASSERT_TRUE(WaitDone([this] { return thread_->IsEnrollDone(); }));
    EnrollOutcome outcome;
    thread_->GetEnrollResults(&outcome);
    EXPECT_EQ(outcome.success, 1);
    EXPECT_EQ(outcome.enrollFlag, flagged ? 1 : 0);
  }
}

TEST_F(NodeOperationThreadTest, ADeleteSucceedsOrCarriesTheNodesText) {
  // Both replies are queued for code 142 before the first start; the first delete gets the success
  // and the second gets the error.
  node_.Push(142, FakeReply::Deleted());
  node_.Push(142, FakeReply::Error("no such record"));
  DeleteOutcome outcome;
  thread_->StartDelete(node_.Host(), node_.Port(), "D1", "O1");
  ASSERT_TRUE(WaitDone([this] { return thread_->IsDeleteDone(); }));
  thread_->GetDeleteResults(&outcome);
  EXPECT_EQ(outcome.success, 1);
  thread_->StartDelete(node_.Host(), node_.Port(), "D1", "O1");
  ASSERT_TRUE(WaitDone([this] { return thread_->IsDeleteDone(); }));
  thread_->GetDeleteResults(&outcome);
  EXPECT_EQ(outcome.success, 0);
  EXPECT_STREQ(outcome.errorText, "no such record");
  // A delete carries no image, so its request is only the 138-byte fixed part.
  EXPECT_EQ(node_.Requests()[0].Message().size(), 138u);
}

TEST_F(NodeOperationThreadTest, ACompareAfterASearchAgainstListSendsOnlyItsOwnTwoImages) {
  // Code 152 is the list search and 145 the compare; the compare score's low 16 bits, 0xFFFB, read
  // as int16 give −5.
  node_.Push(152, FakeReply::SearchResult(0, ""));
  node_.Push(145, FakeReply::CompareResult(0xFFFFFFFBu));
  // The 5000-byte image of the list search must not reach the compare that follows, which checks
  // that each start copies only its own inputs.
  std::vector<uint8_t> big(5000, 0x11);
  testing::internal::CaptureStdout();
  thread_->StartSearchAgainstList(node_.Host(), node_.Port(), "D1", "O1,O2,O3", big.data(), 5000,
                                  EyePositions{});
  ASSERT_TRUE(SearchDone());
  std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_NE(trace.find("Operation Thread Search Against O_ID List\n"), std::string::npos);
  // 147 fixed bytes, the 5000-byte image, and 8 bytes, the length of "O1,O2,O3".
  EXPECT_EQ(node_.Requests()[0].Message().size(), 147u + 5000u + 8u);

  std::vector<uint8_t> second = {9, 8, 7};
  thread_->StartCompare(node_.Host(), node_.Port(), kImage.data(), 10, EyePositions{5, 6, 7, 8},
                        second.data(), 3, EyePositions{1, 1, 1, 1});
  ASSERT_TRUE(WaitDone([this] { return thread_->IsCompareDone(); }));
  CompareOutcome outcome;
  thread_->GetCompareResults(&outcome);
  EXPECT_EQ(outcome.success, 1);
  EXPECT_EQ(static_cast<int16_t>(outcome.score), -5);
  std::vector<uint8_t> message = node_.Requests()[1].Message();
  // 146 fixed bytes plus both images: the first image fills bytes 142 to 151 and the second fills
  // the last three bytes.
  ASSERT_EQ(message.size(), 146u + 10u + 3u);
  EXPECT_EQ(message[0], 145);
  EXPECT_EQ(std::vector<uint8_t>(message.begin() + 142, message.begin() + 152), kImage);
  EXPECT_EQ(std::vector<uint8_t>(message.end() - 3, message.end()), second);
}

// The O_ID starts at byte 51, so the D_ID field starting at byte 1 is 50 bytes wide: 49 characters
// and a terminator, and a 60-character id is cut to 49.
TEST_F(NodeOperationThreadTest, IdentifiersReachTheNodeCutTo49Characters) {
  node_.Push(142, FakeReply::Deleted());
  std::string longId(60, 'q');
  thread_->StartDelete(node_.Host(), node_.Port(), longId.c_str(), "O1");
  ASSERT_TRUE(WaitDone([this] { return thread_->IsDeleteDone(); }));
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&message[1])), std::string(49, 'q'));
  EXPECT_STREQ(reinterpret_cast<const char*>(&message[51]), "O1");
}

// A zero length with a valid pointer is refused before any connection is made; the done flag is
// still set, with the protocol's own text, and the node receives nothing.
TEST_F(NodeOperationThreadTest, AnEmptyImageFailsOnTheNodesInputCheck) {
  thread_->StartSearch(node_.Host(), node_.Port(), "D1", kImage.data(), 0, EyePositions{});
  ASSERT_TRUE(SearchDone());
  SearchOutcome outcome;
  thread_->GetSearchResults(&outcome);
  EXPECT_EQ(outcome.success, 0);
  EXPECT_STREQ(outcome.errorText, "Must submit a valid bitmap lenght and pointer.");
  EXPECT_EQ(node_.RequestCount(), 0u);
}

// A starter that returns false without running the body, standing for a thread that cannot be
// created.
bool RefuseThread(std::function<void()>) {
  return false;
}

// One start of each kind whose worker cannot be created: its own done flag at once, success 0,
// its thread failure text, and nothing reaches the node.
TEST_F(NodeOperationThreadTest, AStartWhoseWorkerCannotBeCreatedIsDoneWithItsText) {
  // Each kind's done flag is checked at once, without WaitDone, because a start whose thread fails
  // sets its flag before returning.
  NodeOperationThread::SetThreadStarterForTests(RefuseThread);
  NodeOperationThread& t = *thread_;
  const char* host = node_.Host();
  const uint16_t port = node_.Port();

  t.StartHowMany(host, port);
  ASSERT_TRUE(t.IsHowManyDone());
  HowManyOutcome howMany;
  t.GetHowManyResults(&howMany);
  EXPECT_EQ(howMany.success, 0);
  EXPECT_STREQ(howMany.errorText, "HowMany failed to create operational thread.");

  t.StartDelete(host, port, "D", "O");
  ASSERT_TRUE(t.IsDeleteDone());
  DeleteOutcome remove;
  t.GetDeleteResults(&remove);
  EXPECT_STREQ(remove.errorText, "Delete failed to create operational thread.");

  t.StartVerify(host, port, "D", "O", kImage.data(), 10);
  ASSERT_TRUE(t.IsVerifyDone());
  VerifyOutcome verify;
  t.GetVerifyResults(&verify);
  EXPECT_STREQ(verify.errorText, "Verify failed to create operational thread.");

  t.StartEnroll(host, port, "D", "O", kImage.data(), 10);
  ASSERT_TRUE(t.IsEnrollDone());
  EnrollOutcome enroll;
  t.GetEnrollResults(&enroll);
  EXPECT_STREQ(enroll.errorText, "Enroll failed to create operational thread.");

  t.StartCompare(host, port, kImage.data(), 10, EyePositions{}, kImage.data(), 10, EyePositions{});
  ASSERT_TRUE(t.IsCompareDone());
  CompareOutcome compare;
  t.GetCompareResults(&compare);
  EXPECT_STREQ(compare.errorText, "Compare failed to create operational thread.");

  // Only the search results print a trace; it is captured so it stays out of the test output.
  testing::internal::CaptureStdout();
  t.StartSearchAgainstList(host, port, "D", "O1", kImage.data(), 10, EyePositions{});
  ASSERT_TRUE(t.IsSearchDone());
  SearchOutcome search;
  t.GetSearchResults(&search);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(search.success, 0);
  EXPECT_STREQ(search.errorText, "Search failed to create operational thread.");

  // No start left a worker behind, and nothing reached the node.
  EXPECT_FALSE(t.IsWorkerRunning());
  EXPECT_EQ(node_.RequestCount(), 0u);

  // Once threads can be created again, the node works as before.
  NodeOperationThread::SetThreadStarterForTests(nullptr);
  // Restoring the default starter is enough for the same object to work again.
  node_.Push(144, FakeReply::HowManyResult("7"));
  t.StartHowMany(host, port);
  ASSERT_TRUE(WaitDone([&] { return t.IsHowManyDone(); }));
  t.GetHowManyResults(&howMany);
  EXPECT_EQ(howMany.recordCount, 7u);
}

TEST_F(NodeOperationThreadTest, AStartWaitsForTheRunningWorkerOfTheNode) {
  // The search is answered 400 ms after it arrived; a count started meanwhile by another thread
  // reaches the node only after that answer, on the same connection.
  node_.Push(143, FakeReply::SearchResult(1, "A,B,5").After(400));
  node_.Push(144, FakeReply::HowManyResult("3"));
  testing::internal::CaptureStdout();
  thread_->StartSearch(node_.Host(), node_.Port(), "D1", kImage.data(), 10, EyePositions{});
  ASSERT_TRUE(node_.WaitForRequests(1, 5000));
  EXPECT_TRUE(thread_->IsWorkerRunning());
  auto started = std::chrono::steady_clock::now();
  std::thread other([&] { thread_->StartHowMany(node_.Host(), node_.Port()); });
  other.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_TRUE(thread_->IsSearchDone());
  ASSERT_TRUE(WaitDone([this] { return thread_->IsHowManyDone(); }));
  HowManyOutcome outcome;
  thread_->GetHowManyResults(&outcome);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.recordCount, 3u);
  ASSERT_EQ(node_.RequestCount(), 2u);
  EXPECT_EQ(node_.Requests()[1].Code(), 144);
  // Both requests used one accepted connection.
  EXPECT_EQ(node_.AcceptedConnections(), 1);
}

TEST_F(NodeOperationThreadTest, AClaimWaitsForTheHolderAndTheHolderMayClaimAgain) {
  // The same thread claims twice, so two Releases are needed before another thread can claim.
  ASSERT_TRUE(thread_->Claim());
  ASSERT_TRUE(thread_->Claim());  // the holder again (a node listed twice)
  std::atomic<int> claimed{-1};
  // Another thread's Claim gives up after 200 ms and returns false.
  std::thread other([&] { claimed.store(thread_->Claim(200) ? 1 : 0); });
  other.join();
  EXPECT_EQ(claimed.load(), 0);
  thread_->Release();
  // After one Release the count is still 1, so the node is still held.
  std::thread stillHeld([&] { claimed.store(thread_->Claim(100) ? 1 : 0); });
  stillHeld.join();
  EXPECT_EQ(claimed.load(), 0);
  thread_->Release();
  // After the second Release another thread claims at once, and it releases its own claim.
  std::thread freed([&] {
    claimed.store(thread_->Claim(100) ? 1 : 0);
    thread_->Release();
  });
  freed.join();
  EXPECT_EQ(claimed.load(), 1);
}

TEST_F(NodeOperationThreadTest, AWorkerThatOutlivesItsObjectEndsSafely) {
  // Scaling time by 1000 makes the search's 160-second receive time-out last 160 ms.
  ScopedTimeScale fast(1000);  // the search's 160-second receive time-out lasts 160 ms
  node_.Push(143, FakeReply::Silence());
  thread_->StartSearch(node_.Host(), node_.Port(), "D1", kImage.data(), 10, EyePositions{});
  ASSERT_TRUE(node_.WaitForRequests(1, 5000));
  // The object is freed while its worker still waits for an answer that never comes. The worker
  // times out within the 400 ms sleep and writes only into the block it shares, so the test passes
  // when the process survives.
  thread_.reset();  // the worker still waits for the answer
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  node_.Stop();
}

// Agents on a manager whose table lacks the node.
TEST(OperationThreadAgentTest, ANodeWithoutOperationThreadIsDoneAtOnceWithAFailure) {
  // The manager's table has no node at this host and port, so the agent has no operation thread to
  // use.
  DistributionManager manager;
  OperationThreadAgent agent(&manager, "10.0.0.1", 4000);
  agent.StartSearch("D", kImage.data(), 10, EyePositions{});
  EXPECT_TRUE(agent.IsSearchDone());
  SearchOutcome outcome;
  // A failing agent sets only success and errorText; the count is preset to show that it is left
  // as it was.
  outcome.hitCount = 17;  // left as it was
  testing::internal::CaptureStdout();
  agent.GetSearchResults(&outcome);
  std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.success, 0);
  EXPECT_STREQ(outcome.errorText, "No Operation Thread Object Available.");
  EXPECT_EQ(outcome.hitCount, 17);
  // The agent's trace has start and end lines but no count line.
  EXPECT_EQ(trace,
            "\nOperationThreadAgent::GetSearchResults() start"
            "\nOperationThreadAgent::GetSearchResults() end");

  agent.StartHowMany();
  EXPECT_TRUE(agent.IsHowManyDone());
  HowManyOutcome count;
  count.recordCount = 5;
  agent.GetHowManyResults(&count);
  EXPECT_EQ(count.success, 0);
  EXPECT_EQ(count.recordCount, 5u);
  EXPECT_STREQ(count.errorText, "No Operation Thread Object Available.");
  // Every kind reports done, including kinds that were never started.
  EXPECT_TRUE(agent.IsEnrollDone());
  EXPECT_TRUE(agent.IsVerifyDone());
  EXPECT_TRUE(agent.IsDeleteDone());
  EXPECT_TRUE(agent.IsCompareDone());
}

}  // namespace
