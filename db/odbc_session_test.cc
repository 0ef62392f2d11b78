/*
 * Tests OdbcSession against the local database: the codes and texts of closed, failed, lost and
 * unknown connections, fetching, column descriptions, money columns, statements with parameters
 * run directly or prepared, reopening, and what destruction does to the server's backend. Each
 * test builds its own sessions, and the fixture first checks that the test data sources were set
 * up. A statement follows one order: execute, bind columns, fetch, then close and unbind, as
 * QueryNumber does. Error texts are read through ErrorText, with a buffer the way a caller of
 * mGetErrorText passes one.
 */
#include "db/odbc_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "db/test_database.h"

namespace db {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Fills the buffer with 'x' before the call, so a text left without its terminator would show
// trailing x's; the conversion from c_str() keeps only what comes before the first NUL.
std::string ErrorText(const OdbcSession& session, int32_t size = 512) {
  std::string text(static_cast<size_t>(size), 'x');
  session.mGetErrorText(text.data(), size);
  return text.c_str();
}

class OdbcSessionTest : public ::testing::Test {
 protected:
  // A failed setup of the data sources stops the test here rather than running it against the
  // wrong source.
  void SetUp() override { ASSERT_EQ(sources_.error(), ""); }

  int32_t OpenLocal(OdbcSession& session) {
    // Returns 0 once the "VIRIROR" source accepts user "HBX" with the local test password; any
    // other value is the session's failure code.
    return session.mOpen("VIRIROR", "HBX", testing::LocalDatabasePassword().c_str());
  }

  // The value of a one-row, one-column integer query.
  int32_t QueryNumber(OdbcSession& session, const char* query) {
    // Stays -1 if no row is fetched, so a missing row shows as a wrong value as well as a failed
    // expectation.
    int32_t value = -1;
    SQLLEN indicator = 0;
    int16_t fetched = 0;
    EXPECT_EQ(session.mExecute(query), 0) << ErrorText(session);
    EXPECT_EQ(session.mBindColLong(1, &value, sizeof value, &indicator), 0);
    EXPECT_EQ(session.mFetch(&fetched), 0);
    EXPECT_EQ(fetched, 1);
    // Close and then unbind leave the statement handle ready for the next statement on the same
    // session.
    EXPECT_EQ(session.mClose(), 0);
    EXPECT_EQ(session.mUnBind(), 0);
    return value;
  }

  testing::TestDataSources sources_;
};

// Every statement operation on a closed session: its own text, code 1, no driver call.
void ExpectClosedFailures(OdbcSession& session) {
  // money starts at 7 so the final check shows that a failing mIsColumnMoney still writes 0 into
  // its output.
  int16_t count = 0, type = 0, digits = 0, nullable = 0, nameLength = 0, money = 7, fetched = 0;
  uint32_t size = 0;
  char name[32] = {};
  char buffer[8] = {};
  SQLLEN indicator = 0;
  struct Case {
    const char* text;
    std::function<int32_t()> call;
  } cases[] = {
      {"mExecute: Connection closed", [&] { return session.mExecute("SELECT 1"); }},
      {"ExecuteWith: Connection closed",
       [&] { return session.ExecuteWith("SELECT ?", {SqlParameter::Integer(1)}); }},
      {"ExecutePrepared: Connection closed",
       [&] { return session.ExecutePrepared("SELECT ?", {SqlParameter::Integer(1)}); }},
      {"mFetch: Connection closed", [&] { return session.mFetch(&fetched); }},
      {"mClose: Connection closed", [&] { return session.mClose(); }},
      {"mUnBind: Connection closed", [&] { return session.mUnBind(); }},
      {"mGetNumColumns: Connection closed", [&] { return session.mGetNumColumns(&count); }},
      {"mGetColumnInfo: Connection closed",
       [&] {
         return session.mGetColumnInfo(1, &type, &size, &digits, &nullable, name, sizeof name,
                                       &nameLength);
       }},
      {"mIsColumnMoney: Connection closed", [&] { return session.mIsColumnMoney(1, &money); }},
      {"mBindColLowLevel: Connection closed",
       [&] { return session.mBindColLowLevel(1, SQL_C_CHAR, buffer, 8, &indicator); }},
      {"mBindColLowLevel: Connection closed",
       [&] { return session.mBindColChar(1, buffer, 8, &indicator); }},
  };
  // Every call must return 1, leave ResultCode at 1 and leave its own text; mBindColChar is
  // expected to report under the mBindColLowLevel name.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), 1) << c.text;
    EXPECT_EQ(session.ResultCode(), 1) << c.text;
    EXPECT_EQ(ErrorText(session), c.text);
  }
  EXPECT_EQ(money, 0);
}

