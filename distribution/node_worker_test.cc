// Node workers against fake nodes on loopback: the starts and their answers, the failures of a
// start, the claims, one operation at a time per node, the one thread of a node, and a worker
// thread that outlives its object.
// What the node answered is read from the NodeAnswer as the worker keeps it (the node's 32-bit
// scores and its match byte); how the fan-out turns it into a result is in fan_out_test.cc.
#include "distribution/node_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "distribution/distribution_test_support.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace distribution {

namespace {

using distribution_testing::Bytes;
using distribution_testing::FakeNode;
using distribution_testing::FakeReply;
using distribution_testing::Request;
using distribution_testing::ScopedThreadStarter;
using distribution_testing::ScopedTimeScale;
using nodeproto::EyePositions;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::vector<uint8_t> kImage = {'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8};

class NodeWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.IsListening());
    worker_ = std::make_unique<NodeWorker>(node_.Host(), node_.Port());
  }
  void TearDown() override { NodeWorker::SetThreadStarterForTests(nullptr); }

  std::shared_ptr<NodeOperation> Start(NodeRequest request) {
    return worker_->Start(std::move(request), signal_);
  }

  // Waits for the operation as the fan-out does, woken by the signal; at most about 10 seconds.
  bool WaitDone(const NodeOperation& operation) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!operation.IsDone()) {
      if (Clock::now() > deadline) return false;
      signal_->Wait(50);
    }
    return true;
  }

  // Starts the request and waits for its answer.
  NodeAnswer Run(NodeRequest request) {
    std::shared_ptr<NodeOperation> operation = Start(std::move(request));
    EXPECT_TRUE(WaitDone(*operation));
    return operation->TakeAnswer();
  }

  static NodeRequest WithImage(uint8_t code, const std::string& dId, const std::string& oId = "") {
    NodeRequest request = Request(code, dId, oId);
    request.image = Bytes(kImage);
    return request;
  }

  FakeNode node_;
  std::unique_ptr<NodeWorker> worker_;
  std::shared_ptr<CompletionSignal> signal_ = std::make_shared<CompletionSignal>();
};

TEST_F(NodeWorkerTest, NothingIsDoneBeforeItWasStartedAndAnUnfinishedAnswerIsEmpty) {
  NodeOperation operation(signal_);
  EXPECT_FALSE(operation.IsDone());
  NodeAnswer early = operation.TakeAnswer();
  EXPECT_FALSE(early.success);
  EXPECT_EQ(early.text, "");
  EXPECT_FALSE(worker_->IsOperationRunning());
  EXPECT_EQ(worker_->Host(), "127.0.0.1");
  EXPECT_EQ(worker_->Port(), node_.Port());
  EXPECT_EQ(node_.RequestCount(), 0u);

  NodeAnswer answer;
  answer.success = true;
  answer.count = 4;
  operation.Finish(answer);
  EXPECT_TRUE(operation.IsDone());
  EXPECT_EQ(operation.TakeAnswer().count, 4u);
}

// The poll interval of a wait is an upper bound, never a floor: a notification ends the wait at
// once, also one that came before the wait began; without one the wait ends after the interval.
TEST(CompletionSignalTest, ANotificationEndsTheWaitAndThePollIntervalBoundsIt) {
  ScopedTimeScale real(1);
  CompletionSignal signal;
  signal.Notify();
  auto started = Clock::now();
  signal.Wait(10000);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));

  std::thread notifier([&] {
    std::this_thread::sleep_for(milliseconds(100));
    signal.Notify();
  });
  started = Clock::now();
  signal.Wait(10000);
  auto waited = Clock::now() - started;
  notifier.join();
  EXPECT_GE(waited, milliseconds(50));
  EXPECT_LT(waited, std::chrono::seconds(5));

  started = Clock::now();
  signal.Wait(100);  // nothing notified since the last wait
  waited = Clock::now() - started;
  EXPECT_GE(waited, milliseconds(90));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(NodeWorkerTest, ASearchKeepsTheAnswersHitCountAndZeroRecordsForMissingHits) {
  node_.Push(143, FakeReply::SearchResult(3, "A1,B1,87,A2,B2,-75,"));
  testing::internal::CaptureStdout();
  NodeAnswer answer = Run(WithImage(nodeproto::kSearchRequest, "D1"));
  std::string trace = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answer.success) << answer.text;
  EXPECT_EQ(answer.hitCount, 3);
  ASSERT_EQ(answer.hits.size(), 3u);
  EXPECT_EQ(answer.hits[0].score, 87);
  EXPECT_STREQ(answer.hits[0].D_ID, "A1");
  EXPECT_STREQ(answer.hits[0].O_ID, "B1");
  EXPECT_EQ(answer.hits[1].score, -75);
  EXPECT_STREQ(answer.hits[1].D_ID, "A2");
  EXPECT_EQ(answer.hits[2].score, 0);
  EXPECT_STREQ(answer.hits[2].D_ID, "");
  EXPECT_STREQ(answer.hits[2].O_ID, "");
  EXPECT_EQ(answer.text, "");
  // Reading the answer traces in the fan-out (fan_out_test.cc); the worker itself writes nothing.
  EXPECT_EQ(trace, "");
  ASSERT_EQ(node_.RequestCount(), 1u);
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  ASSERT_EQ(message.size(), 142u + 10u);
  EXPECT_EQ(message[0], 143);
  EXPECT_STREQ(reinterpret_cast<const char*>(&message[1]), "D1");
}

