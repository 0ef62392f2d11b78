// The operation fan-out against fake nodes on loopback and a node list in the local database:
// the three combination patterns, the merge of the searches, the database records, and one
// operation at a time per node when a restarted listener probes nodes that a request uses.
#include "distribution/node_operation_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "distribution/distribution_test_support.h"
#include "platform/test_support.h"

namespace {

using distribution_testing::AnswerCount;
using distribution_testing::Entries;
using distribution_testing::FakeNode;
using distribution_testing::FakeReply;
using distribution_testing::NodeListDatabase;
using distribution_testing::ProbeAllNodes;
using distribution_testing::ScopedTimeScale;

// Ten bytes; every call passes length 10, the whole vector.
const std::vector<uint8_t> kImage = {'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8};
constexpr int32_t kErrorSize = 256;

// Each test gets a fresh node-list database, manager and object. object_ is declared after
// manager_, so it is built with a pointer to an already constructed manager.
class FanOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(database_.error(), "");
    // The buffer is filled with 'x' and no terminator, so every string check passes only if the
    // operation itself wrote a terminated text or cleared the buffer.
    memset(error_, 'x', sizeof error_);
  }

  // Lists the nodes in the database in the given order, loads the table and runs the start-up
  // probes. Node i answers the count i + 1, so the selection follows the list; a stopped node
  // stays offline.
  void UseNodes(const std::vector<FakeNode*>& nodes) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      // Node i reports i + 1 records, so the fewest-records-first selection follows the order of
      // the list.
      AnswerCount(*nodes[i], std::to_string(i + 1));
      ASSERT_EQ(database_.AddNode(*nodes[i]), "");
    }
    ASSERT_TRUE(manager_.LoadNodeTable());
    // These start-up probes are the 144 requests that open every node's request list in the checks
    // below.
    ProbeAllNodes(manager_);
  }

  db::testing::Rows Faults() {
    // Ordered by fault_id, so the rows appear in the order the faults were recorded.
    return database_.Query(
        "SELECT port::text, fault_code::text, fault_text FROM qor_fr_node_fault ORDER BY fault_id");
  }

  // Runs a search and captures its trace lines.
  bool RunSearch(std::vector<SearchHit>* hits, uint16_t* count) {
    // The hit array gets 255 slots before the call and is cut to *count afterwards, so only filled
    // hits are compared.
    hits->assign(255, SearchHit{});
    testing::internal::CaptureStdout();
    bool ok = object_.Search("D1", kImage.data(), 10, hits->data(), 255, count, error_, kErrorSize);
    trace_ = testing::internal::GetCapturedStdout();
    hits->resize(*count);
    return ok;
  }

  // Request codes in the order the node received them.
  std::vector<uint32_t> Codes(const FakeNode& node) {
    std::vector<uint32_t> codes;
    for (const auto& request : node.Requests()) codes.push_back(request.Code());
    return codes;
  }

  platform::testing::TempEventLog eventLog_;
  NodeListDatabase database_;
  DistributionManager manager_;
  NodeOperationObject object_{&manager_};
  char error_[kErrorSize];
  std::string trace_;
};

std::string Port(const FakeNode& node) {
  return std::to_string(node.Port());
}