TEST_F(OdbcSessionTest, StatementOperationsOnANeverOpenedSessionGiveTheirConnectionClosedTexts) {
  OdbcSession session;
  ExpectClosedFailures(session);
}

TEST_F(OdbcSessionTest, UnknownDataSourceGivesTheSqlConnectDiagnosticAndLeavesTheSessionClosed) {
  OdbcSession session;
  // The data source name is one that the test data sources never define.
  int32_t code = session.mOpen("NO_SUCH_SOURCE", "HBX", "secret");
  // The driver manager gives native error 0 for it, which becomes code 1.
  EXPECT_EQ(code, 1);
  EXPECT_EQ(session.ResultCode(), 1);
  EXPECT_FALSE(session.IsConnected());
  // Connect failures read "SQLConnect : <SQLSTATE> : <native error> : <message>".
  EXPECT_THAT(ErrorText(session), MatchesRegex("SQLConnect : IM002 : 0 : .+"));
  ExpectClosedFailures(session);
}

TEST_F(OdbcSessionTest, WrongPasswordGivesTheDriversNativeErrorAsTheCode) {
  OdbcSession session;
  int32_t code = session.mOpen("VIRIROR", "HBX", "not-the-password");
  std::string text = ErrorText(session);
  std::smatch parts;
  // Captures the SQLSTATE, the native error and the driver's message separately.
  ASSERT_TRUE(
      std::regex_match(text, parts, std::regex("SQLConnect : (\\w{5}) : (-?\\d+) : ([\\s\\S]*)")))
      << text;
  EXPECT_EQ(parts[1], "08001");
  // The code is the native error, or 1 when the native error is 0: native 0 gives 1, native 101
  // gives 101.
  EXPECT_EQ(code, std::stoi(parts[2]) != 0 ? std::stoi(parts[2]) : 1);
  EXPECT_THAT(parts[3].str(), HasSubstr("password authentication failed"));
  // The message part is held to at most 199 characters.
  EXPECT_LE(parts[3].str().size(), 199u);
  EXPECT_FALSE(session.IsConnected());
}

TEST_F(OdbcSessionTest, FetchGivesRowsThenEndOfDataWithoutFailing) {
  OdbcSession session;
  ASSERT_EQ(OpenLocal(session), 0) << ErrorText(session);
  EXPECT_EQ(session.ResultCode(), 0);
  ASSERT_EQ(session.mExecute("SELECT 10 UNION ALL SELECT 20"), 0) << ErrorText(session);
  int16_t columns = 0;
  EXPECT_EQ(session.mGetNumColumns(&columns), 0);
  EXPECT_EQ(columns, 1);
  int32_t value = 0;
  SQLLEN indicator = 0;
  ASSERT_EQ(session.mBindColLong(1, &value, sizeof value, &indicator), 0);
  int16_t fetched = 0;
  EXPECT_EQ(session.mFetch(&fetched), 0);
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(value, 10);
  EXPECT_EQ(session.mFetch(&fetched), 0);
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(value, 20);
  // A third fetch after two rows still returns 0, with fetched at 0: end of data is not a failure.
  EXPECT_EQ(session.mFetch(&fetched), 0);
  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(session.mClose(), 0);
  EXPECT_EQ(session.mUnBind(), 0);
}

TEST_F(OdbcSessionTest, AFailedStatementKeepsTheConnectionAndItsMessageOutlivesLaterSuccesses) {
  OdbcSession session;
  ASSERT_EQ(OpenLocal(session), 0) << ErrorText(session);
  // 42P01 is PostgreSQL's state for a table that does not exist.
  int32_t code = session.mExecute("SELECT * FROM no_such_table_here");
  std::string text = ErrorText(session);
  std::smatch parts;
  ASSERT_TRUE(
      std::regex_match(text, parts, std::regex("SQLExecDirect : 42P01 : (-?\\d+) : ([\\s\\S]*)")))
      << text;
  EXPECT_EQ(code, std::stoi(parts[1]) != 0 ? std::stoi(parts[1]) : 1);
  EXPECT_EQ(session.ResultCode(), code);
  EXPECT_THAT(parts[2].str(), HasSubstr("no_such_table_here"));
  // A failed statement leaves the session connected, and the next statements run on it.
  EXPECT_TRUE(session.IsConnected());
  EXPECT_EQ(QueryNumber(session, "SELECT 5"), 5);
  // QueryNumber's successful calls do not clear or replace the earlier failure's text.
  EXPECT_EQ(ErrorText(session), text);
}

