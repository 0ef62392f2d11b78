/*
 * Turns an ODBC column's SQL type into the kind of field the row keeps and the bytes that field
 * takes in the row buffer. Afterwards it renders a fetched field's bytes as text into a caller's
 * buffer. Numbers, dates and times are formatted into a 64-byte scratch text first. Character-like
 * kinds are copied straight from the row buffer. Either way, at most size - 1 characters reach the
 * output.
 */
#include "db/odbc_field.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace db {
namespace {

constexpr uint32_t kMinTimestampLength = 16;
constexpr uint32_t kMinVarBinaryLength = 51;

// Copies text cut to size - 1 characters.
void CopyOut(const char* text, size_t length, char* out, int32_t size) {
  // For example, size 8 and length 20 copy 7 characters. FieldText rejects sizes below 1 before
  // calling this.
  size_t room = static_cast<size_t>(size - 1);
  memcpy(out, text, length < room ? length : room);
}

// The characters of a character-bound field: the fetched length, bounded by the buffer.
size_t FetchedLength(const OdbcField& field) {
  // An indicator of zero or below (empty, or the driver's negative markers such as SQL_NULL_DATA)
  // yields nothing. Length 0 is excluded before field.length - 1 is used.
  if (field.indicator <= 0 || field.length == 0) return 0;
  size_t fetched = static_cast<size_t>(field.indicator);
  // For example, a buffer of 11 bytes with an indicator of 25 gives 10 characters, one byte being
  // left for the zero.
  return fetched < field.length - 1 ? fetched : field.length - 1;
}

template <typename T>
T ReadAs(const uint8_t* buffer) {
  T value;
  // memcpy reads the value from any position in the row buffer without an alignment requirement.
  memcpy(&value, buffer, sizeof value);
  return value;
}

void DateText(const uint8_t* buffer, char* text, size_t size) {
  auto date = ReadAs<DATE_STRUCT>(buffer);
  // Eight zero-padded digits, year then month then day. A month of 3 prints as "03".
  snprintf(text, size, "%4.4d%2.2d%2.2d", static_cast<int16_t>(date.year),
           static_cast<int16_t>(date.month), static_cast<int16_t>(date.day));
}

void TimeText(const uint8_t* buffer, char* text, size_t size) {
  auto time = ReadAs<TIME_STRUCT>(buffer);
  snprintf(text, size, "%2.2d%2.2d%2.2d", static_cast<int16_t>(time.hour),
           static_cast<int16_t>(time.minute), static_cast<int16_t>(time.second));
}

// The fraction is dropped; a timestamp without a positive year reads as all zeros.
void TimestampText(const uint8_t* buffer, char* text, size_t size) {
  auto stamp = ReadAs<TIMESTAMP_STRUCT>(buffer);
  int16_t year = static_cast<int16_t>(stamp.year);
  // With a year of zero or below, every field is cleared, so the text is fourteen zeros.
  if (year <= 0) stamp = TIMESTAMP_STRUCT{};
  snprintf(text, size, "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d", static_cast<int16_t>(stamp.year),
           static_cast<int16_t>(stamp.month), static_cast<int16_t>(stamp.day),
           static_cast<int16_t>(stamp.hour), static_cast<int16_t>(stamp.minute),
           static_cast<int16_t>(stamp.second));
}

}  // namespace

// Types not listed, SQL_SMALLINT among them, fall to kOther, which FieldText leaves untouched.
OdbcFieldKind FieldKindForSqlType(int16_t sqlType) {
  switch (sqlType) {
    case SQL_INTEGER:
    case SQL_BIGINT:
      return OdbcFieldKind::kLong;
    case SQL_DATE:
      return OdbcFieldKind::kDate;
    case SQL_TIMESTAMP:
      return OdbcFieldKind::kTimestamp;
    case SQL_CHAR:
    case SQL_VARCHAR:
      return OdbcFieldKind::kChar;
    case SQL_LONGVARCHAR:
      return OdbcFieldKind::kLongText;
    case SQL_BIT:
      return OdbcFieldKind::kBit;
    case SQL_DECIMAL:
      return OdbcFieldKind::kDecimal;
    case SQL_LONGVARBINARY:
      return OdbcFieldKind::kImage;
    case SQL_GUID:
      return OdbcFieldKind::kGuid;
    case SQL_TIME:
      return OdbcFieldKind::kTime;
    case SQL_DOUBLE:
      return OdbcFieldKind::kDouble;
    case SQL_VARBINARY:
      return OdbcFieldKind::kVarBinary;
    default:
      return OdbcFieldKind::kOther;
  }
}