TEST_F(FanOutTest, WithoutOnlineNodesEveryOperationFailsButAnUnknownDelete) {
  // This manager's node table is not loaded yet, so HowMany fails and resets the count from 9 to
  // 0.
  NodeOperationObject unloaded(&manager_);
  uint32_t count = 9;
  EXPECT_FALSE(unloaded.HowMany(&count, error_, kErrorSize));
  EXPECT_STREQ(error_, "No Matching Nodes Available");
  EXPECT_EQ(count, 0u);

  FakeNode down;
  // Stopped before the probes, so the node is listed but stays offline.
  down.Stop();
  UseNodes({&down});
  ASSERT_EQ(manager_.GetNodeCount(), 1);
  EyePositions eyes;
  // Every output starts at 7 to show that each operation resets it even when failing.
  uint8_t match = 7;
  int16_t score = 7;
  int32_t compareScore = 7;
  uint16_t hits = 7;
  std::vector<SearchHit> hitArray(255);
  const char* text = "No Matching Nodes Available";
  EXPECT_FALSE(object_.Enroll("D", "O", kImage.data(), 10, error_, kErrorSize));
  EXPECT_STREQ(error_, text);
  EXPECT_FALSE(object_.EnrollWithEyes("D", "O", kImage.data(), 10, eyes, error_, kErrorSize));
  EXPECT_STREQ(error_, text);
  EXPECT_FALSE(object_.Verify("D", "O", kImage.data(), 10, &match, &score, error_, kErrorSize));
  EXPECT_STREQ(error_, text);
  EXPECT_EQ(match, 0);
  EXPECT_EQ(score, 0);
  EXPECT_FALSE(object_.Compare(kImage.data(), 10, eyes, kImage.data(), 10, eyes, &compareScore,
                               error_, kErrorSize));
  EXPECT_STREQ(error_, text);
  EXPECT_EQ(compareScore, 0);
  EXPECT_FALSE(object_.HowMany(&count, error_, kErrorSize));
  EXPECT_STREQ(error_, text);
  EXPECT_FALSE(object_.SearchVariantA("D", kImage.data(), 10, hitArray.data(), 255, &hits, error_,
                                      kErrorSize));
  EXPECT_STREQ(error_, text);
  EXPECT_EQ(hits, 0);
  // A record that the database does not know is deleted at once, without asking any node.
  EXPECT_TRUE(object_.Delete("D", "O", error_, kErrorSize));
  EXPECT_STREQ(error_, "");
  // Once the database knows D/O, Delete goes on to node selection and fails like the other
  // operations.
  ASSERT_EQ(database_.database().Execute("INSERT INTO Z7_FR_Record VALUES ('D', 'O', 3)"), "");
  EXPECT_FALSE(object_.Delete("D", "O", error_, kErrorSize));
  EXPECT_STREQ(error_, text);
}

TEST_F(FanOutTest, SearchMergesTheAnsweringNodesByScoreAndRecordsEveryNode) {
  FakeNode p, q, r;
  // q closes its connection instead of answering. r's hit text ends in a comma, which the merge
  // must tolerate.
  p.Push(143, FakeReply::SearchResult(2, "P1,OP1,50,P2,OP2,90"));
  q.Push(143, FakeReply::Close());
  r.Push(143, FakeReply::SearchResult(2, "R1,OR1,90,R2,OR2,70,"));
  UseNodes({&p, &q, &r});
  std::vector<SearchHit> hits;
  uint16_t count = 99;
  ASSERT_TRUE(RunSearch(&hits, &count)) << error_;
  EXPECT_STREQ(error_, "");
  ASSERT_EQ(count, 4);
  std::vector<std::pair<int, std::string>> merged;
  for (const SearchHit& hit : hits) merged.emplace_back(hit.score, hit.D_ID);
  // Hits are ordered by falling score. At the tie of 90, P2 stays ahead of R1, since p precedes r
  // in the selection.
  EXPECT_EQ(merged, (std::vector<std::pair<int, std::string>>{
                        {90, "P2"}, {90, "R1"}, {70, "R2"}, {50, "P1"}}));
  EXPECT_STREQ(hits[0].O_ID, "OP2");
  // Every node gets a fault row: 0 with empty text for an answer, -1 with a text for q's closed
  // connection.
  EXPECT_EQ(Faults(), (db::testing::Rows{{Port(p), "0", ""},
                                         {Port(q), "-1", "No response from Node Service."},
                                         {Port(r), "0", ""}}));
}

