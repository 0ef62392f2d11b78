// The fan-out against fake nodes on loopback and a node list in a fake store: the three
// policies and the merges of the client kinds' rules (distribution/operation_rules.h), the
// records of the searches, delete asking the store first, the trace lines, the
// bounded failure texts, the waits woken by completion, and one operation at a time per node when
// a restarted listener probes nodes that a request uses.
#include "distribution/fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/search_trace.h"
#include "distribution/distribution_test_support.h"
#include "distribution/node_worker.h"
#include "distribution/operation_rules.h"
#include "platform/clock.h"
#include "platform/test_support.h"
#include "platform/thread.h"

namespace distribution {

namespace {

using distribution_testing::AnswerCount;
using distribution_testing::Bytes;
using distribution_testing::Entries;
using distribution_testing::FakeNode;
using distribution_testing::FakeReply;
using distribution_testing::MarkOnlineWithoutProbes;
using distribution_testing::ProbeAllNodes;
using distribution_testing::Request;
using distribution_testing::Rows;
using distribution_testing::ScopedThreadStarter;
using distribution_testing::ScopedTimeScale;
using distribution_testing::TestStore;
using nodeproto::NodeRequest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::vector<uint8_t> kImage = {'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8};
constexpr const char* kNoNodes = "No Matching Nodes Available";

NodeRequest WithImage(uint8_t code, const std::string& dId = "D1", const std::string& oId = "",
                      const EyePositions& eyes = EyePositions{}) {
  NodeRequest request = Request(code, dId, oId);
  request.image = Bytes(kImage);
  request.eyes = eyes;
  return request;
}

NodeRequest SearchRequest() {
  return WithImage(nodeproto::kSearchRequest);
}

NodeRequest CountRequest() {
  return Request(nodeproto::kHowManyRequest);
}

NodeRequest CompareRequest() {
  NodeRequest request = WithImage(nodeproto::kCompareRequest, "");
  request.image2 = Bytes(kImage);
  return request;
}

NodeRequest ListSearchRequest(const std::string& list, const EyePositions& eyes = EyePositions{}) {
  NodeRequest request = WithImage(nodeproto::kSearchAgainstListRequest, "D", "", eyes);
  request.filterList = Bytes(list);
  return request;
}

class FanOutTest : public ::testing::Test {
 protected:
  void TearDown() override { NodeWorker::SetThreadStarterForTests(nullptr); }

  // Lists the nodes in the store in the given order, loads the table and runs the start-up
  // probes. Node i answers the count i + 1, so the selection follows the list; a stopped node
  // stays offline.
  void UseNodes(const std::vector<FakeNode*>& nodes) {
    ListNodes(nodes);
    ProbeAllNodes(manager_);
  }
  // The same without the probes: every node is online and no worker thread is started yet.
  void UseNodesWithoutProbes(const std::vector<FakeNode*>& nodes) {
    ListNodes(nodes);
    MarkOnlineWithoutProbes(manager_);
  }
  void ListNodes(const std::vector<FakeNode*>& nodes) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      AnswerCount(*nodes[i], std::to_string(i + 1));
      store_.AddNode(*nodes[i]);
    }
    ASSERT_TRUE(manager_.LoadNodeTable());
  }

  Rows Faults() { return store_.FaultRows(); }

  OperationResult Run(const NodeRequest& request, const OperationRule& rule) {
    return RunOperation(&manager_, request, rule);
  }

  // Runs a search and captures its trace lines.
  OperationResult RunSearch(const NodeRequest& request = SearchRequest(),
                            const OperationRule& rule = kSearchRule) {
    testing::internal::CaptureStdout();
    OperationResult result = Run(request, rule);
    trace_ = testing::internal::GetCapturedStdout();
    return result;
  }

  std::vector<uint32_t> Codes(const FakeNode& node) {
    std::vector<uint32_t> codes;
    for (const auto& request : node.Requests()) codes.push_back(request.Code());
    return codes;
  }

  void AddRecord(const std::string& dId, const std::string& oId) { store_.AddRecord(dId, oId); }

