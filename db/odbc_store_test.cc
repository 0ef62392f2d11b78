// The broker's store on the local database: the node list as the node table reads it, the record
// lookup of a Delete, the registration, the sessions they keep open and take anew when the server
// ends them, and where records go.
#include "db/odbc_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "db/scratch_database_fixture.h"
#include "db/test_database.h"
#include "platform/clock.h"
#include "platform/test_support.h"

namespace db {
namespace {

using store::NodeAddress;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Rows;

constexpr uint32_t kTimeScale = 1000;

class OdbcStoreTest : public testing::ScratchDatabaseTest {
 protected:
  // Replaces QorNodesRetrieve with a function of the given result columns (an SQL column list)
  // whose body is the given query.
  void DefineNodeList(const std::string& columns, const std::string& query) {
    Execute("DROP FUNCTION IF EXISTS qornodesretrieve()");
    Execute("CREATE FUNCTION qornodesretrieve() RETURNS TABLE (" + columns +
            ") LANGUAGE sql STABLE AS $$ " + query + " $$");
  }

  // The node list as the store reads it, with its failure text.
  std::vector<NodeAddress> ReadNodes(bool* read, std::string* error, size_t maxNodes = 128) {
    std::vector<NodeAddress> nodes;
    base::ErrorText text;
    *read = store_.ReadNodeList(maxNodes, &nodes, &text);
    *error = text.c_str();
    return nodes;
  }

  // Points "VIRIROR" at a server that accepts connections and closes them at once.
  void MakeDatabaseUnreachable(const testing::ClosingListener& server) {
    database_.sources().DefineAt("VIRIROR", server.port(), database_.name());
    platform::SetTimeScaleForTests(kTimeScale);
  }

  platform::testing::TempEventLog eventLog_;
  OdbcStore store_;
};

TEST_F(OdbcStoreTest, TheNodeListComesInTheOperatorsOrder) {
  Execute(
      "INSERT INTO qor_node (list_order, host, port) VALUES (2, 'node-c', 40002), "
      "(1, 'node-a', 40000), (1, 'node-b', 65535)");
  bool read = false;
  std::string error;
  EXPECT_THAT(ReadNodes(&read, &error),
              ElementsAre(NodeAddress{"node-a", 40000}, NodeAddress{"node-b", 65535},
                          NodeAddress{"node-c", 40002}));
  EXPECT_TRUE(read) << error;
  EXPECT_EQ(error, "");
}

TEST_F(OdbcStoreTest, AnEmptyNodeListIsAFailure) {
  bool read = true;
  std::string error;
  EXPECT_THAT(ReadNodes(&read, &error), IsEmpty());
  EXPECT_FALSE(read);
  EXPECT_EQ(error, "No Matching Node Definitions Found");
}

TEST_F(OdbcStoreTest, TheNodeTableRefusesRowsTheListWouldLeaveOut) {
  EXPECT_NE(database_.Execute("INSERT INTO qor_node (host, port) VALUES ('', 40000)"), "");
  EXPECT_NE(database_.Execute("INSERT INTO qor_node (host, port) VALUES ('node-a', 0)"), "");
  EXPECT_NE(database_.Execute("INSERT INTO qor_node (host, port) VALUES ('node-a', 65536)"), "");
}

TEST_F(OdbcStoreTest, HostAndPortAreFoundByNameInAnyLetterCase) {
  const struct {
    const char* columns;
    const char* query;
    const char* error;  // "" when the list is read
  } cases[] = {
      {"\"Name\" varchar, \"Port\" integer", "SELECT '127.0.0.9'::varchar, 4242",
       "Host was not found in the node configuration table"},
      {"\"Host\" varchar, \"Name\" integer", "SELECT '127.0.0.9'::varchar, 4242",
       "Port was not found in the node configuration table"},
      {"\"HOST\" varchar, \"port\" integer", "SELECT '127.0.0.9'::varchar, 4242", ""},
      {"\"host\" varchar, \"PORT\" varchar", "SELECT '127.0.0.9'::varchar, '4242'", ""},
      // The columns are found wherever they stand; others are ignored.
      {"\"Port\" integer, \"Comment\" varchar, \"Host\" varchar",
       "SELECT 4242, 'first node'::varchar, '127.0.0.9'::varchar", ""},
      // Two columns of the same name ignoring case: the later one counts.
      {"\"Host\" varchar, \"Port\" integer, \"host\" varchar",
       "SELECT 'ignored'::varchar, 4242, '127.0.0.9'::varchar", ""},
  };
  for (const auto& c : cases) {
    DefineNodeList(c.columns, c.query);
    bool read = false;
    std::string error;
    std::vector<NodeAddress> nodes = ReadNodes(&read, &error);
    EXPECT_EQ(error, c.error) << c.columns;
    EXPECT_EQ(read, error.empty()) << c.columns;
    if (read) {
      EXPECT_THAT(nodes, ElementsAre(NodeAddress{"127.0.0.9", 4242})) << c.columns;
    } else {
      EXPECT_THAT(nodes, IsEmpty()) << c.columns;
    }
  }
}

// A node list of text columns, the rows given as (host, port) literals in their order.
std::string TextRows(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string values;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) values += ", ";
    values += "(" + std::to_string(i) + ", " + rows[i].first + ", " + rows[i].second + ")";
  }
  return "SELECT h, p FROM (VALUES " + values + ") AS v(n, h, p) ORDER BY n";
}