TEST_F(FanOutTest, SearchKeepsTheBest255Of300Hits) {
  FakeNode a, b, c;
  std::vector<FakeNode*> nodes = {&a, &b, &c};
  // Node n reports the scores j * 3 + n for j from 0 to 99, so the three nodes cover 0 to 299 once
  // each. The best 255 are 299 down to 45.
  for (int n = 0; n < 3; ++n) {
    std::string text;
    for (int j = 0; j < 100; ++j) {
      text += "D" + std::to_string(n) + "_" + std::to_string(j) + ",O," +
              std::to_string(j * 3 + n) + ",";
    }
    nodes[n]->Push(143, FakeReply::SearchResult(100, text));
  }
  UseNodes(nodes);
  std::vector<SearchHit> hits;
  uint16_t count = 0;
  ASSERT_TRUE(RunSearch(&hits, &count)) << error_;
  ASSERT_EQ(count, 255);
  for (int i = 0; i < 255; ++i) ASSERT_EQ(hits[i].score, 299 - i) << i;
  // 299 = 99 * 3 + 2, so the top hit is node 2's hit number 99.
  EXPECT_STREQ(hits[0].D_ID, "D2_99");
}

TEST_F(FanOutTest, SearchWithoutHitsSucceedsOnlyWhenEveryNodeOfTheTableTookPart) {
  FakeNode a, b, c;
  for (FakeNode* node : {&a, &b, &c}) node->SetStanding(143, FakeReply::SearchResult(0, ""));
  UseNodes({&a, &b, &c});
  std::vector<SearchHit> hits;
  uint16_t count = 5;
  EXPECT_TRUE(RunSearch(&hits, &count)) << error_;
  EXPECT_EQ(count, 0);
  EXPECT_STREQ(error_, "");

  // The third node stops answering its probe and goes offline.
  c.SetStanding(144, FakeReply::Close());
  HealthCheck(&manager_);  // the cursor stands on the first node again
  HealthCheck(&manager_);
  HealthCheck(&manager_);
  ASSERT_EQ(+Entries(manager_)[2].online, 0);
  EXPECT_FALSE(RunSearch(&hits, &count));
  EXPECT_EQ(count, 0);
  // With no hits and a node of the table offline, the search fails with a text naming 2 online of
  // 3.
  EXPECT_STREQ(error_, "No matches found.  But, only 2 of the 3 matching nodes were online.");
}

TEST_F(FanOutTest, SearchWithoutHitsAndAFailingNodeFailsWithThatNodesText) {
  FakeNode a, b;
  // A failing node plus a node without hits makes the search fail with the failing node's text.
  // Both nodes still get a fault row.
  a.Push(143, FakeReply::Error("template store locked"));
  b.Push(143, FakeReply::SearchResult(0, ""));
  UseNodes({&a, &b});
  std::vector<SearchHit> hits;
  uint16_t count = 0;
  EXPECT_FALSE(RunSearch(&hits, &count));
  EXPECT_STREQ(error_, "template store locked");
  EXPECT_EQ(Faults(),
            (db::testing::Rows{{Port(a), "-1", "template store locked"}, {Port(b), "0", ""}}));
}