TEST_F(NodeWorkerTest, ASearchWithoutHitsSucceedsWithTheCountZero) {
  node_.Push(150, FakeReply::SearchResult(0, ""));
  NodeAnswer answer = Run(WithImage(nodeproto::kSearchVariantARequest, "D1"));
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.hitCount, 0);
  EXPECT_TRUE(answer.hits.empty());
}

TEST_F(NodeWorkerTest, AFailedSearchCarriesTheNodesTextAndNoHits) {
  node_.Push(151, FakeReply::Error("gallery offline"));
  NodeAnswer answer = Run(WithImage(nodeproto::kSearchVariantBRequest, "D1", "O1"));
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.hitCount, 0);
  EXPECT_TRUE(answer.hits.empty());
  EXPECT_EQ(answer.text, "gallery offline");
}

// The worker keeps the node's match byte and its whole 32-bit score; the fan-out's merge makes a
// match of a byte >= 1 and takes the low 16 bits of the score (fan_out_test.cc).
TEST_F(NodeWorkerTest, AVerifyKeepsTheNodesMatchByteAndItsWhole32BitScore) {
  node_.Push(141, FakeReply::Verified(2, 70000));
  NodeAnswer answer = Run(WithImage(nodeproto::kVerifyRequest, "D1", "O1"));
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.flag, 2);
  EXPECT_EQ(answer.score, 70000u);

  node_.Push(141, FakeReply::Verified(0, 0xFFFFFFB3u));
  NodeRequest request = WithImage(nodeproto::kVerifyRequest, "D1", "O1");
  request.eyes = EyePositions{1, 2, 3, 4};
  answer = Run(request);
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.flag, 0);
  EXPECT_EQ(answer.score, 0xFFFFFFB3u);
  std::vector<uint8_t> message = node_.Requests()[1].Message();
  uint32_t firstEye = 0;
  memcpy(&firstEye, &message[106], 4);
  EXPECT_EQ(firstEye, 1u);
}

TEST_F(NodeWorkerTest, AHowManyConvertsTheCountTextAndANonNumberGivesZero) {
  node_.Push(144, FakeReply::HowManyResult("12345"));
  NodeAnswer answer = Run(Request(nodeproto::kHowManyRequest));
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.count, 12345u);

  node_.Push(144, FakeReply::HowManyResult("lots"));
  answer = Run(Request(nodeproto::kHowManyRequest));
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.count, 0u);
}

TEST_F(NodeWorkerTest, AnEnrollKeepsTheFlagOfTheFlaggedAnswer) {
  for (bool flagged : {true, false}) {
    node_.Push(140, FakeReply::Enrolled(flagged));
    NodeAnswer answer = Run(WithImage(nodeproto::kEnrollRequest, "D1", "O1"));
    EXPECT_TRUE(answer.success);
    EXPECT_EQ(answer.flag, flagged ? 1 : 0);
  }
}

TEST_F(NodeWorkerTest, ADeleteSucceedsOrCarriesTheNodesText) {
  node_.Push(142, FakeReply::Deleted());
  node_.Push(142, FakeReply::Error("no such record"));
  NodeAnswer answer = Run(Request(nodeproto::kDeleteRequest, "D1", "O1"));
  EXPECT_TRUE(answer.success);
  answer = Run(Request(nodeproto::kDeleteRequest, "D1", "O1"));
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.text, "no such record");
  EXPECT_EQ(node_.Requests()[0].Message().size(), 138u);
}