TEST_F(OdbcSessionTest, ReOpenOnAnOpenSessionConnectsAgain) {
  OdbcSession session;
  ASSERT_EQ(OpenLocal(session), 0) << ErrorText(session);
  // pg_backend_pid names the server process of the connection; a different number after mReOpen
  // shows that a new connection was made.
  int32_t firstBackend = QueryNumber(session, "SELECT pg_backend_pid()");
  ASSERT_EQ(session.mReOpen(), 0) << ErrorText(session);
  int32_t secondBackend = QueryNumber(session, "SELECT pg_backend_pid()");
  EXPECT_NE(firstBackend, secondBackend);
}

TEST_F(OdbcSessionTest, DestroyingAnOpenSessionClosesItsConnection) {
  int32_t backend = 0;
  {
    OdbcSession session;
    ASSERT_EQ(OpenLocal(session), 0) << ErrorText(session);
    backend = QueryNumber(session, "SELECT pg_backend_pid()");
  }
  OdbcSession observer;
  ASSERT_EQ(OpenLocal(observer), 0) << ErrorText(observer);
  std::string query =
      "SELECT count(*)::integer FROM pg_stat_activity WHERE pid = " + std::to_string(backend);
  int32_t remaining = 1;
  // Polls up to 100 times, 50 ms apart (about 5 s), because the server may list the ended backend
  // in pg_stat_activity for a moment after the disconnect.
  for (int i = 0; i < 100 && remaining != 0; ++i) {
    remaining = QueryNumber(observer, query.c_str());
    if (remaining != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(remaining, 0);
}

TEST_F(OdbcSessionTest, AStatementThatNeedsParameterDataGivesCode99) {
  OdbcSession session;
  ASSERT_EQ(OpenLocal(session), 0) << ErrorText(session);
  // A parameter whose data is to come at execution time, bound with the driver's own call.
  SQLLEN dataAtExecution = SQL_LEN_DATA_AT_EXEC(0);
  // With SQL_LEN_DATA_AT_EXEC the data pointer is only a token for SQLParamData to hand back, so
  // the value 1 serves.
  ASSERT_TRUE(SQL_SUCCEEDED(
      SQLBindParameter(session.StatementHandle(), 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10,
                       0, reinterpret_cast<SQLPOINTER>(1), 0, &dataAtExecution)));
  // Execution stops at SQL_NEED_DATA, which the session maps to code 99 with its own text.
  EXPECT_EQ(session.mExecute("SELECT ?::varchar"), 99);
  EXPECT_EQ(session.ResultCode(), 99);
  EXPECT_EQ(ErrorText(session), "mExecute: SQLExecDirect result, SQL_NEED_DATA");
}

// The two ways of running a statement with parameters: directly, or prepared once and kept.
using ParameterRun = int32_t (OdbcSession::*)(const char*, const std::vector<SqlParameter>&);
// Each parameter test runs once through ExecuteWith and once through ExecutePrepared, on a fresh
// session each time.
constexpr ParameterRun kParameterRuns[] = {&OdbcSession::ExecuteWith,
                                           &OdbcSession::ExecutePrepared};

// Texts and integers reach the statement as they are. The prepared statement runs again and
// again with new values, and again after other statements on the same handle.
TEST_F(OdbcSessionTest, ParametersReachTheStatementAsTheyAre) {
  // The cases cover an empty text, both ends of int32_t, quotes, backslashes and comment marks,
  // text that looks like markers or an escape call, and non-ASCII characters.
  struct Case {
    std::string text;
    int32_t number;
  } cases[] = {
      {"", 0},
      {"plain", -2147483647 - 1},
      {"it's \\ a '' \\' test ; -- /*", 2147483647},
      {"? $1 $$ {Call x}", -1},
      {"Grüße, 東京 ✓", 65535},
  };
  for (ParameterRun run : kParameterRuns) {
    OdbcSession session;
    ASSERT_EQ(OpenLocal(session), 0) << ErrorText(session);
    auto check = [&](const Case& c) {
      // encode(convert_to(?, 'UTF8'), 'hex') gives back the parameter's exact bytes in hex, so any
      // change to the text shows; "? + 0" makes the second marker numeric; the third column stays
      // unbound.
      ASSERT_EQ((session.*run)("SELECT encode(convert_to(?, 'UTF8'), 'hex'), ? + 0, 7",
                               {SqlParameter::Text(c.text), SqlParameter::Integer(c.number)}),
                0)
          << ErrorText(session);
      char hex[256] = {};
      int32_t number = 0;
      SQLLEN indicators[2] = {};
      ASSERT_EQ(session.mBindColChar(1, hex, sizeof hex, &indicators[0]), 0);
      ASSERT_EQ(session.mBindColLong(2, &number, sizeof number, &indicators[1]), 0);
      int16_t fetched = 0;
      EXPECT_EQ(session.mFetch(&fetched), 0);
      EXPECT_EQ(fetched, 1);
      std::string expected;
      // The expected hex is built one byte at a time: "it" becomes "6974", and multibyte
      // characters give two hex digits for each of their UTF-8 bytes.
      for (unsigned char byte : c.text) {
        char digits[3];
        snprintf(digits, sizeof digits, "%02x", byte);
        expected += digits;
      }
      EXPECT_EQ(hex, expected) << c.text;
      EXPECT_EQ(number, c.number);
      EXPECT_EQ(session.mClose(), 0);
      EXPECT_EQ(session.mUnBind(), 0);
    };
    for (const Case& c : cases) check(c);
    // The bindings are gone: a statement without markers runs as before, and the statement with
    // markers after it.
    EXPECT_EQ(QueryNumber(session, "SELECT 5"), 5);
    check(cases[2]);
    ASSERT_EQ(session.mReOpen(), 0) << ErrorText(session);
    check(cases[4]);
  }
}

TEST_F(OdbcSessionTest, AStatementWithParametersFailsLikeExecute) {
  for (ParameterRun run : kParameterRuns) {
    OdbcSession session;
    ASSERT_EQ(OpenLocal(session), 0) << ErrorText(session);
    int32_t code =
        (session.*run)("SELECT * FROM no_such_table_here WHERE x = ?", {SqlParameter::Text("a")});
    std::string text = ErrorText(session);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(
        text, parts,
        std::regex("SQL(ExecDirect|Prepare|Execute) : 42P01 : (-?\\d+) : ([\\s\\S]*)")))
        << text;
    // Whether the failure comes from SQLExecDirect, SQLPrepare or SQLExecute, its code follows the
    // same rule as mExecute's.
    EXPECT_EQ(code, std::stoi(parts[2]) != 0 ? std::stoi(parts[2]) : 1);
    // A failed statement is not taken for a lost connection.
    EXPECT_FALSE(session.ConnectionLost());
    EXPECT_EQ(QueryNumber(session, "SELECT 5"), 5);
  }
}

TEST_F(OdbcSessionTest, ASessionReadsBackslashesAsOrdinaryCharactersWhateverItsRoleSays) {
  testing::ScratchDatabase database;
  ASSERT_EQ(database.error(), "");
  // The role's setting applies only inside the scratch database, so it does not reach other tests'
  // databases.
  ASSERT_EQ(database.Execute("ALTER ROLE \"HBX\" IN DATABASE " + database.name() +
                             " SET standard_conforming_strings = off"),
            "");
  // A connection of its own follows the setting: the backslash escapes the b.
  EXPECT_EQ(database.Query("SELECT length('a\\b')"), testing::Rows{{"2"}});
  OdbcSession session;
  ASSERT_EQ(OpenLocal(session), 0) << ErrorText(session);
  // 3 shows that the session keeps the backslash as an ordinary character despite the role's
  // setting; the check after mReOpen shows a new connection does the same.
  EXPECT_EQ(QueryNumber(session, "SELECT length('a\\b')"), 3);
  ASSERT_EQ(session.mReOpen(), 0) << ErrorText(session);
  EXPECT_EQ(QueryNumber(session, "SELECT length('a\\b')"), 3);
}

TEST_F(OdbcSessionTest, ALostConnectionIsKnownAsLost) {
  OdbcSession session;
  ASSERT_EQ(OpenLocal(session), 0) << ErrorText(session);
  int32_t backend = QueryNumber(session, "SELECT pg_backend_pid()");
  EXPECT_FALSE(session.ConnectionLost());
  OdbcSession other;
  ASSERT_EQ(OpenLocal(other), 0) << ErrorText(other);
  // The backend is ended from a second session, as a server would end it.
  std::string terminate = "SELECT pg_terminate_backend(" + std::to_string(backend) + ")::integer";
  EXPECT_EQ(QueryNumber(other, terminate.c_str()), 1);
  int32_t code = 0;
  // Termination is not immediate, so statements are retried up to 100 times, 20 ms apart, until
  // one fails; mClose after each lets the next one run on the handle.
  for (int i = 0; i < 100 && code == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    code = session.mExecute("SELECT 1");
    session.mClose();
  }
  EXPECT_NE(code, 0);
  EXPECT_TRUE(session.ConnectionLost()) << ErrorText(session);
}

TEST_F(OdbcSessionTest, ColumnInfoDescribesTheColumnAndCutsTheNameToTheBuffer) {
  OdbcSession session;
  ASSERT_EQ(OpenLocal(session), 0) << ErrorText(session);
  ASSERT_EQ(session.mExecute("SELECT 1::integer AS \"AVeryLongColumnName\", 'x'::varchar(12)"), 0);
  int16_t type = 0, digits = -1, nullable = -1, nameLength = 0;
  uint32_t size = 0;
  char name[16];
  memset(name, 'q', sizeof name);
  // A nameMax of 6 leaves room for five characters and the terminator, while nameLength reports
  // the full name's 19 characters.
  ASSERT_EQ(session.mGetColumnInfo(1, &type, &size, &digits, &nullable, name, 6, &nameLength), 0);
  EXPECT_STREQ(name, "AVery");
  EXPECT_EQ(name[6], 'q');  // nothing beyond nameMax is touched
  EXPECT_EQ(nameLength, 19);
  EXPECT_EQ(type, SQL_INTEGER);
  // For SQL_INTEGER the column size is the ten digits of a 32-bit integer.
  EXPECT_EQ(size, 10u);
  ASSERT_EQ(
      session.mGetColumnInfo(2, &type, &size, &digits, &nullable, name, sizeof name, &nameLength),
      0);
  // The second column has no alias, so the driver reports the server's default name for a cast,
  // "varchar".
  EXPECT_STREQ(name, "varchar");
  EXPECT_EQ(type, SQL_VARCHAR);
  EXPECT_EQ(size, 12u);
}

TEST_F(OdbcSessionTest, ColumnInfoOfAColumnThatIsNotThereFailsAndLeavesTheOutputs) {
  OdbcSession session;
  ASSERT_EQ(OpenLocal(session), 0) << ErrorText(session);
  ASSERT_EQ(session.mExecute("SELECT 1"), 0);
  int16_t type = 77, digits = 77, nullable = 77, nameLength = 77;
  uint32_t size = 77;
  char name[16] = {};
  int32_t code =
      session.mGetColumnInfo(5, &type, &size, &digits, &nullable, name, sizeof name, &nameLength);
  // Column 5 of a one-column result fails in SQLDescribeCol, and every output keeps its earlier
  // 77.
  EXPECT_NE(code, 0);
  EXPECT_THAT(ErrorText(session), StartsWith("SQLDescribeCol : "));
  EXPECT_EQ(type, 77);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(nameLength, 77);
}

TEST_F(OdbcSessionTest, MoneyColumnsAreMarked) {
  OdbcSession session;
  ASSERT_EQ(OpenLocal(session), 0) << ErrorText(session);
  ASSERT_EQ(session.mExecute("SELECT 12.5::money, 12.5::numeric(6,2)"), 0);
  int16_t money = 0;
  EXPECT_EQ(session.mIsColumnMoney(1, &money), 0);
  // Only the money column is marked: 1 for money, 0 for numeric.
  EXPECT_EQ(money, 1);
  EXPECT_EQ(session.mIsColumnMoney(2, &money), 0);
  EXPECT_EQ(money, 0);
}

TEST_F(OdbcSessionTest, ErrorTextIsCutToTheCallersBuffer) {
  OdbcSession session;
  session.mExecute("SELECT 1");
  // A size of 1 leaves room only for the terminator; 10 keeps nine characters, "mExecute:"; a size
  // of 0 writes nothing at all.
  EXPECT_EQ(ErrorText(session, 1), "");
  EXPECT_EQ(ErrorText(session, 10), "mExecute:");
  EXPECT_EQ(ErrorText(session, 512), "mExecute: Connection closed");
  char untouched[4] = {'a', 'b', 'c', 0};
  session.mGetErrorText(untouched, 0);
  EXPECT_STREQ(untouched, "abc");
}

}  // namespace
}  // namespace db