  platform::testing::TempEventLog eventLog_;
  TestStore store_;
  DistributionManager manager_{store_};
  std::string trace_;
};

std::string Port(const FakeNode& node) {
  return std::to_string(node.Port());
}

TEST_F(FanOutTest, WithoutOnlineNodesEveryOperationFailsButAnUnknownDelete) {
  OperationResult unloaded = Run(CountRequest(), kCountRule);
  EXPECT_FALSE(unloaded.success);
  EXPECT_EQ(unloaded.error, kNoNodes);
  EXPECT_EQ(unloaded.count, 0u);
  EXPECT_EQ(RunOperation(nullptr, CountRequest(), kCountRule).error, kNoNodes);

  FakeNode down;
  down.Stop();
  UseNodes({&down});
  ASSERT_EQ(manager_.GetNodeCount(), 1);
  struct Kind {
    const char* name;
    NodeRequest request;
    const OperationRule& rule;
  };
  const Kind kinds[] = {
      {"Enroll", WithImage(nodeproto::kEnrollRequest, "D", "O"), kEnrollRule},
      {"EnrollWithEyes", WithImage(nodeproto::kEnrollRequest, "D", "O"), kEnrollWithEyesRule},
      {"Verify", WithImage(nodeproto::kVerifyRequest, "D", "O"), kVerifyRule},
      {"Compare", CompareRequest(), kCompareRule},
      {"HowMany", CountRequest(), kCountRule},
      {"SearchVariantA", WithImage(nodeproto::kSearchVariantARequest, "D"), kSearchRule},
      {"SearchAgainstList", ListSearchRequest("L1"), kListSearchRule},
  };
  for (const Kind& kind : kinds) {
    testing::internal::CaptureStdout();
    OperationResult result = Run(kind.request, kind.rule);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result.success) << kind.name;
    EXPECT_EQ(result.error, kNoNodes) << kind.name;
    EXPECT_EQ(result.match, 0) << kind.name;
    EXPECT_EQ(result.verifyScore, 0) << kind.name;
    EXPECT_EQ(result.score, 0) << kind.name;
    EXPECT_EQ(result.count, 0u) << kind.name;
    EXPECT_TRUE(result.hits.empty()) << kind.name;
  }
  // A record that the store does not know is deleted at once, without asking any node.
  OperationResult removed = Run(Request(nodeproto::kDeleteRequest, "D", "O"), kDeleteRule);
  EXPECT_TRUE(removed.success);
  EXPECT_EQ(removed.error, "");
  AddRecord("D", "O");
  removed = Run(Request(nodeproto::kDeleteRequest, "D", "O"), kDeleteRule);
  EXPECT_FALSE(removed.success);
  EXPECT_EQ(removed.error, kNoNodes);
}

TEST_F(FanOutTest, SearchMergesTheAnsweringNodesByScoreAndRecordsEveryNode) {
  FakeNode p, q, r;
  p.Push(143, FakeReply::SearchResult(2, "P1,OP1,50,P2,OP2,90"));
  q.Push(143, FakeReply::Close());
  r.Push(143, FakeReply::SearchResult(2, "R1,OR1,90,R2,OR2,70,"));
  UseNodes({&p, &q, &r});
  OperationResult result = RunSearch();
  ASSERT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.error, "");
  ASSERT_EQ(result.hits.size(), 4u);
  std::vector<std::pair<int, std::string>> merged;
  for (const SearchHit& hit : result.hits) merged.emplace_back(hit.score, hit.D_ID);
  EXPECT_EQ(merged, (std::vector<std::pair<int, std::string>>{
                        {90, "P2"}, {90, "R1"}, {70, "R2"}, {50, "P1"}}));
  EXPECT_STREQ(result.hits[0].O_ID, "OP2");
  EXPECT_EQ(Faults(), (Rows{{Port(p), "0", ""},
                            {Port(q), "-1", "No response from Node Service."},
                            {Port(r), "0", ""}}));
}

// The nodes handed to the health check, in the order they came.
std::vector<uint16_t> HandedOver(DistributionManager& manager) {
  std::vector<uint16_t> ports;
  NodeSelection node;
  while (manager.probeRequests().Take(&node)) ports.push_back(node.port);
  return ports;
}

