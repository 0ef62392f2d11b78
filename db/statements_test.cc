/*
 * Runs the recording calls and the statement builders against a scratch database and checks the
 * rows they leave with the test's own queries. StatementsTest adds an event log that must stay
 * empty and an OdbcStore for registration and record lookups; MakeDatabaseUnreachable sends the
 * broker's data source to a listener for the give-up and no-connection cases. The test's own SQL
 * carries texts only as hexadecimal (Literal) and reads them back as hexadecimal (HexOf), so
 * hostile texts are compared byte for byte. HostileTextsTest runs with backslashes both ordinary
 * and as escapes.
 */
#include "db/statements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "db/connection.h"
#include "db/odbc_store.h"
#include "db/scratch_database_fixture.h"
#include "db/test_database.h"
#include "platform/clock.h"
#include "platform/test_support.h"

namespace db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Rows;

constexpr uint32_t kTimeScale = 1000;

// The bytes of a text in hexadecimal, as encode(..., 'hex') writes them.
std::string Hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Bytes go through unsigned char so that UTF-8 bytes above 0x7f still index the table with 0 to
  // 15; "O'" gives "4f27".
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// A literal for the test's own SQL that depends neither on quoting rules nor on the client
// encoding.
std::string Literal(const std::string& text) {
  // The text appears only as hex digits between quotes, so none of its quotes or backslashes reach
  // the SQL.
  return "convert_from(decode('" + Hex(text) + "', 'hex'), 'UTF8')";
}

// A column's values as the hexadecimal of their bytes.
std::string HexOf(const std::string& column) {
  // Reading back hex keeps the comparison to bytes, whatever the client encoding does to the text.
  return "encode(convert_to(" + column + ", 'UTF8'), 'hex')";
}

class StatementsTest : public testing::ScratchDatabaseTest {
 protected:
  // Points "VIRIROR" at a server that accepts connections and closes them at once.
  void MakeDatabaseUnreachable(const testing::ClosingListener& server) {
    // DefineAt rewrites VIRIROR to the listener's port, so the recording calls' connection
    // attempts show up in server.accepted().
    database_.sources().DefineAt("VIRIROR", server.port(), database_.name());
    platform::SetTimeScaleForTests(kTimeScale);
  }

  platform::testing::TempEventLog eventLog_;
  OdbcStore store_;  // the lookup and the registration of the hostile texts
};

TEST_F(StatementsTest, UpdateNodeFaultKeepsEveryOutcomeWithItsTime) {
  UpdateNodeFault("node-a", 40000, 0, "");
  UpdateNodeFault("node-a", 40000, -1, "No response from Node Service.");
  // Both outcomes stay as rows in fault_id order; the success keeps its empty text.
  EXPECT_THAT(
      Query("SELECT host, port, fault_code, fault_text, recorded_at IS NOT NULL "
            "FROM qor_fr_node_fault ORDER BY fault_id"),
      ElementsAre(ElementsAre("node-a", "40000", "0", "", "1"),
                  ElementsAre("node-a", "40000", "-1", "No response from Node Service.", "1")));
  EXPECT_EQ(eventLog_.Read(), "");
}

TEST_F(StatementsTest, UpdateNodeFaultRecordsNothingForImageExtractionFailures) {
  testing::ClosingListener server;
  MakeDatabaseUnreachable(server);
  UpdateNodeFault("node-a", 1, -1, "Error creating bitmap from JPG image: bad data");
  UpdateNodeFault("node-a", 1, -1, "Failed extracting template from image. Bad JPG buffer length");
  // Both texts start with a filtered phrase, so the calls return before connecting.
  EXPECT_EQ(server.accepted(), 0);  // not even a connection was made
  database_.sources().DefineLocal("VIRIROR", database_.name());
  UpdateNodeFault("node-a", 1, -1, "error creating bitmap from JPG image");  // case matters
  // The phrase later in the text does not filter it.
  UpdateNodeFault("node-a", 1, -1, "Node said: Error creating bitmap from JPG image");
  EXPECT_THAT(Query("SELECT fault_text FROM qor_fr_node_fault ORDER BY fault_id"),
              ElementsAre(ElementsAre("error creating bitmap from JPG image"),
                          ElementsAre("Node said: Error creating bitmap from JPG image")));
}

TEST_F(StatementsTest, UpdateNodeStatusKeepsTheCurrentStatusAndWhenItChanged) {
  UpdateNodeStatus("node-b", 65535, 0);
  UpdateNodeStatus("node-b", 65535, 1);
  // One row per node: the second status replaces the first.
  EXPECT_THAT(Query("SELECT host, port, status FROM qor_fr_node_status"),
              ElementsAre(ElementsAre("node-b", "65535", "1")));
  // Backdating both times makes the next calls' effects on them visible.
  Execute("UPDATE qor_fr_node_status SET changed_at = '2001-01-01', reported_at = '2001-01-01'");
  UpdateNodeStatus("node-b", 65535, 1);  // unchanged: only the report time moves
  EXPECT_THAT(Query("SELECT status, changed_at = '2001-01-01', reported_at > '2001-01-01' "
                    "FROM qor_fr_node_status"),
              ElementsAre(ElementsAre("1", "1", "1")));
  UpdateNodeStatus("node-b", 65535, 0);
  EXPECT_THAT(Query("SELECT status, changed_at > '2001-01-01' FROM qor_fr_node_status"),
              ElementsAre(ElementsAre("0", "1")));
}

