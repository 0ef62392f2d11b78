// The whole system as a user meets it: the client program talks to the service, which fans the
// requests out to two reference Node Services listed in the database. One node is stopped in
// the middle and comes back through the health check.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/two_node_stack.h"

namespace testfixtures {
namespace {

using EndToEndTest = TwoNodeStackTest;

TEST_F(EndToEndTest, EveryRequestThroughTheServiceWithANodeStoppedAndBroughtBack) {
  ASSERT_TRUE(WaitForOnline(nodeA_, true));
  ASSERT_TRUE(WaitForOnline(nodeB_, true));
  EXPECT_EQ(Succeed({"count"}), "records: 0\n");

  // Enrolments go to the node holding the fewest records: one each.
  EXPECT_EQ(Succeed({"enroll", "--d-id", "D1", "--o-id", "O1", "--image", alice_}), "enrolled\n");
  EXPECT_EQ(Succeed({"enroll", "--d-id", "D2", "--o-id", "O2", "--image", bob_}), "enrolled\n");
  EXPECT_EQ(Succeed({"count"}), "records: 2\n");
  EXPECT_TRUE(StatusRowOf(nodeA_).find(" 1 ") != std::string::npos) << StatusRowOf(nodeA_);
  EXPECT_TRUE(StatusRowOf(nodeB_).find(" 1 ") != std::string::npos) << StatusRowOf(nodeB_);

  std::string hits = Succeed({"search", "--image", bob_});
  ASSERT_NE(hits.find("D2"), std::string::npos) << hits;
  // The search trace is there at once, while the service runs, one whole line per text: each
  // node's answer read in the order of the nodes.
  std::string trace = service_.Output();
  const std::regex nodeTrace(
      "(OperationThreadAgent::GetSearchResults\\(\\) start\n"
      "NodeOperationThread::GetSearchResults\\(\\) start\\.\n"
      "NodeOperationThread::GetSearchResults\\(\\) >hitCount = [0-9]+\n"
      "NodeOperationThread::GetSearchResults\\(\\) end\\.\n"
      "OperationThreadAgent::GetSearchResults\\(\\) end\n){2}");
  EXPECT_TRUE(std::regex_match(trace, nodeTrace)) << trace;
  EXPECT_LT(hits.find("D2"), hits.find("D1") == std::string::npos ? hits.size() : hits.find("D1"))
      << "the enrolled face ranks first:\n"
      << hits;
  EXPECT_EQ(
      Succeed({"verify", "--d-id", "D1", "--o-id", "O1", "--image", alice_}).rfind("match: yes", 0),
      0u);
  EXPECT_EQ(
      Succeed({"verify", "--d-id", "D1", "--o-id", "O1", "--image", bob_}).rfind("match: no", 0),
      0u);
  std::string same = Succeed({"compare", "--image1", alice_, "--image2", alice_});
  std::string different = Succeed({"compare", "--image1", alice_, "--image2", bob_});
  EXPECT_GT(std::stoi(same.substr(same.find(':') + 1)),
            std::stoi(different.substr(different.find(':') + 1)));

  // Node B holds bob. Stopped, it no longer answers; the health check marks it down.
  ASSERT_TRUE(nodeB_.Stop());
  EXPECT_EQ(Succeed({"count"}), "records: 1\n");
  ClientRun search = Client({"search", "--image", bob_});
  EXPECT_EQ(search.output.find("D2"), std::string::npos) << search.output;
  ASSERT_TRUE(service_.WaitForEvent("Node 127.0.0.1 is DOWN.", kHealthMs)) << service_.Events();
  EXPECT_TRUE(WaitForOnline(nodeB_, false));
  std::string faults = std::to_string(nodeB_.port());
  EXPECT_FALSE(database_
                   .Query("SELECT fault_code FROM qor_fr_node_fault WHERE port = " + faults +
                          " AND fault_code = -1 AND fault_text = 'Node down.'")
                   .empty());

  // Started again on its port and gallery, the health check brings it back with its record.
  ASSERT_EQ(nodeB_.Start(), "");
  ASSERT_TRUE(WaitForOnline(nodeB_, true));
  EXPECT_EQ(Succeed({"count"}), "records: 2\n");
  EXPECT_NE(Succeed({"search", "--image", bob_}).find("D2"), std::string::npos);

  // A delete reaches the nodes only for a record that the database knows.
  EXPECT_EQ(Succeed({"delete", "--d-id", "D1", "--o-id", "O1"}), "deleted\n");
  EXPECT_EQ(Succeed({"count"}), "records: 2\n") << "unknown to the database: nothing deleted";
  ASSERT_EQ(database_.Execute("INSERT INTO Z7_FR_Record (D_ID, O_ID, BucketNo) VALUES "
                              "('D1', 'O1', 1)"),
            "");
  EXPECT_EQ(Succeed({"delete", "--d-id", "D1", "--o-id", "O1"}), "deleted\n");
  EXPECT_EQ(Succeed({"count"}), "records: 1\n");
  EXPECT_EQ(Client({"verify", "--d-id", "D1", "--o-id", "O1", "--image", alice_})
                .output.find("match: yes"),
            std::string::npos);
}

}  // namespace
}  // namespace testfixtures