TEST_F(NodeWorkerTest, ACompareAfterASearchAgainstListSendsOnlyItsOwnTwoImages) {
  node_.Push(152, FakeReply::SearchResult(0, ""));
  node_.Push(145, FakeReply::CompareResult(0xFFFFFFFBu));
  NodeRequest list = Request(nodeproto::kSearchAgainstListRequest, "D1");
  list.image = Bytes(std::vector<uint8_t>(5000, 0x11));
  list.filterList = Bytes(std::string("O1,O2,O3"));
  testing::internal::CaptureStdout();
  NodeAnswer answer = Run(list);
  std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(answer.success) << answer.text;
  EXPECT_NE(trace.find("Operation Thread Search Against O_ID List\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("NodeProtocol::SearchAgainstList() start\n"), std::string::npos) << trace;
  EXPECT_EQ(node_.Requests()[0].Message().size(), 147u + 5000u + 8u);

  std::vector<uint8_t> second = {9, 8, 7};
  NodeRequest compare = Request(nodeproto::kCompareRequest);
  compare.image = Bytes(kImage);
  compare.eyes = EyePositions{5, 6, 7, 8};
  compare.image2 = Bytes(second);
  compare.eyes2 = EyePositions{1, 1, 1, 1};
  answer = Run(compare);
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.score, 0xFFFFFFFBu);  // the fan-out sign-extends its low 16 bits: -5
  std::vector<uint8_t> message = node_.Requests()[1].Message();
  ASSERT_EQ(message.size(), 146u + 10u + 3u);
  EXPECT_EQ(message[0], 145);
  EXPECT_EQ(std::vector<uint8_t>(message.begin() + 142, message.begin() + 152), kImage);
  EXPECT_EQ(std::vector<uint8_t>(message.end() - 3, message.end()), second);
}

TEST_F(NodeWorkerTest, IdentifiersReachTheNodeCutTo49Characters) {
  node_.Push(142, FakeReply::Deleted());
  Run(Request(nodeproto::kDeleteRequest, std::string(60, 'q'), "O1"));
  std::vector<uint8_t> message = node_.Requests()[0].Message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&message[1])), std::string(49, 'q'));
  EXPECT_STREQ(reinterpret_cast<const char*>(&message[51]), "O1");
}

TEST_F(NodeWorkerTest, AnEmptyOrMissingImageFailsOnTheNodesInputCheck) {
  NodeRequest empty = Request(nodeproto::kSearchRequest, "D1");
  empty.image = nodeproto::SharedBytes::Copy(kImage.data(), 0);
  for (const NodeRequest& request : {empty, Request(nodeproto::kSearchRequest, "D1")}) {
    NodeAnswer answer = Run(request);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.text, "Must submit a valid bitmap lenght and pointer.");
  }
  EXPECT_EQ(node_.RequestCount(), 0u);
}

// The images are the client's, shared by every node: a worker lets go of its reference before its
// operation is done.
TEST_F(NodeWorkerTest, AWorkerLetsGoOfTheSharedImagesBeforeItsOperationIsDone) {
  node_.Push(145, FakeReply::CompareResult(1));
  NodeRequest compare = Request(nodeproto::kCompareRequest);
  compare.image = Bytes(kImage);
  compare.image2 = Bytes(kImage);
  std::shared_ptr<NodeOperation> operation = Start(compare);
  ASSERT_TRUE(WaitDone(*operation));
  EXPECT_EQ(compare.image.data.use_count(), 1);
  EXPECT_EQ(compare.image2.data.use_count(), 1);
  EXPECT_TRUE(operation->TakeAnswer().success);
}

bool RefuseThread(std::function<void()>) {
  return false;
}