TEST_F(FanOutTest, ASearchOfEveryKindSendsItsOwnRequestToEveryNode) {
  FakeNode a, b;
  UseNodes({&a, &b});
  for (FakeNode* node : {&a, &b}) {
    for (uint8_t code : {143, 150, 151, 152}) {
      node->SetStanding(code, FakeReply::SearchResult(1, "X,Y," + std::to_string(code)));
    }
  }
  EyePositions eyes{11, 12, 13, 14};
  std::vector<SearchHit> hits(255);
  uint16_t count = 0;
  testing::internal::CaptureStdout();
  struct Run {
    uint8_t code;
    bool ok;
  };
  // The braced list is evaluated left to right, so the seven searches run in this order and the
  // request codes below follow it.
  std::vector<Run> runs = {
      {143, object_.Search("D", kImage.data(), 10, hits.data(), 255, &count, error_, kErrorSize)},
      {143, object_.SearchWithEyes("D", kImage.data(), 10, eyes, hits.data(), 255, &count, error_,
                                   kErrorSize)},
      {150, object_.SearchVariantA("D", kImage.data(), 10, hits.data(), 255, &count, error_,
                                   kErrorSize)},
      {151, object_.SearchVariantB("D", "O", kImage.data(), 10, hits.data(), 255, &count, error_,
                                   kErrorSize)},
      {151, object_.SearchVariantBWithEyes("D", "O", kImage.data(), 10, eyes, hits.data(), 255,
                                           &count, error_, kErrorSize)},
      {152, object_.SearchAgainstList("D", "L1,L2", kImage.data(), 10, hits.data(), 255, &count,
                                      error_, kErrorSize)},
      {152, object_.SearchAgainstListWithEyes("D", "L1,L2", kImage.data(), 10, eyes, hits.data(),
                                              255, &count, error_, kErrorSize)},
  };
  testing::internal::GetCapturedStdout();
  for (const Run& run : runs) EXPECT_TRUE(run.ok) << int(run.code);
  // The last run, the list search, returns one hit per node, each scoring 152.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(hits[0].score, 152);
  for (FakeNode* node : {&a, &b}) {
    // One probe, then one request per search call on each node: the two eye variants share their
    // plain variant's code.
    EXPECT_EQ(Codes(*node), (std::vector<uint32_t>{144, 143, 143, 150, 151, 151, 152, 152}));
    auto requests = node->Requests();
    uint32_t eye = 0;
    // Offset 106 holds the first eye position as four bytes. requests[2] comes from SearchWithEyes
    // and requests[1] from Search.
    memcpy(&eye, &requests[2].Message()[106], 4);
    EXPECT_EQ(eye, 11u);  // SearchWithEyes passes the eyes
    memcpy(&eye, &requests[1].Message()[106], 4);
    EXPECT_EQ(eye, 0u);  // Search passes zeros
    // requests[4] comes from SearchVariantB, which sends the object id at offset 51.
    EXPECT_STREQ(reinterpret_cast<const char*>(&requests[4].Message()[51]), "O");
  }
  // Seven searches on two nodes give 14 fault rows, one per node per search.
  EXPECT_EQ(Faults().size(), 14u);
}

TEST_F(FanOutTest, SearchAgainstListWithEyesTracesItsSteps) {
  FakeNode a;
  a.Push(152, FakeReply::SearchResult(0, ""));
  UseNodes({&a});
  std::vector<SearchHit> hits(255);
  uint16_t count = 0;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(object_.SearchAgainstListWithEyes("D", "L", kImage.data(), 10, EyePositions{},
                                                hits.data(), 255, &count, error_, kErrorSize));
  std::string trace = testing::internal::GetCapturedStdout();
  // Each marker is searched with its leading newline, so it must begin a line of the trace.
  size_t start = trace.find("\nNodeOperationObject::SearchAgainstListWithEyes() start");
  size_t results = trace.find("NodeOperationObject::SearchAgainstListWithEyes() getting results");
  size_t agent = trace.find("\nOperationThreadAgent::GetSearchResults() start");
  size_t done = trace.find("\nNodeOperationObject::SearchAgainstListWithEyes() done");
  ASSERT_NE(start, std::string::npos) << trace;
  ASSERT_NE(results, std::string::npos) << trace;
  ASSERT_NE(agent, std::string::npos) << trace;
  ASSERT_NE(done, std::string::npos) << trace;
  EXPECT_LT(start, results);
  EXPECT_LT(results, agent);
  EXPECT_LT(agent, done);
  // The done line must be the last output of the call.
  EXPECT_EQ(done + strlen("\nNodeOperationObject::SearchAgainstListWithEyes() done"), trace.size());
}