// A node whose connection fails is handed to the health check (once, however often it fails
// before its probe), and stays online until a probe says otherwise; a node that answers, even with
// its own error text or garbage, is not handed over.
TEST_F(FanOutTest, NodesWhoseConnectionFailedAreHandedToTheHealthCheckAndNotMarked) {
  FakeNode closes, refuses, errs, garbles, good;
  UseNodes({&closes, &refuses, &errs, &garbles, &good});
  ASSERT_EQ(HandedOver(manager_), std::vector<uint16_t>{});
  closes.SetStanding(143, FakeReply::Close());
  refuses.Stop();  // the start-up probe found it online; now its port refuses
  errs.SetStanding(143, FakeReply::Error("gallery busy"));
  garbles.SetStanding(143, FakeReply::Code(99));
  good.SetStanding(143, FakeReply::SearchResult(1, "G,OG,80,"));

  for (int round = 0; round < 2; ++round) {
    OperationResult result = RunSearch();
    ASSERT_TRUE(result.success) << result.error;
    ASSERT_EQ(result.hits.size(), 1u);
  }
  EXPECT_EQ(HandedOver(manager_), (std::vector<uint16_t>{closes.Port(), refuses.Port()}));
  for (const NodeEntry& entry : Entries(manager_)) EXPECT_EQ(+entry.online, 1) << entry.port;

  // Each request hands over again what failed it once the earlier probe requests were taken.
  OperationResult counted = Run(CountRequest(), kCountRule);
  EXPECT_TRUE(counted.success);
  EXPECT_EQ(HandedOver(manager_), std::vector<uint16_t>{refuses.Port()});
}

TEST_F(FanOutTest, SearchKeepsTheBest255Of300Hits) {
  FakeNode a, b, c;
  std::vector<FakeNode*> nodes = {&a, &b, &c};
  for (int n = 0; n < 3; ++n) {
    std::string text;
    for (int j = 0; j < 100; ++j) {
      text += "D" + std::to_string(n) + "_" + std::to_string(j) + ",O," +
              std::to_string(j * 3 + n) + ",";
    }
    nodes[n]->Push(143, FakeReply::SearchResult(100, text));
  }
  UseNodes(nodes);
  OperationResult result = RunSearch();
  ASSERT_TRUE(result.success) << result.error;
  ASSERT_EQ(result.hits.size(), 255u);
  for (int i = 0; i < 255; ++i) ASSERT_EQ(result.hits[i].score, 299 - i) << i;
  EXPECT_STREQ(result.hits[0].D_ID, "D2_99");
}

TEST_F(FanOutTest, SearchWithoutHitsSucceedsOnlyWhenEveryNodeOfTheTableTookPart) {
  FakeNode a, b, c;
  for (FakeNode* node : {&a, &b, &c}) node->SetStanding(143, FakeReply::SearchResult(0, ""));
  UseNodes({&a, &b, &c});
  OperationResult result = RunSearch();
  EXPECT_TRUE(result.success) << result.error;
  EXPECT_TRUE(result.hits.empty());
  EXPECT_EQ(result.error, "");

  // The third node stops answering its probe and goes offline.
  c.SetStanding(144, FakeReply::Close());
  HealthCheck(&manager_);  // the cursor stands on the first node again
  HealthCheck(&manager_);
  HealthCheck(&manager_);
  ASSERT_EQ(+Entries(manager_)[2].online, 0);
  result = RunSearch();
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.hits.empty());
  EXPECT_EQ(result.error, "No matches found.  But, only 2 of the 3 matching nodes were online.");
}

TEST_F(FanOutTest, SearchWithoutHitsAndAFailingNodeFailsWithThatNodesText) {
  FakeNode a, b;
  a.Push(143, FakeReply::Error("template store locked"));
  b.Push(143, FakeReply::SearchResult(0, ""));
  UseNodes({&a, &b});
  OperationResult result = RunSearch();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "template store locked");
  EXPECT_EQ(Faults(), (Rows{{Port(a), "-1", "template store locked"}, {Port(b), "0", ""}}));
}

