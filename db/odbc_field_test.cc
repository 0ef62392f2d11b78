/*
 * Checks how the field layer maps an ODBC SQL type to a field kind and a row length, and what text
 * FieldText makes from a row buffer. The layout tests run tables of type and size pairs through
 * FieldKindForSqlType and FieldLengthInRow. FieldTextTest writes raw values into its 32-byte
 * buffer with Put, then reads them back through Text. Text builds an OdbcField whose length is the
 * whole buffer and whose indicator each case chooses.
 */
#include "db/odbc_field.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace db {
namespace {

// Each row pairs a SQL type and reported size with the expected kind and bytes: a CHAR of 4 takes
// 5, a VARBINARY of 10 or 50 takes 51, and one of 51 takes 52.
TEST(FieldLayoutTest, KindAndLengthFollowTheSqlType) {
  struct Case {
    int16_t sqlType;
    uint32_t columnSize;
    OdbcFieldKind kind;
    uint32_t length;
  } cases[] = {
      {SQL_INTEGER, 10, OdbcFieldKind::kLong, 4},
      {SQL_BIGINT, 19, OdbcFieldKind::kLong, 19},
      {SQL_DATE, 10, OdbcFieldKind::kDate, 6},
      {SQL_TIMESTAMP, 26, OdbcFieldKind::kTimestamp, 26},
      {SQL_TIMESTAMP, 10, OdbcFieldKind::kTimestamp, 16},
      {SQL_CHAR, 4, OdbcFieldKind::kChar, 5},
      {SQL_VARCHAR, 255, OdbcFieldKind::kChar, 256},
      {SQL_LONGVARCHAR, 8190, OdbcFieldKind::kLongText, 61439},
      {SQL_BIT, 1, OdbcFieldKind::kBit, 2},
      {SQL_DECIMAL, 10, OdbcFieldKind::kDecimal, 11},
      {SQL_LONGVARBINARY, 0, OdbcFieldKind::kImage, 61439},
      {SQL_GUID, 36, OdbcFieldKind::kGuid, 37},
      {SQL_TIME, 8, OdbcFieldKind::kTime, 6},
      {SQL_DOUBLE, 15, OdbcFieldKind::kDouble, 16},
      {SQL_VARBINARY, 10, OdbcFieldKind::kVarBinary, 51},
      {SQL_VARBINARY, 50, OdbcFieldKind::kVarBinary, 51},
      {SQL_VARBINARY, 51, OdbcFieldKind::kVarBinary, 52},
      {SQL_SMALLINT, 5, OdbcFieldKind::kOther, 2},
      {SQL_NUMERIC, 10, OdbcFieldKind::kOther, 10},
      {SQL_FLOAT, 17, OdbcFieldKind::kOther, 17},
      {SQL_REAL, 7, OdbcFieldKind::kOther, 7},
      {SQL_BINARY, 8, OdbcFieldKind::kOther, 8},
      {SQL_TINYINT, 3, OdbcFieldKind::kOther, 3},
      {-9, 20, OdbcFieldKind::kOther, 20},  // a wide character type: not known to the layer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FieldKindForSqlType(c.sqlType), c.kind) << c.sqlType;
    EXPECT_EQ(FieldLengthInRow(c.sqlType, c.columnSize), c.length) << c.sqlType;
  }
}

// A VARCHAR of 61438 plus its extra byte reaches the 61439 cap exactly. A size of 0xFFFFFFFF,
// where adding a byte would wrap a uint32_t, still yields the cap.
TEST(FieldLayoutTest, LengthsOf61439OrMoreAndOverflowingSizesAreCapped) {
  EXPECT_EQ(FieldLengthInRow(SQL_VARCHAR, 61437), 61438u);
  EXPECT_EQ(FieldLengthInRow(SQL_VARCHAR, 61438), 61439u);
  EXPECT_EQ(FieldLengthInRow(SQL_VARCHAR, 100000), 61439u);
  EXPECT_EQ(FieldLengthInRow(SQL_VARCHAR, 0xFFFFFFFFu), 61439u);
  EXPECT_EQ(FieldLengthInRow(SQL_BIGINT, 0x80000000u), 61439u);
  EXPECT_EQ(FieldLengthInRow(SQL_NUMERIC, 70000), 61439u);
}

class FieldTextTest : public ::testing::Test {
 protected:
  // The output is zeroed here, since FieldText expects a cleared buffer; size is passed apart so
  // that cutting can be tested below 128.
  std::string Text(OdbcFieldKind kind, SQLLEN indicator, int32_t size = 64) {
    OdbcField field;
    field.kind = kind;
    field.length = sizeof buffer_;
    field.indicator = indicator;
    char out[128] = {};
    FieldText(field, buffer_, out, size);
    return out;
  }
  template <typename T>
  void Put(const T& value) {
    // Only sizeof value bytes are written; the rest of buffer_ keeps what earlier steps left in
    // it.
    memcpy(buffer_, &value, sizeof value);
  }