uint32_t FieldLengthInRow(int16_t sqlType, uint32_t columnSize) {
  // Computed in 64 bits so that size + 1 cannot wrap for a column size near the 32-bit limit.
  const int64_t size = columnSize;
  int64_t length = size;
  switch (sqlType) {
    case SQL_INTEGER:
      length = sizeof(int32_t);
      break;
    case SQL_DATE:
      length = sizeof(DATE_STRUCT);
      break;
    case SQL_TIME:
      length = sizeof(TIME_STRUCT);
      break;
    case SQL_TIMESTAMP:
      length = size < kMinTimestampLength ? kMinTimestampLength : size;
      break;
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_DECIMAL:
    case SQL_GUID:
    case SQL_DOUBLE:
      // Room for the characters and a zero: a VARCHAR of 40 takes 41 bytes.
      length = size + 1;
      break;
    case SQL_LONGVARCHAR:
    case SQL_LONGVARBINARY:
      length = kMaxFieldLength;
      break;
    case SQL_BIT:
    case SQL_SMALLINT:
      length = sizeof(int16_t);
      break;
    case SQL_VARBINARY:
      // At least 51 bytes: a VARBINARY of 20 takes 51 and one of 60 takes 61.
      length = size < kMinVarBinaryLength ? kMinVarBinaryLength : size + 1;
      break;
    default:  // SQL_BIGINT and the Other kinds take the column size as reported
      break;
  }
  // Any length at or above kMaxFieldLength is cut to it.
  return length >= kMaxFieldLength || length < 0 ? kMaxFieldLength : static_cast<uint32_t>(length);
}

void FieldText(const OdbcField& field, const uint8_t* fieldBuffer, char* out, int32_t size) {
  // A size below 1 writes nothing, not even a zero.
  if (size < 1) return;
  // Zeroed so that kinds which format nothing, such as an image with no data, copy an empty text.
  char text[64] = {};
  switch (field.kind) {
    case OdbcFieldKind::kLong:
      snprintf(text, sizeof text, "%d", ReadAs<int32_t>(fieldBuffer));
      break;
    case OdbcFieldKind::kBit:
      snprintf(text, sizeof text, "%d", ReadAs<int16_t>(fieldBuffer));
      break;
    case OdbcFieldKind::kDate:
      DateText(fieldBuffer, text, sizeof text);
      break;
    case OdbcFieldKind::kTime:
      TimeText(fieldBuffer, text, sizeof text);
      break;
    case OdbcFieldKind::kTimestamp:
      TimestampText(fieldBuffer, text, sizeof text);
      break;
    case OdbcFieldKind::kImage:
      // Only the word is shown when data is present; the image's bytes never reach the text.
      if (field.indicator > 0) snprintf(text, sizeof text, "ODBCImage");
      break;
    case OdbcFieldKind::kChar:
    case OdbcFieldKind::kLongText:
    case OdbcFieldKind::kDecimal:
    case OdbcFieldKind::kGuid:
    case OdbcFieldKind::kDouble:
    case OdbcFieldKind::kVarBinary:
      CopyOut(reinterpret_cast<const char*>(fieldBuffer), FetchedLength(field), out, size);
      if (field.kind == OdbcFieldKind::kVarBinary) {
        // The copied VarBinary text is upper-cased in place, up to the first zero in out.
        for (char* c = out; *c != 0; ++c) *c = static_cast<char>(toupper(*c));
      }
      return;
    case OdbcFieldKind::kOther:
      // kOther leaves out exactly as it was.
      return;
  }
  CopyOut(text, strlen(text), out, size);
}

}  // namespace db