// Each client search kind, as the front end makes its node request and picks its rule.
TEST_F(FanOutTest, ASearchOfEveryKindSendsItsOwnRequestToEveryNode) {
  FakeNode a, b;
  UseNodes({&a, &b});
  for (FakeNode* node : {&a, &b}) {
    for (uint8_t code : {143, 150, 151, 152}) {
      node->SetStanding(code, FakeReply::SearchResult(1, "X,Y," + std::to_string(code)));
    }
  }
  const EyePositions eyes{11, 12, 13, 14};
  struct Kind {
    const char* name;
    NodeRequest request;
    const OperationRule& rule;
  };
  const Kind kinds[] = {
      {"Search", WithImage(nodeproto::kSearchRequest, "D"), kSearchRule},
      {"SearchWithEyes", WithImage(nodeproto::kSearchRequest, "D", "", eyes), kSearchRule},
      {"SearchVariantA", WithImage(nodeproto::kSearchVariantARequest, "D"), kSearchRule},
      {"SearchVariantB", WithImage(nodeproto::kSearchVariantBRequest, "D", "O"), kSearchRule},
      {"SearchVariantBWithEyes", WithImage(nodeproto::kSearchVariantBRequest, "D", "O", eyes),
       kSearchRule},
      {"SearchAgainstList", ListSearchRequest("L1,L2"), kListSearchRule},
      {"SearchAgainstListWithEyes", ListSearchRequest("L1,L2", eyes), kListSearchRule},
  };
  OperationResult result;
  testing::internal::CaptureStdout();
  for (const Kind& kind : kinds) {
    result = Run(kind.request, kind.rule);
    EXPECT_TRUE(result.success) << kind.name << ": " << result.error;
  }
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(result.hits.size(), 2u);
  EXPECT_EQ(result.hits[0].score, 152);
  for (FakeNode* node : {&a, &b}) {
    EXPECT_EQ(Codes(*node), (std::vector<uint32_t>{144, 143, 143, 150, 151, 151, 152, 152}));
    auto requests = node->Requests();
    uint32_t eye = 0;
    memcpy(&eye, &requests[2].Message()[106], 4);
    EXPECT_EQ(eye, 11u);  // SearchWithEyes passes the eyes
    memcpy(&eye, &requests[1].Message()[106], 4);
    EXPECT_EQ(eye, 0u);  // Search passes zeros
    EXPECT_STREQ(reinterpret_cast<const char*>(&requests[4].Message()[51]), "O");
    memcpy(&eye, &requests[7].Message()[106], 4);
    EXPECT_EQ(eye, 11u);  // SearchAgainstListWithEyes passes the eyes
    // The list follows the image: its length, its text and a zero.
    std::vector<uint8_t> list = requests[6].Message();
    ASSERT_EQ(list.size(), 138u + 4u + 10u + 4u + 5u + 1u);
    EXPECT_EQ(std::string(list.end() - 6, list.end()), std::string("L1,L2\0", 6));
  }
  EXPECT_EQ(Faults().size(), 14u);
}

// A list search traces its steps, each text a line of its own, in the order the steps run; with
// the search trace switched off it writes nothing and answers the same.
TEST_F(FanOutTest, SearchAgainstListWithEyesTracesItsStepsUnlessSwitchedOff) {
  const std::string steps =
      "NodeOperationObject::SearchAgainstListWithEyes() start\n"
      "Operation Thread Search Against O_ID List\n"
      "NodeProtocol::SearchAgainstList() start\n"
      "NodeProtocol::SearchAgainstList() receiving response\n"
      "NodeProtocol::SearchAgainstList() processing response\n"
      "NodeProtocol::SearchAgainstList() end\n"
      "NodeOperationObject::SearchAgainstListWithEyes() getting results\n"
      "OperationThreadAgent::GetSearchResults() start\n"
      "NodeOperationThread::GetSearchResults() start.\n"
      "NodeOperationThread::GetSearchResults() >hitCount = 1\n"
      "NodeOperationThread::GetSearchResults() end.\n"
      "OperationThreadAgent::GetSearchResults() end\n"
      "NodeOperationObject::SearchAgainstListWithEyes() done\n";
  FakeNode a;
  a.Push(152, FakeReply::SearchResult(1, "L1,O1,90"));
  a.Push(152, FakeReply::SearchResult(1, "L1,O1,90"));
  UseNodes({&a});
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "trace on" : "trace off");
    base::SetSearchTrace(on);
    OperationResult result = RunSearch(ListSearchRequest("L"), kListSearchRule);
    base::SetSearchTrace(true);
    EXPECT_TRUE(result.success) << result.error;
    ASSERT_EQ(result.hits.size(), 1u);
    EXPECT_EQ(trace_, on ? steps : "");
  }
}

// Reading each node's search answer writes the lines that the agent and the operation thread
// always wrote: the hit count of a node that answered, only the starts of one that failed.
TEST_F(FanOutTest, ReadingEachNodesSearchAnswerWritesItsTraceLines) {
  FakeNode a, b, c;
  a.Push(143, FakeReply::SearchResult(3, "A1,B1,87,A2,B2,-75,"));
  b.Push(143, FakeReply::Error("gallery offline"));
  c.Push(143, FakeReply::SearchResult(0, ""));
  UseNodes({&a, &b, &c});
  OperationResult result = RunSearch();
  EXPECT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.hits.size(), 3u);
  EXPECT_EQ(trace_,
            "OperationThreadAgent::GetSearchResults() start\n"
            "NodeOperationThread::GetSearchResults() start.\n"
            "NodeOperationThread::GetSearchResults() >hitCount = 3\n"
            "NodeOperationThread::GetSearchResults() end.\n"
            "OperationThreadAgent::GetSearchResults() end\n"
            "OperationThreadAgent::GetSearchResults() start\n"
            "NodeOperationThread::GetSearchResults() start.\n"
            "OperationThreadAgent::GetSearchResults() end\n"
            "OperationThreadAgent::GetSearchResults() start\n"
            "NodeOperationThread::GetSearchResults() start.\n"
            "NodeOperationThread::GetSearchResults() >hitCount = 0\n"
            "NodeOperationThread::GetSearchResults() end.\n"
            "OperationThreadAgent::GetSearchResults() end\n");
}