// A start of each code whose worker cannot be created: done at once, a failure with the code's
// thread text, the waiter woken, nothing reaches the node, and the request is let go.
TEST_F(NodeWorkerTest, AStartWhoseWorkerCannotBeCreatedIsDoneWithItsText) {
  struct Case {
    uint8_t code;
    const char* text;
  };
  const Case cases[] = {
      {nodeproto::kHowManyRequest, "HowMany failed to create operational thread."},
      {nodeproto::kDeleteRequest, "Delete failed to create operational thread."},
      {nodeproto::kVerifyRequest, "Verify failed to create operational thread."},
      {nodeproto::kEnrollRequest, "Enroll failed to create operational thread."},
      {nodeproto::kCompareRequest, "Compare failed to create operational thread."},
      {nodeproto::kSearchRequest, "Search failed to create operational thread."},
      {nodeproto::kSearchVariantARequest, "Search failed to create operational thread."},
      {nodeproto::kSearchVariantBRequest, "Search failed to create operational thread."},
      {nodeproto::kSearchAgainstListRequest, "Search failed to create operational thread."},
      {0, "Operation failed to create operational thread."},  // a code of no node operation
  };
  {
    ScopedThreadStarter refuse(RefuseThread);
    for (const Case& c : cases) {
      NodeRequest request = WithImage(c.code, "D", "O");
      request.image2 = Bytes(kImage);
      request.filterList = Bytes(std::string("O1"));
      std::shared_ptr<NodeOperation> operation = Start(request);
      ASSERT_TRUE(operation->IsDone()) << int(c.code);
      const auto started = Clock::now();
      signal_->Wait(10000);  // woken by the failure, not after ten seconds
      EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
      NodeAnswer answer = operation->TakeAnswer();
      EXPECT_FALSE(answer.success);
      EXPECT_EQ(answer.text, c.text);
      EXPECT_FALSE(worker_->IsOperationRunning());
      EXPECT_EQ(request.image.data.use_count(), 1);
    }
  }
  EXPECT_EQ(node_.RequestCount(), 0u);
  // A claim is had at once: the failed starts left the node free.
  EXPECT_TRUE(worker_->TakeClaim(0));

  // Once threads can be created again, the node works as before.
  node_.Push(144, FakeReply::HowManyResult("7"));
  EXPECT_EQ(Run(Request(nodeproto::kHowManyRequest)).count, 7u);
}

TEST_F(NodeWorkerTest, AStartWaitsForTheRunningWorkerOfTheNode) {
  // The search is answered 400 ms after it arrived; a count started meanwhile by another thread
  // that holds no claim reaches the node only after that answer, on the same connection.
  node_.Push(143, FakeReply::SearchResult(1, "A,B,5").After(400));
  node_.Push(144, FakeReply::HowManyResult("3"));
  std::shared_ptr<NodeOperation> search = Start(WithImage(nodeproto::kSearchRequest, "D1"));
  ASSERT_TRUE(node_.WaitForRequests(1, 5000));
  EXPECT_TRUE(worker_->IsOperationRunning());
  auto started = Clock::now();
  std::shared_ptr<NodeOperation> count;
  std::thread other([&] { count = Start(Request(nodeproto::kHowManyRequest)); });
  other.join();
  EXPECT_GE(Clock::now() - started, milliseconds(300));
  EXPECT_TRUE(search->IsDone());
  EXPECT_EQ(search->TakeAnswer().hitCount, 1);
  ASSERT_TRUE(WaitDone(*count));
  EXPECT_EQ(count->TakeAnswer().count, 3u);
  ASSERT_EQ(node_.RequestCount(), 2u);
  EXPECT_EQ(node_.Requests()[1].Code(), 144);
  EXPECT_EQ(node_.AcceptedConnections(), 1);
}

// A worker thread that begins only once the test opens the gate.
std::atomic<bool> g_gateOpen{true};

bool StartBehindGate(std::function<void()> body) {
  return platform::StartDetachedThread([body = std::move(body)] {
    while (!g_gateOpen.load()) std::this_thread::sleep_for(milliseconds(1));
    body();
  });
}

class Gate {
 public:
  Gate() { g_gateOpen.store(false); }
  ~Gate() { Open(); }
  void Open() { g_gateOpen.store(true); }
};

// A start that still finds an operation running after the whole wait gives up with the busy text
// and leaves the running operation alone, which then ends with its own answer.
TEST_F(NodeWorkerTest, AStartThatFindsTheWorkerBusyPastTheWaitIsDoneWithTheBusyText) {
  node_.Push(144, FakeReply::HowManyResult("5"));
  node_.Push(142, FakeReply::Deleted());
  ScopedThreadStarter gated(StartBehindGate);
  Gate gate;
  std::shared_ptr<NodeOperation> count = Start(Request(nodeproto::kHowManyRequest));
  EXPECT_TRUE(worker_->IsOperationRunning());
  {
    ScopedTimeScale fast(1000);  // the 180-second wait lasts 180 ms
    std::shared_ptr<NodeOperation> refused = Start(Request(nodeproto::kDeleteRequest, "D", "O"));
    ASSERT_TRUE(refused->IsDone());
    NodeAnswer answer = refused->TakeAnswer();
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.text, kNodeBusyText);
    EXPECT_FALSE(worker_->TakeClaim(100));  // nor is a claim had while it runs
  }
  EXPECT_TRUE(worker_->IsOperationRunning());
  EXPECT_FALSE(count->IsDone());
  gate.Open();
  ASSERT_TRUE(WaitDone(*count));
  EXPECT_EQ(count->TakeAnswer().count, 5u);
  EXPECT_TRUE(worker_->TakeClaim(5000));
  ASSERT_EQ(node_.RequestCount(), 1u);
  EXPECT_EQ(node_.Requests()[0].Code(), 144);
}