TEST_F(OdbcStoreTest, RowsWithoutHostOrPortAreLeftOutAndThePortKeepsItsLow16Bits) {
  DefineNodeList("\"Host\" varchar, \"Port\" varchar", TextRows({{"'a'", "'100'"},
                                                                 {"''", "'200'"},
                                                                 {"NULL", "'201'"},
                                                                 {"'zero'", "'0'"},
                                                                 {"'letters'", "'abc'"},
                                                                 {"'empty'", "''"},
                                                                 {"'null-port'", "NULL"},
                                                                 {"'wide'", "'70000'"},
                                                                 {"'minus'", "'-1'"},
                                                                 {"'blanks'", "'  42x'"},
                                                                 {"'z'", "'65535'"}}));
  bool read = false;
  std::string error;
  EXPECT_THAT(
      ReadNodes(&read, &error),
      ElementsAre(NodeAddress{"a", 100}, NodeAddress{"wide", 4464}, NodeAddress{"minus", 65535},
                  NodeAddress{"blanks", 42}, NodeAddress{"z", 65535}));
  EXPECT_TRUE(read) << error;

  // Rows that are all left out make an empty list, not a failure.
  DefineNodeList("\"Host\" varchar, \"Port\" varchar", TextRows({{"''", "'1'"}, {"'x'", "'0'"}}));
  EXPECT_THAT(ReadNodes(&read, &error), IsEmpty());
  EXPECT_TRUE(read) << error;
}

TEST_F(OdbcStoreTest, ReadingStopsAtTheMostNodesAndHostsAreCutTo255Characters) {
  DefineNodeList("\"Host\" varchar, \"Port\" integer",
                 "SELECT CASE WHEN n = 2 THEN repeat('h', 300) ELSE 'node' || n END::varchar, "
                 "1000 + n FROM generate_series(1, 130) AS n ORDER BY n");
  bool read = false;
  std::string error;
  std::vector<NodeAddress> nodes = ReadNodes(&read, &error, 128);
  ASSERT_TRUE(read) << error;
  ASSERT_EQ(nodes.size(), 128u);
  EXPECT_EQ(nodes[0], (NodeAddress{"node1", 1001}));
  EXPECT_EQ(nodes[1], (NodeAddress{std::string(255, 'h'), 1002}));
  EXPECT_EQ(nodes[127], (NodeAddress{"node128", 1128}));
}

TEST_F(OdbcStoreTest, AFailingNodeListFailsWithTheDatabaseText) {
  DefineNodeList("\"Host\" varchar, \"Port\" integer", "SELECT 'a'::varchar, 1 / 0");
  bool read = true;
  std::string error;
  EXPECT_THAT(ReadNodes(&read, &error), IsEmpty());
  EXPECT_FALSE(read);
  EXPECT_THAT(error, HasSubstr("division by zero"));
}

// The node list and the registration share one session that stays open; when the server ends
// it, the next call runs on a new one and succeeds: the ended session is not reported.
TEST_F(OdbcStoreTest, TheNodeListAndTheRegistrationKeepOneSessionAndTakeANewOneWhenItEnds) {
  Execute("INSERT INTO qor_node (list_order, host, port) VALUES (1, 'node-a', 40000)");
  bool read = false;
  std::string error;
  ASSERT_THAT(ReadNodes(&read, &error), ElementsAre(NodeAddress{"node-a", 40000}));
  ASSERT_EQ(store_.Register("broker-1", 9100), 0);
  Rows first = database_.OtherSessions();
  ASSERT_EQ(first.size(), 1u);

  ASSERT_EQ(database_.EndOtherSessions(), "");
  EXPECT_EQ(store_.Register("", 0), 0);
  EXPECT_THAT(Query("SELECT active FROM qor_matcher"), ElementsAre(ElementsAre("0")));
  ASSERT_EQ(database_.EndOtherSessions(), "");
  EXPECT_THAT(ReadNodes(&read, &error), ElementsAre(NodeAddress{"node-a", 40000}));
  EXPECT_TRUE(read) << error;
  Rows now = database_.OtherSessions();
  EXPECT_EQ(now.size(), 1u);
  EXPECT_NE(now, first);
  EXPECT_EQ(eventLog_.Read(), "");
}