TEST_F(FanOutTest, ANodeThatNeverAnswersDelaysOnlyItsOwnPartUntilItsTimeOut) {
  ScopedTimeScale fast(100);  // the search's 160-second receive time-out lasts 1.6 s
  FakeNode silent, quick;
  silent.Push(143, FakeReply::Silence());
  quick.Push(143, FakeReply::SearchResult(1, "Q1,QO1,61"));
  UseNodes({&silent, &quick});
  auto started = Clock::now();
  OperationResult result = RunSearch();
  auto took = Clock::now() - started;
  ASSERT_TRUE(result.success) << result.error;
  EXPECT_GE(took, milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(30));
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_STREQ(result.hits[0].D_ID, "Q1");
  Rows faults = Faults();
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0][0], Port(silent));
  EXPECT_EQ(faults[0][1], "-1");
  EXPECT_NE(faults[0][2].find("(10060)"), std::string::npos) << faults[0][2];
  EXPECT_EQ(faults[1], (std::vector<std::string>{Port(quick), "0", ""}));
}

// A match is a match byte of 1 or more; the result keeps the low 16 bits of the node's score.
TEST_F(FanOutTest, VerifyTakesTheFirstMatchInSelectionOrder) {
  FakeNode a, b, c;
  a.Push(141, FakeReply::Verified(0, 12));
  b.Push(141, FakeReply::Verified(1, 77));
  c.Push(141, FakeReply::Verified(1, 99));
  UseNodes({&a, &b, &c});
  const NodeRequest withEyes =
      WithImage(nodeproto::kVerifyRequest, "D", "O", EyePositions{1, 2, 3, 4});
  OperationResult result = Run(withEyes, kVerifyRule);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.match, 1);
  EXPECT_EQ(result.verifyScore, 77);
  EXPECT_EQ(result.error, "");
  uint32_t eye = 0;
  memcpy(&eye, &c.Requests()[1].Message()[106], 4);
  EXPECT_EQ(eye, 1u);

  const NodeRequest verify = WithImage(nodeproto::kVerifyRequest, "D", "O");
  for (FakeNode* node : {&a, &b, &c}) node->Push(141, FakeReply::Verified(0, 40));
  result = Run(verify, kVerifyRule);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.match, 0);
  EXPECT_EQ(result.verifyScore, 0);

  a.Push(141, FakeReply::Verified(0, 5));
  b.Push(141, FakeReply::Verified(2, 70000));
  c.Push(141, FakeReply::Verified(1, 1));
  result = Run(verify, kVerifyRule);
  EXPECT_EQ(result.match, 1);
  EXPECT_EQ(result.verifyScore, 4464);

  a.Push(141, FakeReply::Error("first"));
  b.Push(141, FakeReply::Verified(1, 0xFFFFFFB3u));
  c.Push(141, FakeReply::Verified(0, 0));
  result = Run(verify, kVerifyRule);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.match, 1);
  EXPECT_EQ(result.verifyScore, -77);
  EXPECT_EQ(result.error, "");

  a.Push(141, FakeReply::Error("first"));
  b.Push(141, FakeReply::Error("second"));
  c.Push(141, FakeReply::Error("third"));
  result = Run(verify, kVerifyRule);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "third");
  EXPECT_TRUE(Faults().empty());  // only searches record node faults
}

TEST_F(FanOutTest, HowManySumsTheAnsweringNodes) {
  FakeNode a, b, c;
  UseNodes({&a, &b, &c});
  a.Push(144, FakeReply::HowManyResult("10"));
  b.Push(144, FakeReply::HowManyResult("20"));
  c.Push(144, FakeReply::Error("counting failed"));
  OperationResult result = Run(CountRequest(), kCountRule);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.count, 30u);
  EXPECT_EQ(result.error, "");

  for (FakeNode* node : {&a, &b, &c}) node->Push(144, FakeReply::Error("down"));
  result = Run(CountRequest(), kCountRule);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "down");
}