TEST_F(StatementsTest, FaceEnrollLogErrorRecordsTheFailedEnrolment) {
  FaceEnrollLogError(7, "D-100", "O-200", "Failed extracting template from image. Bad header");
  EXPECT_THAT(Query("SELECT error_code, d_id, o_id, error_text, logged_at IS NOT NULL "
                    "FROM face_enroll_error"),
              ElementsAre(ElementsAre("7", "D-100", "O-200",
                                      "Failed extracting template from image. Bad header", "1")));
}

TEST_F(StatementsTest, RecordingCallsGiveUpSilentlyAfterAllAttempts) {
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"UpdateNodeFault", [] { UpdateNodeFault("node-a", 1, -1, "No response"); }},
      {"UpdateNodeStatus", [] { UpdateNodeStatus("node-a", 1, 1); }},
      {"FaceEnrollLogError", [] { FaceEnrollLogError(7, "D", "O", "bad image"); }},
  };
  for (const Case& c : cases) {
    testing::ClosingListener server;
    MakeDatabaseUnreachable(server);
    int64_t start = platform::ClockMilliseconds();
    c.call();
    // 21 connections reach the listener before each call gives up.
    EXPECT_EQ(server.accepted(), 21) << c.name;
    // Across those attempts the platform clock moves at least 20 × 15000 = 300000 ms.
    EXPECT_GE(platform::ClockMilliseconds() - start, 20 * 15000) << c.name;
  }
  EXPECT_EQ(eventLog_.Read(), "");
}

// Texts that would change the statements if they were placed between quotes as they are, with
// backslashes read either way.
const char* const kHostileTexts[] = {
    "x'); DROP TABLE Z7_FR_Record; --",
    "\\'); DROP TABLE qor_node; --",
    "a\\'b",
    "\\",
    "'",
    "O'Brien\\\\",
    "' OR '1'='1",
    "'}; {Call QorMatcherInsUpd('evil', 1)}",
    " OR 1=1;UPDATE qor_node SET list_order=9--",
    "\\' OR 1=1;UPDATE qor_node SET list_order=9--",
    "a;b -- c /* d",
    "? ?, '?'",
    "$$; UPDATE qor_node SET list_order=9; $$",
    "E'\\x27'; UPDATE qor_node SET list_order=9; --",
    "Grüße aus Zürich, 東京, ✓ \\ ' \" ;--",
};

std::vector<std::string> HexTexts() {
  std::vector<std::string> hex;
  for (const char* text : kHostileTexts) hex.push_back(Hex(text));
  return hex;
}

std::vector<std::string> Column(const Rows& rows, size_t column = 0) {
  std::vector<std::string> values;
  // row.at throws when a row has fewer columns than asked for.
  for (const auto& row : rows) values.push_back(row.at(column));
  return values;
}

// Run once as the server is set up and once with the scratch database telling the broker's role
// to read backslashes in literals as escapes.
class HostileTextsTest : public StatementsTest, public ::testing::WithParamInterface<bool> {};

// Runs the test with GetParam() false and with it true.
INSTANTIATE_TEST_SUITE_P(BackslashesAsEscapes, HostileTextsTest, ::testing::Bool());

