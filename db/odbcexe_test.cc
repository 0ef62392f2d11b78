/*
 * Exercises the cursor against the local test database, using PostgreSQL casts. Each test connects
 * through the fixture, runs a query with odbcexeRetrieveC, and reads fields, names and messages
 * back. The cases cover the kind and text each column type maps to, and field layout with the row
 * and column limits. They also cover null values, cutting to small buffers, the fetch loop to its
 * end, failure codes and messages, and cursors with no session or a failed connection.
 */
#include "db/odbcexe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "db/test_database.h"

namespace db {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

class OdbcCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An error from setting up the test data sources stops the test before any connection is
    // tried.
    ASSERT_EQ(sources_.error(), "");
    odbcexeAlloc(cursor_);
    ASSERT_NE(cursor_.session, nullptr);
    ASSERT_EQ(odbcexeConnect(cursor_, "VIRIROR", "HBX", testing::LocalDatabasePassword().c_str()),
              0)
        << Error();
  }
  void TearDown() override { odbcexeFree(cursor_); }

  int32_t Run(const std::string& query) {
    return odbcexeRetrieveC(cursor_, "VIRIROR", "dbo", query.c_str());
  }
  std::string Field(int16_t id, int32_t size = 70000) {
    // The buffer starts as size 'x' characters, and c_str() cuts the result at the first NUL, so a
    // missing terminator would show as trailing x's. 70000 exceeds the 61438 characters a long
    // text can yield.
    std::string text(static_cast<size_t>(size), 'x');
    EXPECT_EQ(odbcexeRetrieve(cursor_, id, text.data(), size), 0) << Error();
    return text.c_str();
  }
  std::string Name(int16_t id, int16_t size = 128) {
    std::string text(static_cast<size_t>(size), 'x');
    EXPECT_EQ(odbcexeFieldName(cursor_, id, text.data(), size), 0) << Error();
    return text.c_str();
  }
  std::string Error(int32_t size = 512) {
    // Filled the same way as Field, so Error(7) returns six characters.
    std::string text(static_cast<size_t>(size), 'x');
    odbcexeGetError(cursor_, text.data(), size);
    return text.c_str();
  }
  // A query of count columns named c1, c2, ... holding 1, 2, ...
  static std::string ManyColumns(int count) {
    // For count 3 this builds SELECT 1 AS c1, 2 AS c2, 3 AS c3.
    std::string query = "SELECT ";
    for (int i = 1; i <= count; ++i) {
      query += (i > 1 ? ", " : "") + std::to_string(i) + " AS c" + std::to_string(i);
    }
    return query;
  }

  testing::TestDataSources sources_;
  OdbcCursor cursor_;
};