TEST_F(FanOutTest, CompareTriesNodesUntilOneSucceedsAndSignExtendsItsScore) {
  FakeNode a, b, c;
  a.Push(145, FakeReply::Error("cannot compare"));
  b.Push(145, FakeReply::CompareResult(0xFFFFFFFBu));
  UseNodes({&a, &b, &c});
  OperationResult result = Run(CompareRequest(), kCompareRule);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.score, -5);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(Codes(c), (std::vector<uint32_t>{144}));  // never tried

  a.Push(145, FakeReply::CompareResult(70000));  // the low 16 bits: 4464
  result = Run(CompareRequest(), kCompareRule);
  EXPECT_EQ(result.score, 4464);
}

TEST_F(FanOutTest, EnrollCountsEveryNodeItTriesAndEnrollWithEyesOnlyTheAcceptingOne) {
  FakeNode a, b, c;
  UseNodes({&a, &b, &c});  // counts 1, 2, 3
  a.Push(140, FakeReply::Error("first full"));
  b.Push(140, FakeReply::Error("second full"));
  c.Push(140, FakeReply::Enrolled());
  OperationResult result = Run(WithImage(nodeproto::kEnrollRequest, "D1", "O1"), kEnrollRule);
  EXPECT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.error, "");
  std::vector<NodeEntry> entries = Entries(manager_);
  EXPECT_EQ(+entries[0].recordCount, 2);
  EXPECT_EQ(+entries[1].recordCount, 3);
  EXPECT_EQ(+entries[2].recordCount, 4);

  // Counts now 2, 3, 4: the same order.
  a.Push(140, FakeReply::Error("first full"));
  b.Push(140, FakeReply::Error("second full"));
  c.Push(140, FakeReply::Enrolled());
  result = Run(WithImage(nodeproto::kEnrollRequest, "D2", "O2", EyePositions{1, 2, 3, 4}),
               kEnrollWithEyesRule);
  EXPECT_TRUE(result.success) << result.error;
  entries = Entries(manager_);
  EXPECT_EQ(+entries[0].recordCount, 2);
  EXPECT_EQ(+entries[1].recordCount, 3);
  EXPECT_EQ(+entries[2].recordCount, 5);

  // A flagged answer (176) is not counted by EnrollWithEyes.
  a.Push(140, FakeReply::Enrolled(true));
  result = Run(WithImage(nodeproto::kEnrollRequest, "D3", "O3"), kEnrollWithEyesRule);
  EXPECT_TRUE(result.success) << result.error;
  EXPECT_EQ(+Entries(manager_)[0].recordCount, 2);
  EXPECT_EQ(Codes(b), (std::vector<uint32_t>{144, 140, 140}));

  // Every node fails: the last node's text.
  a.Push(140, FakeReply::Error("first full"));
  b.Push(140, FakeReply::Error("second full"));
  c.Push(140, FakeReply::Error("third full"));
  result = Run(WithImage(nodeproto::kEnrollRequest, "D4", "O4"), kEnrollRule);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "third full");
}

TEST_F(FanOutTest, DeleteAsksTheStoreThenTheNodesOneAfterAnother) {
  FakeNode a, b;
  UseNodes({&a, &b});
  const NodeRequest remove = Request(nodeproto::kDeleteRequest, "D1", "O1");
  EXPECT_TRUE(Run(remove, kDeleteRule).success);
  EXPECT_EQ(Codes(a), (std::vector<uint32_t>{144}));
  EXPECT_EQ(Codes(b), (std::vector<uint32_t>{144}));

  AddRecord("D1", "O1");
  a.Push(142, FakeReply::Error("not here").After(500));
  b.Push(142, FakeReply::Deleted());
  OperationResult result;
  std::thread request([&] { result = Run(remove, kDeleteRule); });
  ASSERT_TRUE(a.WaitForRequests(2, 5000));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(b.RequestCount(), 1u);  // the second node waits for the first one's answer
  request.join();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.error, "");
  ASSERT_EQ(b.RequestCount(), 2u);
  std::vector<uint8_t> message = b.Requests()[1].Message();
  EXPECT_EQ(message[0], 142);
  EXPECT_STREQ(reinterpret_cast<const char*>(&message[1]), "D1");
  EXPECT_STREQ(reinterpret_cast<const char*>(&message[51]), "O1");

  a.Push(142, FakeReply::Error("not here"));
  b.Push(142, FakeReply::Error("gone already"));
  result = Run(remove, kDeleteRule);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "gone already");
  EXPECT_EQ(store_.Lookups(), (std::vector<std::pair<std::string, std::string>>(3, {"D1", "O1"})));

  // A lookup that cannot be run sends the Delete to the nodes.
  store_.FailLookups(true);
  a.Push(142, FakeReply::Deleted());
  EXPECT_TRUE(Run(Request(nodeproto::kDeleteRequest, "D9", "O9"), kDeleteRule).success);
  EXPECT_EQ(a.RequestCount(), 4u);
}