// Takes a claim on another thread, waiting at most waitMs; 1 when it was had, else 0.
int ClaimElsewhere(NodeWorker& worker, uint32_t waitMs) {
  int claimed = -1;
  std::thread other([&] { claimed = worker.TakeClaim(waitMs) ? 1 : 0; });
  other.join();
  return claimed;
}

TEST_F(NodeWorkerTest, AClaimWaitsForTheHolderAndTheHolderMayClaimAgain) {
  NodeWorker::Claim first = worker_->TakeClaim();
  ASSERT_TRUE(first);
  NodeWorker::Claim again = worker_->TakeClaim();  // the holder again (a node listed twice)
  ASSERT_TRUE(again);
  EXPECT_EQ(ClaimElsewhere(*worker_, 200), 0);
  first.Release();
  EXPECT_FALSE(first);
  EXPECT_EQ(ClaimElsewhere(*worker_, 100), 0);  // still held once
  NodeWorker::Claim moved = std::move(again);   // the hold goes with the object
  EXPECT_FALSE(again);
  EXPECT_EQ(ClaimElsewhere(*worker_, 100), 0);
  moved = NodeWorker::Claim();                  // an assignment gives the earlier hold back
  EXPECT_EQ(ClaimElsewhere(*worker_, 100), 1);  // and that thread's claim ended with it
}