// What the local server's types come back as through the driver, and how each reads as text.
TEST_F(OdbcCursorTest, PostgresTypesMapToTheirKindsAndTexts) {
  // Each case gives the SQL type and kind the driver reports and the text read back. kOther
  // columns (numerics, smallint, floats) read as empty text, and a non-empty Image field reads as
  // ODBCImage.
  struct Case {
    const char* expression;
    int16_t sqlType;
    OdbcFieldKind kind;
    const char* text;
  } cases[] = {
      {"(-5)::integer", SQL_INTEGER, OdbcFieldKind::kLong, "-5"},
      {"1234567::bigint", SQL_BIGINT, OdbcFieldKind::kLong, "1234567"},
      {"date '2024-03-02'", SQL_DATE, OdbcFieldKind::kDate, "20240302"},
      {"time '07:05:09'", SQL_TIME, OdbcFieldKind::kTime, "070509"},
      {"timestamp '2024-03-02 07:05:09.25'", SQL_TIMESTAMP, OdbcFieldKind::kTimestamp,
       "20240302070509"},
      {"'ab'::char(4)", SQL_CHAR, OdbcFieldKind::kChar, "ab  "},
      {"'xy'::varchar(10)", SQL_VARCHAR, OdbcFieldKind::kChar, "xy"},
      {"'long text'::text", SQL_LONGVARCHAR, OdbcFieldKind::kLongText, "long text"},
      {"1.5::numeric(10,2)", SQL_NUMERIC, OdbcFieldKind::kOther, ""},
      {"1.5::numeric", SQL_NUMERIC, OdbcFieldKind::kOther, ""},
      {"3::smallint", SQL_SMALLINT, OdbcFieldKind::kOther, ""},
      {"2.5::double precision", SQL_FLOAT, OdbcFieldKind::kOther, ""},
      {"1.5::real", SQL_REAL, OdbcFieldKind::kOther, ""},
      {"'\\x4142'::bytea", SQL_LONGVARBINARY, OdbcFieldKind::kImage, "ODBCImage"},
      {"''::bytea", SQL_LONGVARBINARY, OdbcFieldKind::kImage, ""},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", SQL_GUID, OdbcFieldKind::kGuid,
       "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"},
      {"true", SQL_VARCHAR, OdbcFieldKind::kChar, "1"},
      {"false", SQL_VARCHAR, OdbcFieldKind::kChar, "0"},
  };
  // One query each: a long text and a binary field both reserve 61439 bytes of the row.
  for (const Case& c : cases) {
    ASSERT_EQ(Run(std::string("SELECT ") + c.expression), 0) << c.expression << ": " << Error();
    int16_t count = 0;
    EXPECT_EQ(odbcexeNumFields(cursor_, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(cursor_.fields[0].sqlType, c.sqlType) << c.expression;
    EXPECT_EQ(cursor_.fields[0].kind, c.kind) << c.expression;
    // strcasecmp ignores letter case, so the uuid matches however the driver cases its hex digits.
    EXPECT_TRUE(strcasecmp(Field(1).c_str(), c.text) == 0) << c.expression << ": " << Field(1);
    // Closing before the next Run keeps each query separate on the same session.
    odbcexeClose(cursor_);
  }
}

TEST_F(OdbcCursorTest, CharacterColumnsBeyond255CharactersAreLongTexts) {
  // varchar(255) still binds as a char field of 256 bytes; one more character makes it a long text
  // taking 61439 bytes of the row.
  ASSERT_EQ(Run("SELECT 'a'::varchar(255), 'b'::varchar(256)"), 0) << Error();
  EXPECT_EQ(cursor_.fields[0].kind, OdbcFieldKind::kChar);
  EXPECT_EQ(cursor_.fields[0].length, 256u);
  EXPECT_EQ(cursor_.fields[1].kind, OdbcFieldKind::kLongText);
  EXPECT_EQ(cursor_.fields[1].length, 61439u);
}

TEST_F(OdbcCursorTest, FieldsLieBackToBackInTheRow) {
  // The integer takes 4 bytes, char(4) takes 5 and the date takes 6, giving offsets 0, 4 and 9 and
  // a row of 15 bytes.
  ASSERT_EQ(Run("SELECT 1::integer, 'ab'::char(4), date '2024-03-02'"), 0) << Error();
  EXPECT_EQ(cursor_.fields[0].offset, 0u);
  EXPECT_EQ(cursor_.fields[1].offset, 4u);
  EXPECT_EQ(cursor_.fields[2].offset, 9u);
  EXPECT_EQ(cursor_.rowLength, 15u);
  // The labels given to Run are kept as passed.
  EXPECT_EQ(std::string(cursor_.dataSourceLabel), "VIRIROR");
  EXPECT_EQ(std::string(cursor_.ownerLabel), "dbo");
}

TEST_F(OdbcCursorTest, NullsReadAsEmptyTextsOrAsZeroNumbers) {
  ASSERT_EQ(Run("SELECT NULL::varchar(5), NULL::text, NULL::uuid, NULL::integer, NULL::date, "
                "NULL::timestamp, NULL::smallint"),
            0)
      << Error();
  // Character columns read empty and the integer reads 0. The date and timestamp read as all-zero
  // digits, and smallint, a kOther field, reads empty.
  const char* expected[] = {"", "", "", "0", "00000000", "00000000000000", ""};
  for (int16_t id = 1; id <= 7; ++id) EXPECT_EQ(Field(id), expected[id - 1]) << id;
  odbcexeClose(cursor_);
  // bytea goes in a query of its own: with the text field already reserving 61439 bytes, a second
  // such field would pass the row limit.
  ASSERT_EQ(Run("SELECT NULL::bytea"), 0) << Error();
  EXPECT_EQ(Field(1), "");
}

TEST_F(OdbcCursorTest, TwoHundredFiftyColumnsAreAcceptedAndTwoHundredFiftyOneRefused) {
  // 250 is the most columns a result may have.
  ASSERT_EQ(Run(ManyColumns(250)), 0) << Error();
  int16_t count = 0;
  odbcexeNumFields(cursor_, &count);
  EXPECT_EQ(count, 250);
  EXPECT_EQ(Name(250), "c250");
  EXPECT_EQ(Field(250), "250");
  odbcexeClose(cursor_);
  // 251 columns fail with code 1, and the message gives the count and the limit.
  EXPECT_EQ(Run(ManyColumns(251)), 1);
  EXPECT_EQ(Error(), "odbcexeRetrieveC: Too many fields. NumFields = 251. Max 250");
  // The refused statement is closed already: the cursor serves the next query.
  ASSERT_EQ(Run("SELECT 7"), 0) << Error();
  EXPECT_EQ(Field(1), "7");
}

// A long text and count varchar(255) columns (256 bytes each in the row), then the rest.
std::string FullRow(int count, const std::string& rest) {
  // For count 16 the row is 61439 + 16 * 256 = 65535 bytes, exactly the limit.
  std::string query = "SELECT 'a'::text";
  for (int i = 0; i < count; ++i) query += ", 'b'::varchar(255)";
  return query + rest;
}

TEST_F(OdbcCursorTest, ARowLongerThan65535BytesIsRefused) {
  // Two long texts reserve 122878 bytes, and so do a long text and a binary field.
  EXPECT_EQ(Run("SELECT 'a'::text, 'b'::text"), 1);
  EXPECT_EQ(Error(), "odbcexeRetrieveC: Row is too big (max: 65535 bytes)");
  EXPECT_EQ(Run("SELECT 'a'::text, ''::bytea"), 1);
  EXPECT_EQ(Error(), "odbcexeRetrieveC: Row is too big (max: 65535 bytes)");
  // The smallint's 2 bytes take a full row to 65537.
  EXPECT_EQ(Run(FullRow(16, ", 1::smallint")), 1);  // 65537 bytes
  EXPECT_EQ(Error(), "odbcexeRetrieveC: Row is too big (max: 65535 bytes)");
  ASSERT_EQ(Run(FullRow(16, "")), 0) << Error();  // 61439 + 16 * 256 = 65535 bytes
  EXPECT_EQ(cursor_.rowLength, 65535u);
  EXPECT_EQ(Field(1), "a");
  EXPECT_EQ(Field(17), "b");
}

TEST_F(OdbcCursorTest, ALongTextIsCutToItsFieldAndTheRowStillReads) {
  ASSERT_EQ(Run("SELECT repeat('x', 70000)::text, 42::integer"), 0) << Error();
  // 70000 characters come back as 61438, one fewer than the field's 61439 bytes, and the next
  // field still reads intact.
  EXPECT_EQ(Field(1), std::string(61438, 'x'));
  EXPECT_EQ(Field(2), "42");
}

TEST_F(OdbcCursorTest, SmallNumericColumnAtTheEndOfAFullRowStaysInsideTheCursor) {
  // 61439 + 15 * 256 + 246 + 5 = 65530 bytes: the numeric field's 5 bytes end the row, while
  // the driver may write a whole 19-byte numeric structure there.
  ASSERT_EQ(Run(FullRow(15, ", 'c'::varchar(245), 1.5::numeric(5,2)")), 0) << Error();
  EXPECT_EQ(cursor_.rowLength, 65530u);
  // 18 fields: the long text, 15 varchar(255) columns, the varchar(245) and the numeric.
  EXPECT_EQ(cursor_.fieldCount, 18);
  EXPECT_EQ(Field(17), "c");
  // The numeric is a kOther field and reads as empty text.
  EXPECT_EQ(Field(18), "");
}

TEST_F(OdbcCursorTest, FieldIdsOutOfRangeAreRefused) {
  ASSERT_EQ(Run("SELECT 1, 2"), 0) << Error();
  // Ids 0 and -1 are below the range, 3 is past the two fields and 251 is past kMaxFields.
  for (int16_t id : {0, -1, 3, 251}) {
    char buffer[16] = "untouched";
    EXPECT_EQ(odbcexeRetrieve(cursor_, id, buffer, sizeof buffer), 1);
    EXPECT_EQ(Error(), "odbcexeRetrieve: Invalid FieldId " + std::to_string(id));
    // A refused id leaves the caller's buffer as it was.
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(odbcexeFieldName(cursor_, id, buffer, sizeof buffer), 1);
    // odbcexeFieldName reports with the same message text as odbcexeRetrieve.
    EXPECT_EQ(Error(), "odbcexeRetrieve: Invalid FieldId " + std::to_string(id));
    EXPECT_EQ(cursor_.resultCode, 1);
  }
}

TEST_F(OdbcCursorTest, RowsAreReadOneAfterAnotherUntilTheEndOfTheCursor) {
  // Three rows: the first comes with the execute, the next two from odbcexeFetchNext.
  ASSERT_EQ(Run("SELECT n::integer AS n FROM generate_series(1, 3) AS n"), 0) << Error();
  EXPECT_EQ(Field(1), "1");
  EXPECT_EQ(odbcexeFetchNext(cursor_), 0);
  EXPECT_EQ(Field(1), "2");
  EXPECT_EQ(odbcexeFetchNext(cursor_), 0);
  EXPECT_EQ(Field(1), "3");
  // The fourth fetch finds nothing, closes the statement and gives 100 with End of cursor.
  EXPECT_EQ(odbcexeFetchNext(cursor_), 100);
  EXPECT_EQ(cursor_.resultCode, 100);
  EXPECT_EQ(Error(), "End of cursor");
  EXPECT_EQ(Field(1), "0");  // the row was cleared before the last fetch
}

TEST_F(OdbcCursorTest, AnEmptyResultGives100AndClosesTheStatement) {
  // A query with no rows gives 100 from its first fetch, not 1.
  EXPECT_EQ(Run("SELECT 1 WHERE false"), 100);
  EXPECT_EQ(cursor_.resultCode, 100);
  EXPECT_EQ(Error(), "Unable to find any records");
  // The cursor is closed: fetching from it again is a driver error, not another row.
  int16_t fetched = 5;
  EXPECT_NE(cursor_.session->mFetch(&fetched), 0);
  // The fetched count is written as 0 even though the fetch fails.
  EXPECT_EQ(fetched, 0);
}

TEST_F(OdbcCursorTest, AStatementWithoutResultColumnsIsRefused) {
  // SET yields no result columns, so Retrieve refuses it after executing.
  EXPECT_EQ(Run("SET application_name = 'odbcexe test'"), 1);
  EXPECT_EQ(Error(), "odbcexeRetrieveC: No fields in query");
}

TEST_F(OdbcCursorTest, AFailedStatementPassesTheSessionsCodeAndMessageOn) {
  // A syntax error fails at execute. The session's own code and message come back, and the cursor
  // still serves the next query.
  int32_t code = Run("SELEC 1");
  EXPECT_NE(code, 0);
  EXPECT_EQ(cursor_.resultCode, code);
  EXPECT_THAT(Error(), StartsWith("SQLExecDirect : 42601 : "));
  ASSERT_EQ(Run("SELECT 3"), 0) << Error();
  EXPECT_EQ(Field(1), "3");
}

TEST_F(OdbcCursorTest, FieldNamesComeBackAsTheDriverReportsThemAndCutToTheBuffer) {
  // The quoted alias keeps its mixed case.
  ASSERT_EQ(Run("SELECT 1 AS \"MiXeD\", 2 AS lower_name"), 0) << Error();
  EXPECT_EQ(Name(1), "MiXeD");
  EXPECT_EQ(Name(2), "lower_name");
  // Size 3 gives two characters.
  EXPECT_EQ(Name(1, 3), "Mi");
}

TEST_F(OdbcCursorTest, ReadingIntoASmallBufferGivesAtMostSizeMinusOneCharacters) {
  ASSERT_EQ(Run("SELECT 'abcdef'::varchar(10), 123456::integer, date '2024-03-02'"), 0) << Error();
  // Each read of size 4 gives three characters whatever the field's kind; the date's text 20240302
  // starts with 202.
  EXPECT_EQ(Field(1, 4), "abc");
  EXPECT_EQ(Field(2, 4), "123");
  EXPECT_EQ(Field(3, 4), "202");
}

TEST_F(OdbcCursorTest, ImageBuffersAreRenewedForEveryResult) {
  // Each run resets the cursor, which releases the image buffer, and odbcexeBind allocates a new
  // one.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Run("SELECT '\\x00ff'::bytea, " + std::to_string(i)), 0) << Error();
    EXPECT_EQ(Field(1), "ODBCImage");
    EXPECT_NE(cursor_.fields[0].image, nullptr);
    // After the fetch the indicator is 2, the byte count of the value, where odbcexeBind had set
    // it to the buffer size.
    EXPECT_EQ(cursor_.fields[0].indicator, 2);
    EXPECT_EQ(cursor_.fields[0].image[1], 0xff);
    odbcexeClose(cursor_);
  }
}