TEST_P(HostileTextsTest, ChangeNothingButTheirOwnRowsAndComeBackByteForByte) {
  if (GetParam()) {
    // The role setting applies only in the scratch database and only to new sessions; each Query
    // connects anew, so SHOW sees it.
    Execute("ALTER ROLE \"HBX\" IN DATABASE " + database_.name() +
            " SET standard_conforming_strings = off");
    ASSERT_THAT(Query("SHOW standard_conforming_strings"), ElementsAre(ElementsAre("off")));
  }
  // The one row whose list_order the hostile UPDATEs aim at; it must stay 1.
  Execute("INSERT INTO qor_node (list_order, host, port) VALUES (1, 'node-a', 40000)");
  for (const char* text : kHostileTexts) {
    // Host and fault text are the same text, which the check below selects with host = fault_text.
    UpdateNodeFault(text, 1, -1, text);
    UpdateNodeStatus(text, 2, 1);
    EXPECT_EQ(store_.Register(text, 3), 0) << text;
    FaceEnrollLogError(7, text, text, text);
    // Z7_FR_Record is empty here, so every lookup finds nothing.
    EXPECT_FALSE(store_.RecordMayExist(text, text)) << text;
  }
  // A Delete whose O_ID ends the literal early if a backslash escapes the quote after it.
  EXPECT_FALSE(store_.RecordMayExist(" OR 1=1;UPDATE qor_node SET list_order=9--", "\\"));

  // Still one row with list_order 1: no injected UPDATE or INSERT ran.
  EXPECT_THAT(Query("SELECT list_order, host, port FROM qor_node"),
              ElementsAre(ElementsAre("1", "node-a", "40000")));
  // All six tables still exist, so no DROP ran.
  EXPECT_THAT(Query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename IN "
                    "('qor_node', 'qor_fr_node_fault', 'qor_fr_node_status', 'qor_matcher', "
                    "'face_enroll_error', 'z7_fr_record')"),
              ElementsAre(ElementsAre("6")));
  std::vector<std::string> expected = HexTexts();
  // In fault_id order the hosts equal the inputs in array order, byte for byte.
  EXPECT_EQ(Column(Query("SELECT " + HexOf("host") +
                         " FROM qor_fr_node_fault WHERE host = fault_text ORDER BY fault_id")),
            expected);
  // The status table is read in no particular order, so it is compared as a set.
  EXPECT_THAT(Column(Query("SELECT " + HexOf("host") + " FROM qor_fr_node_status")),
              ::testing::UnorderedElementsAreArray(expected));
  EXPECT_THAT(Column(Query("SELECT " + HexOf("host") + " FROM qor_matcher WHERE port = 3")),
              ::testing::UnorderedElementsAreArray(expected));
  // One registration row per text: nothing like the 'evil' call added another.
  EXPECT_THAT(Query("SELECT count(*) FROM qor_matcher"),
              ElementsAre(ElementsAre(std::to_string(std::size(kHostileTexts)))));
  // All three text columns came back equal to each other and to the inputs.
  EXPECT_EQ(Column(Query("SELECT " + HexOf("d_id") +
                         " FROM face_enroll_error WHERE d_id = o_id AND o_id = error_text "
                         "ORDER BY error_id")),
            expected);
  EXPECT_THAT(Query("SELECT count(*) FROM z7_fr_record"), ElementsAre(ElementsAre("0")));
  for (const char* text : kHostileTexts) {
    // Inserted through Literal, so the rows hold the exact bytes without the broker's quoting.
    Execute("INSERT INTO Z7_FR_Record VALUES (" + Literal(text) + ", " + Literal(text) + ", 1)");
    // The lookup must find the row for its own pair and miss it when one value differs.
    EXPECT_TRUE(store_.RecordMayExist(text, text)) << text;
    EXPECT_FALSE(store_.RecordMayExist(text, "other")) << text;
  }
  EXPECT_THAT(Query("SELECT list_order FROM qor_node"), ElementsAre(ElementsAre("1")));
  EXPECT_EQ(eventLog_.Read(), "");
}

TEST_F(StatementsTest, TextsAreCutTo255CharactersWithTheirQuotesAndBackslashesKept) {
  for (char c : {'\'', '\\'}) {
    std::string text(300, c);
    // Host and fault text are both 300 quotes or 300 backslashes.
    UpdateNodeFault(text.c_str(), 1, -1, text.c_str());
    // Only the first 255 characters stay, each quote and backslash as itself.
    std::string kept = Literal(std::string(255, c));
    EXPECT_THAT(Query("SELECT host = " + kept + ", fault_text = " + kept +
                      " FROM qor_fr_node_fault ORDER BY fault_id DESC LIMIT 1"),
                ElementsAre(ElementsAre("1", "1")))
        << c;
  }
}

TEST_F(StatementsTest, TheSchemaLoadsAgainOverItselfAndKeepsTheRows) {
  std::ifstream file(testing::SchemaPath());
  std::stringstream schema;
  schema << file.rdbuf();
  // An unread schema would let the two loads below pass without testing anything.
  ASSERT_FALSE(schema.str().empty());
  UpdateNodeFault("node-a", 1, -1, "kept");
  // Loading twice over the live schema must keep the recorded row and still accept new ones.
  Execute(schema.str());
  Execute(schema.str());
  EXPECT_THAT(Query("SELECT fault_text FROM qor_fr_node_fault"), ElementsAre(ElementsAre("kept")));
  UpdateNodeFault("node-a", 1, -1, "after");
  EXPECT_EQ(Query("SELECT fault_text FROM qor_fr_node_fault").size(), 2u);
  // Backslashes stay ordinary characters in the broker's literals, whatever the server default.
  EXPECT_THAT(Query("SELECT s.setconfig FROM pg_db_role_setting s JOIN pg_roles r "
                    "ON r.oid = s.setrole WHERE r.rolname = 'HBX' AND s.setdatabase = 0"),
              ElementsAre(ElementsAre("{standard_conforming_strings=on}")));
}

}  // namespace
}  // namespace db