TEST_F(OdbcStoreTest, TheNodeListWaitsForAnUnreachableDatabaseOnTheConnectionSchedule) {
  testing::ClosingListener server;
  MakeDatabaseUnreachable(server);
  bool read = true;
  std::string error;
  int64_t start = platform::ClockMilliseconds();
  EXPECT_THAT(ReadNodes(&read, &error), IsEmpty());
  EXPECT_FALSE(read);
  EXPECT_THAT(error, HasSubstr("SQLConnect : 08001"));
  EXPECT_EQ(server.accepted(), 21);
  EXPECT_GE(platform::ClockMilliseconds() - start, 20 * 15000);
}

TEST_F(OdbcStoreTest, TheRegistrationFollowsTheMatcherModeOfEachCall) {
  EXPECT_EQ(store_.Register("broker-1", 9100), 0);
  EXPECT_THAT(Query("SELECT host, port, matcher_kind, host(client_addr), active FROM qor_matcher"),
              ElementsAre(ElementsAre("broker-1", "9100", "Qor", "127.0.0.1", "1")));
  database_.sources().WriteRegistryValues("\"TQ4Mode\"=dword:00000001\n");
  EXPECT_EQ(store_.Register("broker-1", 9100), 0);
  EXPECT_THAT(Query("SELECT matcher_kind FROM qor_matcher"), ElementsAre(ElementsAre("TQ4")));
  database_.sources().WriteRegistryValues("\"TQ4Mode\"=dword:00000000\n");
  EXPECT_EQ(store_.Register("broker-1", 9100), 0);
  EXPECT_THAT(Query("SELECT matcher_kind FROM qor_matcher"), ElementsAre(ElementsAre("Qor")));
  EXPECT_EQ(eventLog_.Read(), "");
}

TEST_F(OdbcStoreTest, AnEmptyHostAndPortZeroMarkTheCallingBrokerGone) {
  ASSERT_EQ(store_.Register("broker-1", 9100), 0);
  Execute(
      "INSERT INTO qor_matcher (host, port, matcher_kind, client_addr) "
      "VALUES ('elsewhere', 9100, 'Qor', '10.1.2.3')");
  EXPECT_EQ(store_.Register("", 0), 0);
  EXPECT_THAT(Query("SELECT host, active, gone_at IS NOT NULL FROM qor_matcher ORDER BY host"),
              ElementsAre(ElementsAre("broker-1", "0", "1"), ElementsAre("elsewhere", "1", "0")));
  ASSERT_EQ(store_.Register("broker-1", 9100), 0);  // registering again brings it back
  EXPECT_THAT(Query("SELECT active, gone_at IS NULL FROM qor_matcher WHERE host = 'broker-1'"),
              ElementsAre(ElementsAre("1", "1")));
}

TEST_F(OdbcStoreTest, AFailingRegistrationIsReportedWithItsCode) {
  Execute("DROP FUNCTION qormatcherinsupd(text, integer)");
  int32_t code = store_.Register("broker-1", 9100);
  std::string log = eventLog_.Read();
  std::smatch parts;
  ASSERT_TRUE(std::regex_search(
      log, parts,
      std::regex("ERROR 0xC0000004 Z7 Rovuzavevu Service: SQLExecDirect : 42883 : "
                 "(-?\\d+) : .*qormatcherinsupd")))
      << log;
  EXPECT_EQ(code, std::stoi(parts[1]) != 0 ? std::stoi(parts[1]) : 1);
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // one event
}

TEST_F(OdbcStoreTest, AnUnreachableDatabaseIsReportedAfterAllAttempts) {
  testing::ClosingListener server;
  MakeDatabaseUnreachable(server);
  int32_t code = store_.Register("broker-1", 9100);
  EXPECT_NE(code, 0);
  EXPECT_EQ(server.accepted(), 21);
  std::string log = eventLog_.Read();
  EXPECT_THAT(log, HasSubstr("ERROR 0xC0000004 Z7 Rovuzavevu Service: SQLConnect : 08001 : " +
                             std::to_string(code) + " : "));
  EXPECT_EQ(log.find("ERROR"), log.rfind("ERROR"));  // one event
}