TEST_F(OdbcCursorTest, ErrorTextIsCutToTheCallersBuffer) {
  Run("SELECT 1 WHERE false");
  // A one-byte buffer holds only the NUL; seven bytes hold the six characters of Unable.
  EXPECT_EQ(Error(1), "");
  EXPECT_EQ(Error(7), "Unable");
}

TEST(OdbcCursorWithoutSessionTest, EveryOperationSaysTheHandleIsNotAllocated) {
  // No odbcexeAlloc, so the session is null.
  OdbcCursor cursor;
  EXPECT_EQ(odbcexeConnect(cursor, "VIRIROR", "HBX", "x"), 1);
  EXPECT_STREQ(cursor.message, "SQL Handle not allocated");
  // Clearing the message between calls shows that each operation sets it again.
  memset(cursor.message, 0, sizeof cursor.message);
  EXPECT_EQ(odbcexeRetrieveC(cursor, nullptr, nullptr, "SELECT 1"), 1);
  EXPECT_STREQ(cursor.message, "SQL Handle not allocated");
  memset(cursor.message, 0, sizeof cursor.message);
  EXPECT_EQ(odbcexeBind(cursor), 1);
  EXPECT_STREQ(cursor.message, "SQL Handle not allocated");
  // odbcexeClose and odbcexeFree return quietly without a session.
  odbcexeClose(cursor);  // nothing to close
  odbcexeFree(cursor);
}

TEST(OdbcCursorConnectTest, AFailedConnectCopiesTheSessionsMessage) {
  testing::TestDataSources sources;
  ASSERT_EQ(sources.error(), "");
  OdbcCursor cursor;
  odbcexeAlloc(cursor);
  // Connecting to an unknown data source fails with 1 and the session's message.
  EXPECT_EQ(odbcexeConnect(cursor, "NO_SUCH_SOURCE", "HBX", "x"), 1);
  EXPECT_EQ(cursor.resultCode, 1);
  EXPECT_THAT(std::string(cursor.message), MatchesRegex("SQLConnect : IM002 : 0 : .+"));
  // The session exists but is not connected, so execute fails through the session with its own
  // message rather than NoSession's.
  EXPECT_EQ(odbcexeRetrieveC(cursor, nullptr, nullptr, "SELECT 1"), 1);
  EXPECT_STREQ(cursor.message, "mExecute: Connection closed");
}

}  // namespace
}  // namespace db