TEST_F(NodeWorkerTest, AWaitingClaimIsWokenWhenTheHolderLetsGo) {
  NodeWorker::Claim held = worker_->TakeClaim();
  ASSERT_TRUE(held);
  std::atomic<bool> had{false};
  auto started = Clock::now();
  Clock::duration waited{};
  std::thread other([&] {
    NodeWorker::Claim mine = worker_->TakeClaim(60000);
    waited = Clock::now() - started;
    had.store(static_cast<bool>(mine));
  });
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_FALSE(had.load());
  held.Release();
  other.join();
  EXPECT_TRUE(had.load());
  EXPECT_GE(waited, milliseconds(100));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// Even the holder's second claim waits for the node's running worker: two operations of one
// request on a node listed twice follow each other.
TEST_F(NodeWorkerTest, TheHoldersClaimAgainWaitsForTheRunningWorker) {
  node_.Push(144, FakeReply::HowManyResult("1").After(300));
  NodeWorker::Claim first = worker_->TakeClaim();
  ASSERT_TRUE(first);
  std::shared_ptr<NodeOperation> count = Start(Request(nodeproto::kHowManyRequest));
  ASSERT_TRUE(node_.WaitForRequests(1, 5000));
  auto started = Clock::now();
  NodeWorker::Claim second = worker_->TakeClaim();
  EXPECT_TRUE(second);
  EXPECT_GE(Clock::now() - started, milliseconds(150));
  EXPECT_TRUE(count->IsDone());
  EXPECT_EQ(count->TakeAnswer().count, 1u);
}

// Starts worker threads as usual and counts them: started, and still running.
std::atomic<int> g_threadsStarted{0};
std::atomic<int> g_threadsRunning{0};

bool StartCounted(std::function<void()> body) {
  g_threadsRunning.fetch_add(1);
  bool started = platform::StartDetachedThread([body = std::move(body)] {
    body();
    g_threadsRunning.fetch_sub(1);
  });
  if (started) {
    g_threadsStarted.fetch_add(1);
  } else {
    g_threadsRunning.fetch_sub(1);
  }
  return started;
}

// True once no counted thread runs, within about five seconds.
bool CountedThreadsEnded() {
  for (int i = 0; i < 500 && g_threadsRunning.load() != 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  return g_threadsRunning.load() == 0;
}

// Every operation of a node runs on its one thread, started by the first; the thread ends when
// its object goes, and with it the node's connection.
TEST_F(NodeWorkerTest, OneThreadRunsTheNodesOperationsAndEndsWithItsObject) {
  g_threadsStarted.store(0);
  ScopedThreadStarter counted(StartCounted);
  EXPECT_EQ(g_threadsStarted.load(), 0);  // none before the first operation
  node_.Push(144, FakeReply::HowManyResult("1"));
  node_.Push(142, FakeReply::Deleted());
  node_.Push(144, FakeReply::HowManyResult("2"));
  EXPECT_EQ(Run(Request(nodeproto::kHowManyRequest)).count, 1u);
  EXPECT_TRUE(Run(Request(nodeproto::kDeleteRequest, "D", "O")).success);
  EXPECT_EQ(Run(Request(nodeproto::kHowManyRequest)).count, 2u);
  EXPECT_EQ(g_threadsStarted.load(), 1);
  EXPECT_EQ(node_.AcceptedConnections(), 1);
  worker_.reset();
  EXPECT_TRUE(CountedThreadsEnded());
  EXPECT_TRUE(node_.WaitForClosedConnections(1, 5000));
}

// An object dropped while its operation waits for the node: the operation still ends with its
// answer, then the thread ends.
TEST_F(NodeWorkerTest, AWorkerThatOutlivesItsObjectEndsSafely) {
  ScopedThreadStarter counted(StartCounted);
  ScopedTimeScale fast(1000);  // the search's 160-second receive time-out lasts 160 ms
  node_.Push(143, FakeReply::Silence());
  std::shared_ptr<NodeOperation> search = Start(WithImage(nodeproto::kSearchRequest, "D1"));
  ASSERT_TRUE(node_.WaitForRequests(1, 5000));
  worker_.reset();  // the worker still waits for the answer
  ASSERT_TRUE(WaitDone(*search));
  NodeAnswer answer = search->TakeAnswer();
  EXPECT_FALSE(answer.success);
  EXPECT_NE(answer.text, "");
  EXPECT_TRUE(CountedThreadsEnded());
  node_.Stop();
}

// An object dropped before its thread took the request: no wait for the thread, which runs the
// request once it gets going and ends then.
TEST_F(NodeWorkerTest, AnObjectDroppedBeforeItsThreadRanDoesNotWaitForIt) {
  node_.Push(144, FakeReply::HowManyResult("6"));
  ScopedThreadStarter gated(StartBehindGate);
  Gate gate;
  std::shared_ptr<NodeOperation> count = Start(Request(nodeproto::kHowManyRequest));
  worker_.reset();
  EXPECT_FALSE(count->IsDone());
  gate.Open();
  ASSERT_TRUE(WaitDone(*count));
  EXPECT_EQ(count->TakeAnswer().count, 6u);
}

// A run on the requesting thread uses the node's one connection and takes its turn like a start:
// it waits for the running operation. An object dropped while a run waits for the node lets the
// run end with its answer; the node's thread ends, and closes the connection, only after that.
TEST_F(NodeWorkerTest, ARunOnTheCallingThreadTakesItsTurnOnTheNodesConnection) {
  g_threadsStarted.store(0);
  ScopedThreadStarter counted(StartCounted);
  node_.Push(143, FakeReply::SearchResult(1, "A,B,5").After(300));
  node_.Push(144, FakeReply::HowManyResult("3"));
  node_.Push(144, FakeReply::HowManyResult("4").After(1000));
  std::shared_ptr<NodeOperation> search = Start(WithImage(nodeproto::kSearchRequest, "D1"));
  ASSERT_TRUE(node_.WaitForRequests(1, 5000));
  EXPECT_EQ(worker_->Run(Request(nodeproto::kHowManyRequest)).count, 3u);
  EXPECT_TRUE(search->IsDone());  // the run waited for the search's answer
  EXPECT_EQ(search->TakeAnswer().hitCount, 1);

  NodeWorker* worker = worker_.get();
  NodeAnswer late;
  std::thread other([&] { late = worker->Run(Request(nodeproto::kHowManyRequest)); });
  ASSERT_TRUE(node_.WaitForRequests(3, 5000));
  EXPECT_TRUE(worker_->IsOperationRunning());
  worker_.reset();  // the run still waits for the answer
  other.join();
  EXPECT_TRUE(late.success) << late.text;
  EXPECT_EQ(late.count, 4u);
  EXPECT_TRUE(CountedThreadsEnded());
  EXPECT_EQ(g_threadsStarted.load(), 1);
  EXPECT_EQ(node_.AcceptedConnections(), 1);
  EXPECT_TRUE(node_.WaitForClosedConnections(1, 5000));
}

}  // namespace

}  // namespace distribution