TEST_F(FanOutTest, ANodeThatNeverAnswersDelaysOnlyItsOwnPartUntilItsTimeOut) {
  ScopedTimeScale fast(100);  // the search's 160-second receive time-out lasts 1.6 s
  FakeNode silent, quick;
  silent.Push(143, FakeReply::Silence());
  quick.Push(143, FakeReply::SearchResult(1, "Q1,QO1,61"));
  UseNodes({&silent, &quick});
  auto started = std::chrono::steady_clock::now();
  std::vector<SearchHit> hits;
  uint16_t count = 0;
  ASSERT_TRUE(RunSearch(&hits, &count)) << error_;
  auto took = std::chrono::steady_clock::now() - started;
  // At least 1.4 s shows the search waited for the silent node's scaled time-out. The 30 s bound
  // shows it did not wait much longer.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(30));
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(hits[0].D_ID, "Q1");
  db::testing::Rows faults = Faults();
  // The silent node's fault is recorded first, then the quick node's success row.
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0][0], Port(silent));
  EXPECT_EQ(faults[0][1], "-1");
  EXPECT_NE(faults[0][2].find("(10060)"), std::string::npos) << faults[0][2];
  EXPECT_EQ(faults[1], (std::vector<std::string>{Port(quick), "0", ""}));
}

TEST_F(FanOutTest, VerifyTakesTheFirstMatchInSelectionOrder) {
  FakeNode a, b, c;
  // a answers without a match, b matches with 77 and c with 99. The result takes b's 77.
  a.Push(141, FakeReply::Verified(0, 12));
  b.Push(141, FakeReply::Verified(1, 77));
  c.Push(141, FakeReply::Verified(1, 99));
  UseNodes({&a, &b, &c});
  uint8_t match = 0;
  int16_t score = 0;
  EXPECT_TRUE(object_.VerifyWithEyes("D", "O", kImage.data(), 10, EyePositions{1, 2, 3, 4}, &match,
                                     &score, error_, kErrorSize));
  EXPECT_EQ(match, 1);
  EXPECT_EQ(score, 77);
  EXPECT_STREQ(error_, "");

  // Every node answers without a match: success with match 0 and score 0.
  for (FakeNode* node : {&a, &b, &c}) node->Push(141, FakeReply::Verified(0, 40));
  EXPECT_TRUE(object_.Verify("D", "O", kImage.data(), 10, &match, &score, error_, kErrorSize));
  EXPECT_EQ(match, 0);
  EXPECT_EQ(score, 0);

  a.Push(141, FakeReply::Error("first"));
  b.Push(141, FakeReply::Error("second"));
  c.Push(141, FakeReply::Error("third"));
  EXPECT_FALSE(object_.Verify("D", "O", kImage.data(), 10, &match, &score, error_, kErrorSize));
  // All three fail, and the buffer keeps the last node's text.
  EXPECT_STREQ(error_, "third");
  EXPECT_TRUE(Faults().empty());  // only searches record node faults
}

TEST_F(FanOutTest, HowManySumsTheAnsweringNodes) {
  FakeNode a, b, c;
  UseNodes({&a, &b, &c});
  // Pushed after UseNodes, so these answers go to HowMany and not to the start-up probes.
  a.Push(144, FakeReply::HowManyResult("10"));
  b.Push(144, FakeReply::HowManyResult("20"));
  c.Push(144, FakeReply::Error("counting failed"));
  uint32_t count = 0;
  EXPECT_TRUE(object_.HowMany(&count, error_, kErrorSize));
  EXPECT_EQ(count, 30u);
  EXPECT_STREQ(error_, "");

  for (FakeNode* node : {&a, &b, &c}) node->Push(144, FakeReply::Error("down"));
  // Every node fails, so HowMany fails with the last text.
  EXPECT_FALSE(object_.HowMany(&count, error_, kErrorSize));
  EXPECT_STREQ(error_, "down");
}

TEST_F(FanOutTest, CompareTriesNodesUntilOneSucceedsAndSignExtendsItsScore) {
  FakeNode a, b, c;
  a.Push(145, FakeReply::Error("cannot compare"));
  b.Push(145, FakeReply::CompareResult(0xFFFFFFFBu));
  UseNodes({&a, &b, &c});
  int32_t score = 0;
  EXPECT_TRUE(object_.Compare(kImage.data(), 10, EyePositions{}, kImage.data(), 10, EyePositions{},
                              &score, error_, kErrorSize));
  EXPECT_EQ(score, -5);
  EXPECT_STREQ(error_, "");
  // c received only its probe, because b's success ended the tries.
  EXPECT_EQ(Codes(c), (std::vector<uint32_t>{144}));  // never tried
}

