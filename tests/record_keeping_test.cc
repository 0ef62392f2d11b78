// Z7_FR_Record kept by the reference Node Services: the service, two nodes with the broker's
// data source and a bucket number each, and the client, on a database of the test's own. A
// delete must reach the template that an enrolment made, and a pair must live on one node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "db/test_database.h"
#include "tests/service_process.h"
#include "tools/node-service/test_images.h"

namespace testfixtures {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uint32_t kTimeScale = 20;  // health passes every 15 s instead of every 300 s
constexpr uint32_t kStartMs = 60000;
constexpr uint32_t kHealthMs = 90000;
constexpr const char* kServerStarted = "Server started.  Listening for client connections.";

std::vector<std::string> RecordArguments(int bucket) {
  return {"--data-source", "VIRIROR", "--bucket", std::to_string(bucket)};
}

class RecordKeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(database_.error(), "");
    ASSERT_FALSE(folder_.path().empty());
    for (NodeServiceProcess* node : {&nodeA_, &nodeB_}) ASSERT_EQ(node->Start(), "");
    port_ = FreeLoopbackPort();
    database_.sources().WriteRegistryValues(ServiceRegistryValues(port_, 700, folder_.path()));
    ASSERT_EQ(database_.Execute("INSERT INTO qor_node (list_order, host, port) VALUES (1, "
                                "'127.0.0.1', " +
                                std::to_string(nodeA_.port()) + "), (2, '127.0.0.1', " +
                                std::to_string(nodeB_.port()) + ")"),
              "");
    alice_ = WriteFace("alice.jpg", 11);
    bob_ = WriteFace("bob.jpg", 29);
    ASSERT_EQ(service_.Start(), "");
    ASSERT_TRUE(service_.WaitForEvent(kServerStarted, kStartMs)) << service_.Events();
    ASSERT_TRUE(WaitForBothOnline());
  }

  std::string WriteFace(const std::string& name, uint32_t seed) {
    using namespace nodeservice::testing;
    std::string path = folder_.File(name);
    std::ofstream(path, std::ios::binary) << EncodeJpeg(MakePattern(160, 160, seed), 90);
    return path;
  }

  ClientRun Client(std::vector<std::string> arguments) {
    arguments.push_back("--port");
    arguments.push_back(std::to_string(port_));
    ClientRun run = RunClient(arguments);
    EXPECT_TRUE(run.finished) << arguments[0];
    return run;
  }

  std::string Succeed(const std::vector<std::string>& arguments) {
    ClientRun run = Client(arguments);
    EXPECT_EQ(run.exitCode, 0) << arguments[0] << ": " << run.errors << run.output;
    return run.output;
  }

  // Both nodes online in the service's node table ("status" rows end with "yes").
  bool WaitForBothOnline() {
    int64_t deadline = RealMilliseconds() + kHealthMs;
    while (RealMilliseconds() < deadline) {
      std::string table = Succeed({"status"});
      size_t online = 0;
      for (size_t at = table.find("yes\n"); at != std::string::npos;
           at = table.find("yes\n", at + 1)) {
        ++online;
      }
      if (online == 2) return true;
      service_.WaitForEvent("never written", 500);
    }
    return false;
  }

  db::testing::Rows Records() {
    return database_.Query(
        "SELECT D_ID, O_ID, BucketNo, Held::integer FROM Z7_FR_Record ORDER BY D_ID, O_ID");
  }

  db::testing::ScratchDatabase database_;
  platform::testing::TempFolder folder_;
  NodeServiceProcess nodeA_{RecordArguments(1)};
  NodeServiceProcess nodeB_{RecordArguments(2)};
  ServiceProcess service_{ServiceProcess::Options{ServiceProcess::Mode::kManaged, kTimeScale}};
  uint16_t port_ = 0;
  std::string alice_;
  std::string bob_;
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