// A failure carries one line of at most 255 characters, whatever the node sent and whichever merge
// reports it.
TEST_F(FanOutTest, FailureTextsAreBoundedTo255Characters) {
  FakeNode a;
  UseNodes({&a});
  const std::string longText = "a rather long failure text " + std::string(400, 'x');
  for (uint8_t code : {140, 141, 142, 143, 144}) a.SetStanding(code, FakeReply::Error(longText));
  AddRecord("D", "O");
  struct Kind {
    const char* name;
    NodeRequest request;
    const OperationRule& rule;
  };
  const Kind kinds[] = {
      {"HowMany", CountRequest(), kCountRule},
      {"Enroll", WithImage(nodeproto::kEnrollRequest, "D", "O"), kEnrollRule},
      {"Verify", WithImage(nodeproto::kVerifyRequest, "D", "O"), kVerifyRule},
      {"Delete", Request(nodeproto::kDeleteRequest, "D", "O"), kDeleteRule},
      {"Search", SearchRequest(), kSearchRule},
  };
  for (const Kind& kind : kinds) {
    testing::internal::CaptureStdout();
    OperationResult result = Run(kind.request, kind.rule);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result.success) << kind.name;
    EXPECT_EQ(result.error, longText.substr(0, 255)) << kind.name;
  }
}

// The waiter does not sleep out the rule's poll interval (500 ms for a count) before it looks
// again: the last node's completion wakes it. Real time, no compression; the best of three
// runs, so that one slow run on a loaded machine does not decide.
TEST_F(FanOutTest, CompletionWakesTheWaiterLongBeforeThePollInterval) {
  static_assert(kCountRule.pollMs == 500);
  ScopedTimeScale real(1);
  FakeNode a, b;
  UseNodes({&a, &b});  // they answer 1 and 2 at once
  auto best = Clock::duration::max();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto started = Clock::now();
    OperationResult result = Run(CountRequest(), kCountRule);
    best = std::min(best, Clock::now() - started);
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.count, 3u);
  }
  RecordProperty("bestMilliseconds",
                 static_cast<int>(std::chrono::duration_cast<milliseconds>(best).count()));
  EXPECT_LT(best, milliseconds(250))
      << std::chrono::duration_cast<milliseconds>(best).count() << " ms";
}

// A table that lists one node twice gives one request two operations on it, one after the other,
// through the first entry's worker and its one connection.
TEST_F(FanOutTest, ANodeListedTwiceAnswersForBothEntries) {
  FakeNode a;
  UseNodes({&a, &a});
  ASSERT_EQ(manager_.GetNodeCount(), 2);
  OperationResult result = Run(CountRequest(), kCountRule);
  ASSERT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.count, 4u);  // the node now answers 2, for each entry
  EXPECT_EQ(Codes(a), (std::vector<uint32_t>{144, 144, 144, 144}));
  EXPECT_EQ(a.AcceptedConnections(), 1);
}

std::atomic<int> g_starts{0};

// Refuses the first worker start, then starts workers as usual.
bool RefuseFirstStart(std::function<void()> body) {
  if (g_starts.fetch_add(1) == 0) return false;
  return platform::StartDetachedThread(std::move(body));
}

bool RefuseEveryStart(std::function<void()>) {
  return false;
}

