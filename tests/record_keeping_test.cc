// Z7_FR_Record kept by the reference Node Services: the service, two nodes with the broker's
// data source and a bucket number each, and the client, on a database of the test's own. A
// delete must reach the template that an enrolment made, and a pair must live on one node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/two_node_stack.h"

namespace testfixtures {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> RecordArguments(int bucket) {
  return {"--data-source", "VIRIROR", "--bucket", std::to_string(bucket)};
}

class RecordKeepingTest : public TwoNodeStackTest {
 protected:
  RecordKeepingTest() : TwoNodeStackTest(RecordArguments(1), RecordArguments(2)) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TwoNodeStackTest::SetUp());
    ASSERT_TRUE(WaitForOnline(nodeA_, true));
    ASSERT_TRUE(WaitForOnline(nodeB_, true));
  }

  db::testing::Rows Records() {
    return database_.Query(
        "SELECT D_ID, O_ID, BucketNo, Held::integer FROM Z7_FR_Record ORDER BY D_ID, O_ID");
  }
};

TEST_F(RecordKeepingTest, AnEnrolledPairIsDeletedFromEveryNodeFromSearchAndFromTheTable) {
  ASSERT_EQ(Succeed({"enroll", "--d-id", "D1", "--o-id", "alice", "--image", alice_}),
            "enrolled\n");
  ASSERT_EQ(Succeed({"enroll", "--d-id", "D2", "--o-id", "bob", "--image", bob_}), "enrolled\n");
  // One enrolment on each node (fewest records first), each listed under its node's bucket.
  db::testing::Rows rows = Records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0][2], rows[1][2]) << "the two enrolments went to different nodes";
  EXPECT_EQ(rows[0][3], "1");
  EXPECT_EQ(rows[1][3], "1");
  EXPECT_EQ(Succeed({"count"}), "records: 2\n");

  EXPECT_EQ(Succeed({"delete", "--d-id", "D1", "--o-id", "alice"}), "deleted\n");
  EXPECT_EQ(Succeed({"count"}), "records: 1\n");
  EXPECT_THAT(Succeed({"search", "--image", alice_}), ::testing::Not(HasSubstr("alice")));
  EXPECT_THAT(Client({"verify", "--d-id", "D1", "--o-id", "alice", "--image", alice_}).output,
              ::testing::Not(HasSubstr("match: yes")));
  EXPECT_THAT(Records(), ElementsAre(ElementsAre("D2", "bob", rows[1][2], "1")));

  EXPECT_EQ(Succeed({"delete", "--d-id", "D2", "--o-id", "bob"}), "deleted\n");
  EXPECT_EQ(Succeed({"count"}), "records: 0\n");
  EXPECT_EQ(Succeed({"search", "--image", bob_}), "no hits\n");
  EXPECT_THAT(Records(), IsEmpty());
}

TEST_F(RecordKeepingTest, ThePairEnrolledTwiceIsHeldOnceOnTheNodeThatHadIt) {
  ASSERT_EQ(Succeed({"enroll", "--d-id", "D1", "--o-id", "alice", "--image", alice_}),
            "enrolled\n");
  db::testing::Rows first = Records();
  ASSERT_EQ(first.size(), 1u);
  // The second enrolment goes first to the other node (fewer records), which refuses it; the
  // node that holds the pair replaces its template.
  ASSERT_EQ(Succeed({"enroll", "--d-id", "D1", "--o-id", "alice", "--image", bob_}), "enrolled\n");
  EXPECT_EQ(Records(), first);
  EXPECT_EQ(Succeed({"count"}), "records: 1\n");
  EXPECT_THAT(Succeed({"verify", "--d-id", "D1", "--o-id", "alice", "--image", bob_}),
              HasSubstr("match: yes"));
  EXPECT_THAT(Succeed({"verify", "--d-id", "D1", "--o-id", "alice", "--image", alice_}),
              HasSubstr("match: no"));
  NodeServiceProcess& other = first[0][2] == "1" ? nodeB_ : nodeA_;
  EXPECT_THAT(other.Log(), HasSubstr("enrolled on the node of bucket " + first[0][2]));

  // One delete takes it away everywhere.
  EXPECT_EQ(Succeed({"delete", "--d-id", "D1", "--o-id", "alice"}), "deleted\n");
  EXPECT_EQ(Succeed({"count"}), "records: 0\n");
  EXPECT_THAT(Records(), IsEmpty());
}

}  // namespace
}  // namespace testfixtures