  uint8_t buffer_[32] = {};
};

TEST_F(FieldTextTest, NumbersAreSignedDecimals) {
  Put<int32_t>(-5);
  EXPECT_EQ(Text(OdbcFieldKind::kLong, 4), "-5");
  Put<int16_t>(1);
  EXPECT_EQ(Text(OdbcFieldKind::kBit, 2), "1");
}

TEST_F(FieldTextTest, DatesTimesAndTimestampsAreDigitsOnly) {
  Put(DATE_STRUCT{2024, 3, 2});
  EXPECT_EQ(Text(OdbcFieldKind::kDate, 6), "20240302");
  Put(TIME_STRUCT{7, 5, 9});
  EXPECT_EQ(Text(OdbcFieldKind::kTime, 6), "070509");
  Put(TIMESTAMP_STRUCT{2024, 3, 2, 7, 5, 9, 250000000});
  EXPECT_EQ(Text(OdbcFieldKind::kTimestamp, 16), "20240302070509");
  // Year 0 and a negative year both read as fourteen zeros, whatever the other parts hold.
  Put(TIMESTAMP_STRUCT{0, 3, 2, 7, 5, 9, 0});
  EXPECT_EQ(Text(OdbcFieldKind::kTimestamp, 16), "00000000000000");
  Put(TIMESTAMP_STRUCT{static_cast<SQLSMALLINT>(-1), 3, 2, 7, 5, 9, 0});
  EXPECT_EQ(Text(OdbcFieldKind::kTimestamp, 16), "00000000000000");
}

TEST_F(FieldTextTest, CharactersFollowTheIndicatorAndTheBuffer) {
  memcpy(buffer_, "abcdef", 7);
  EXPECT_EQ(Text(OdbcFieldKind::kChar, 6), "abcdef");
  EXPECT_EQ(Text(OdbcFieldKind::kChar, 3), "abc");
  EXPECT_EQ(Text(OdbcFieldKind::kChar, 0), "");
  EXPECT_EQ(Text(OdbcFieldKind::kChar, SQL_NULL_DATA), "");
  EXPECT_EQ(Text(OdbcFieldKind::kLongText, 6), "abcdef");
  EXPECT_EQ(Text(OdbcFieldKind::kDecimal, 6), "abcdef");
  EXPECT_EQ(Text(OdbcFieldKind::kGuid, 6), "abcdef");
  EXPECT_EQ(Text(OdbcFieldKind::kDouble, 6), "abcdef");
  // VarBinary text comes back in upper case.
  EXPECT_EQ(Text(OdbcFieldKind::kVarBinary, 6), "ABCDEF");
  // A value longer than the bound buffer (the driver cut it) reads as what the buffer holds.
  memset(buffer_, 'z', sizeof buffer_);
  // The 32-byte buffer reads back as 31 characters, one fewer than its length.
  EXPECT_EQ(Text(OdbcFieldKind::kChar, 1000), std::string(sizeof buffer_ - 1, 'z'));
}

TEST_F(FieldTextTest, ImagesReadAsAMarkerAndOtherKindsAsNothing) {
  // An image never shows its bytes: a positive indicator gives the fixed marker, and 0 or
  // SQL_NULL_DATA gives nothing.
  EXPECT_EQ(Text(OdbcFieldKind::kImage, 10), "ODBCImage");
  EXPECT_EQ(Text(OdbcFieldKind::kImage, 0), "");
  EXPECT_EQ(Text(OdbcFieldKind::kImage, SQL_NULL_DATA), "");
  Put<int32_t>(12345);
  // kOther gives empty text even with a number in the buffer.
  EXPECT_EQ(Text(OdbcFieldKind::kOther, 4), "");
}

// size counts the terminator: 4 leaves 3 characters and 1 leaves none, for numbers, text and the
// image marker alike.
TEST_F(FieldTextTest, TextsAreCutToTheCallersBuffer) {
  Put<int32_t>(123456);
  EXPECT_EQ(Text(OdbcFieldKind::kLong, 4, 4), "123");
  memcpy(buffer_, "abcdef", 7);
  EXPECT_EQ(Text(OdbcFieldKind::kChar, 6, 4), "abc");
  EXPECT_EQ(Text(OdbcFieldKind::kImage, 10, 4), "ODB");
  EXPECT_EQ(Text(OdbcFieldKind::kChar, 6, 1), "");
}

}  // namespace
}  // namespace db