// An operation over every node at once asks its first node on the requesting thread and each
// other node on that node's worker thread, started by the node's first such operation. A thread
// that cannot be started fails that operation's part on that node alone, in the operation's
// words, and the node's next operation tries again; a node whose thread runs needs no new one.
// An operation that asks one node at a time (delete, enrolment, compare) needs no worker thread.
TEST_F(FanOutTest, ANodeWhoseWorkerCannotBeStartedFailsOnlyItsOwnPart) {
  FakeNode a, b, c;
  UseNodesWithoutProbes({&a, &b, &c});
  a.SetStanding(143, FakeReply::SearchResult(1, "A,OA,80,"));
  {
    ScopedThreadStarter refuseAll(RefuseEveryStart);
    OperationResult result = RunSearch();
    EXPECT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.hits.size(), 1u);
    EXPECT_EQ(Faults(), (Rows{{Port(a), "0", ""},
                              {Port(b), "-1", "Search failed to create operational thread."},
                              {Port(c), "-1", "Search failed to create operational thread."}}));
    result = Run(CountRequest(), kCountRule);
    EXPECT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.count, 1u);  // the first node's alone

    AddRecord("D1", "O1");
    for (FakeNode* node : {&a, &b, &c}) node->Push(142, FakeReply::Deleted());
    result = Run(Request(nodeproto::kDeleteRequest, "D1", "O1"), kDeleteRule);
    EXPECT_TRUE(result.success) << result.error;
    EXPECT_EQ(Faults().size(), 3u);  // a delete records nothing
  }
  {
    g_starts.store(0);
    ScopedThreadStarter refuseFirst(RefuseFirstStart);
    OperationResult result = Run(CountRequest(), kCountRule);
    EXPECT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.count, 4u);  // the first and the third node's
  }
  {
    ScopedThreadStarter refuseAll(RefuseEveryStart);
    OperationResult result = Run(CountRequest(), kCountRule);
    EXPECT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.count, 4u);  // the third node's thread runs on
  }
  OperationResult result = Run(CountRequest(), kCountRule);
  EXPECT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.count, 6u);  // the second node's thread could be started at last
  EXPECT_EQ(Codes(a), (std::vector<uint32_t>{143, 144, 142, 144, 144, 144}));
  EXPECT_EQ(Codes(b), (std::vector<uint32_t>{142, 144}));
  EXPECT_EQ(Codes(c), (std::vector<uint32_t>{142, 144, 144, 144}));
}

TEST_F(FanOutTest, RunOnNodeAnswersForATableNodeAndFailsForAnyOther) {
  FakeNode a;
  UseNodes({&a});
  a.Push(144, FakeReply::HowManyResult("42"));
  NodeAnswer answer = RunOnNode(&manager_, a.Host(), a.Port(), CountRequest());
  EXPECT_TRUE(answer.success) << answer.text;
  EXPECT_EQ(answer.count, 42u);

  answer = RunOnNode(&manager_, "10.0.0.1", 4000, CountRequest());
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.text, "No Operation Thread Object Available.");
  answer = RunOnNode(nullptr, a.Host(), a.Port(), CountRequest());
  EXPECT_EQ(answer.text, "No Operation Thread Object Available.");
  EXPECT_EQ(a.RequestCount(), 2u);
}

// A restarted listener probes every node without the processor mutex while a request of an
// earlier connection still runs on the same node: the probe waits for the request's node
// operation and its result, and each side gets its own answer.
TEST_F(FanOutTest, AProbeOfANodeInUseWaitsForTheRequestAndBothGetTheirAnswers) {
  FakeNode node;
  UseNodes({&node});
  node.Push(143, FakeReply::SearchResult(1, "S1,SO1,42").After(400));
  node.SetStanding(144, FakeReply::HowManyResult("17"));
  OperationResult result;
  testing::internal::CaptureStdout();
  std::thread client([&] { result = Run(SearchRequest(), kSearchRule); });
  ASSERT_TRUE(node.WaitForRequests(2, 5000));  // the start-up probe and the search
  HealthCheck(&manager_);                      // the restarted listener's probe
  client.join();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(result.success) << result.error;
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_STREQ(result.hits[0].D_ID, "S1");
  EXPECT_EQ(result.hits[0].score, 42);
  EXPECT_EQ(+Entries(manager_)[0].recordCount, 17);
  EXPECT_EQ(Codes(node), (std::vector<uint32_t>{144, 143, 144}));
  EXPECT_EQ(node.AcceptedConnections(), 1);
}

// The other way round: a request that arrives while the listener's probe runs on its node waits
// for the probe.
TEST_F(FanOutTest, ARequestOnANodeBeingProbedWaitsForTheProbe) {
  FakeNode node;
  UseNodes({&node});
  node.Push(144, FakeReply::HowManyResult("23").After(400));
  node.Push(143, FakeReply::SearchResult(1, "S2,SO2,11"));
  std::thread listener([&] { HealthCheck(&manager_); });
  ASSERT_TRUE(node.WaitForRequests(2, 5000));
  OperationResult result = RunSearch();
  listener.join();
  ASSERT_TRUE(result.success) << result.error;
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_STREQ(result.hits[0].D_ID, "S2");
  EXPECT_EQ(+Entries(manager_)[0].recordCount, 23);
  EXPECT_EQ(Codes(node), (std::vector<uint32_t>{144, 144, 143}));
}

}  // namespace

}  // namespace distribution