TEST_F(FanOutTest, EnrollCountsEveryNodeItTriesAndEnrollWithEyesOnlyTheAcceptingOne) {
  FakeNode a, b, c;
  UseNodes({&a, &b, &c});  // counts 1, 2, 3
  a.Push(140, FakeReply::Error("first full"));
  b.Push(140, FakeReply::Error("second full"));
  c.Push(140, FakeReply::Enrolled());
  EXPECT_TRUE(object_.Enroll("D1", "O1", kImage.data(), 10, error_, kErrorSize)) << error_;
  EXPECT_STREQ(error_, "");
  std::vector<NodeEntry> entries = Entries(manager_);
  // Every tried node was counted: 1, 2, 3 became 2, 3, 4.
  EXPECT_EQ(+entries[0].recordCount, 2);
  EXPECT_EQ(+entries[1].recordCount, 3);
  EXPECT_EQ(+entries[2].recordCount, 4);

  // Counts now 2, 3, 4: the same order.
  a.Push(140, FakeReply::Error("first full"));
  b.Push(140, FakeReply::Error("second full"));
  c.Push(140, FakeReply::Enrolled());
  EXPECT_TRUE(object_.EnrollWithEyes("D2", "O2", kImage.data(), 10, EyePositions{1, 2, 3, 4},
                                     error_, kErrorSize));
  entries = Entries(manager_);
  // Only the accepting third node was counted, going from 4 to 5.
  EXPECT_EQ(+entries[0].recordCount, 2);
  EXPECT_EQ(+entries[1].recordCount, 3);
  EXPECT_EQ(+entries[2].recordCount, 5);

  // A flagged answer (176) is not counted by EnrollWithEyes.
  a.Push(140, FakeReply::Enrolled(true));
  EXPECT_TRUE(
      object_.EnrollWithEyes("D3", "O3", kImage.data(), 10, EyePositions{}, error_, kErrorSize));
  EXPECT_EQ(+Entries(manager_)[0].recordCount, 2);
  EXPECT_EQ(Codes(b), (std::vector<uint32_t>{144, 140, 140}));

  // Every node fails: the last node's text.
  a.Push(140, FakeReply::Error("first full"));
  b.Push(140, FakeReply::Error("second full"));
  c.Push(140, FakeReply::Error("third full"));
  EXPECT_FALSE(object_.Enroll("D4", "O4", kImage.data(), 10, error_, kErrorSize));
  EXPECT_STREQ(error_, "third full");
}