TEST_F(OdbcStoreTest, TheLookupTellsWhetherTheRecordIsThere) {
  EXPECT_FALSE(store_.RecordMayExist("D-1", "O-1"));
  Execute("INSERT INTO Z7_FR_Record (D_ID, O_ID, BucketNo) VALUES ('D-1', 'O-1', 5)");
  EXPECT_TRUE(store_.RecordMayExist("D-1", "O-1"));
  EXPECT_FALSE(store_.RecordMayExist("O-1", "D-1"));  // the identifiers keep their places
  EXPECT_FALSE(store_.RecordMayExist("D-1", "O-2"));
}

// The lookup is on a request's path: a database that cannot be reached costs it one attempt,
// and the lookups of the next 15 s (15 ms here) do not try at all. Each says that the record may
// exist, so the Delete goes to the nodes.
TEST_F(OdbcStoreTest, TheLookupSaysYesWhenTheDatabaseCannotBeAsked) {
  testing::ClosingListener server;
  MakeDatabaseUnreachable(server);
  // The second lookup must come within the hold-off after the first one failed: 750 ms here,
  // room enough on a loaded machine (at the fixture's scale it would be 15 ms).
  platform::SetTimeScaleForTests(20);
  int64_t start = platform::ClockMilliseconds();
  EXPECT_TRUE(store_.RecordMayExist("D-1", "O-1"));
  EXPECT_TRUE(store_.RecordMayExist("D-2", "O-2"));
  EXPECT_LT(platform::ClockMilliseconds() - start, 15000);
  EXPECT_EQ(server.accepted(), 1);
  platform::Sleep(15000);
  EXPECT_TRUE(store_.RecordMayExist("D-1", "O-1"));
  EXPECT_EQ(server.accepted(), 2);

  // Back again: the next lookup after the wait asks it.
  database_.sources().DefineLocal("VIRIROR", database_.name());
  platform::Sleep(15000);
  EXPECT_FALSE(store_.RecordMayExist("D-1", "O-1"));
  Execute("DROP TABLE Z7_FR_Record");
  EXPECT_TRUE(
      store_.RecordMayExist("D-1", "O-1"));  // the query fails: the Delete goes to the nodes
}

TEST_F(OdbcStoreTest, TheLookupKeepsOneSessionOfItsOwnAndTakesANewOneWhenTheServerEndsIt) {
  Execute("INSERT INTO Z7_FR_Record (D_ID, O_ID, BucketNo) VALUES ('D-1', 'O-1', 5)");
  ASSERT_TRUE(store_.RecordMayExist("D-1", "O-1"));
  Rows first = database_.OtherSessions();
  ASSERT_EQ(first.size(), 1u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(store_.RecordMayExist("D-1", "O-1"));
    EXPECT_FALSE(store_.RecordMayExist("D-1", "O-2"));
  }
  EXPECT_EQ(database_.OtherSessions(), first);
  // The registration has a session of its own beside it.
  ASSERT_EQ(store_.Register("broker-1", 9100), 0);
  EXPECT_EQ(database_.OtherSessions().size(), 2u);

  ASSERT_EQ(database_.EndOtherSessions(), "");
  // A failed query would say true: false shows that it ran, on a new connection.
  EXPECT_FALSE(store_.RecordMayExist("D-1", "O-2"));
  EXPECT_TRUE(store_.RecordMayExist("D-1", "O-1"));
  Rows second = database_.OtherSessions();
  EXPECT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
}

// Counts the records handed over.
class CountingRecords final : public store::NodeRecords {
 public:
  void NodeFault(const char*, uint16_t, int32_t, const char*) override { ++count; }
  void NodeStatus(const char*, uint16_t, int32_t) override { ++count; }
  void EnrolmentError(int32_t, const char*, const char*, const char*) override { ++count; }
  int count = 0;
};

TEST_F(OdbcStoreTest, RecordsGoToTheRecorderSetElseStraightToTheDatabase) {
  store_.NodeFault("node-a", 1, -1, "direct");
  store_.NodeStatus("node-a", 1, 1);
  store_.EnrolmentError(7, "D", "O", "direct");
  CountingRecords recorder;
  store_.SendRecordsTo(&recorder);
  store_.NodeFault("node-a", 1, -1, "handed over");
  store_.NodeStatus("node-a", 1, 0);
  store_.EnrolmentError(7, "D", "O", "handed over");
  EXPECT_EQ(recorder.count, 3);
  EXPECT_THAT(Query("SELECT fault_text FROM qor_fr_node_fault"),
              ElementsAre(ElementsAre("direct")));
  EXPECT_THAT(Query("SELECT status FROM qor_fr_node_status"), ElementsAre(ElementsAre("1")));
  EXPECT_THAT(Query("SELECT error_text FROM face_enroll_error"),
              ElementsAre(ElementsAre("direct")));
}

}  // namespace
}  // namespace db