TEST_F(FanOutTest, DeleteAsksTheDatabaseThenTheNodesOneAfterAnother) {
  FakeNode a, b;
  UseNodes({&a, &b});
  // The record is unknown to the database, so neither node receives anything beyond its probe.
  EXPECT_TRUE(object_.Delete("D1", "O1", error_, kErrorSize));
  EXPECT_EQ(Codes(a), (std::vector<uint32_t>{144}));
  EXPECT_EQ(Codes(b), (std::vector<uint32_t>{144}));

  ASSERT_EQ(database_.database().Execute("INSERT INTO Z7_FR_Record VALUES ('D1', 'O1', 7)"), "");
  // a's answer is delayed by 500, which leaves time to see whether b is asked before a answers.
  a.Push(142, FakeReply::Error("not here").After(500));
  b.Push(142, FakeReply::Deleted());
  bool deleted = false;
  std::thread request([&] { deleted = object_.Delete("D1", "O1", error_, kErrorSize); });
  ASSERT_TRUE(a.WaitForRequests(2, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After a has received the delete and 200 ms have passed, b still holds just its probe, showing
  // the nodes are asked in turn.
  EXPECT_EQ(b.RequestCount(), 1u);  // the second node waits for the first one's answer
  request.join();
  EXPECT_TRUE(deleted);
  EXPECT_STREQ(error_, "");
  ASSERT_EQ(b.RequestCount(), 2u);
  std::vector<uint8_t> message = b.Requests()[1].Message();
  // The delete message carries the code in byte 0, the dId from byte 1 and the oId from byte 51.
  EXPECT_EQ(message[0], 142);
  EXPECT_STREQ(reinterpret_cast<const char*>(&message[1]), "D1");
  EXPECT_STREQ(reinterpret_cast<const char*>(&message[51]), "O1");

  a.Push(142, FakeReply::Error("not here"));
  b.Push(142, FakeReply::Error("gone already"));
  EXPECT_FALSE(object_.Delete("D1", "O1", error_, kErrorSize));
  // Both nodes fail, so the call fails with the later node's text.
  EXPECT_STREQ(error_, "gone already");
}

TEST_F(FanOutTest, TheErrorBufferHoldsAtMostSizeMinusOneCharacters) {
  FakeNode a;
  UseNodes({&a});
  a.Push(144, FakeReply::Error("a rather long failure text"));
  uint32_t count = 0;
  char small[8];
  EXPECT_FALSE(object_.HowMany(&count, small, sizeof small));
  // A size of 8 keeps seven characters and the terminator.
  EXPECT_STREQ(small, "a rathe");
}

// A restarted listener probes every node without the processor mutex while a request of an
// earlier connection still runs on the same node: the probe waits for the request's node
// operation and its result, and each side gets its own answer.
TEST_F(FanOutTest, AProbeOfANodeInUseWaitsForTheRequestAndBothGetTheirAnswers) {
  FakeNode node;
  UseNodes({&node});
  // The search answer is delayed by 400 so the probe arrives while the search is still running.
  node.Push(143, FakeReply::SearchResult(1, "S1,SO1,42").After(400));
  node.SetStanding(144, FakeReply::HowManyResult("17"));
  std::vector<SearchHit> hits;
  uint16_t count = 0;
  bool searched = false;
  std::thread client([&] {
    hits.assign(255, SearchHit{});
    searched =
        object_.Search("D1", kImage.data(), 10, hits.data(), 255, &count, error_, kErrorSize);
  });
  // Both the start-up probe and the search have reached the node.
  ASSERT_TRUE(node.WaitForRequests(2, 5000));  // the start-up probe and the search
  HealthCheck(&manager_);                      // the restarted listener's probe
  client.join();
  EXPECT_TRUE(searched) << error_;
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(hits[0].D_ID, "S1");
  EXPECT_EQ(hits[0].score, 42);
  // 17 comes from the listener's probe answer, which ran after the search.
  EXPECT_EQ(+Entries(manager_)[0].recordCount, 17);
  // The second 144 follows the 143, so the probe waited for the search's answer.
  EXPECT_EQ(Codes(node), (std::vector<uint32_t>{144, 143, 144}));
  // Both the search and the later probe used one accepted connection.
  EXPECT_EQ(node.AcceptedConnections(), 1);
}

// The other way round: a request that arrives while the listener's probe runs on its node waits
// for the probe.
TEST_F(FanOutTest, ARequestOnANodeBeingProbedWaitsForTheProbe) {
  FakeNode node;
  UseNodes({&node});
  // The probe's answer is delayed by 400 so the search arrives during the probe.
  node.Push(144, FakeReply::HowManyResult("23").After(400));
  node.Push(143, FakeReply::SearchResult(1, "S2,SO2,11"));
  std::thread listener([&] { HealthCheck(&manager_); });
  // Waits for the start-up probe and the listener's probe before searching.
  ASSERT_TRUE(node.WaitForRequests(2, 5000));
  std::vector<SearchHit> hits;
  uint16_t count = 0;
  ASSERT_TRUE(RunSearch(&hits, &count)) << error_;
  listener.join();
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(hits[0].D_ID, "S2");
  EXPECT_EQ(+Entries(manager_)[0].recordCount, 23);
  // The 143 comes after both probes, so the search waited for the probe.
  EXPECT_EQ(Codes(node), (std::vector<uint32_t>{144, 144, 143}));
}

}  // namespace
