// The field descriptors of a result set: how a column of a given ODBC SQL type is held in the row
// buffer, bound and turned into text.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <memory>

namespace db {

// How a column is held and read; chosen from its SQL type. Values 5, 6 and 7 are not used.
enum class OdbcFieldKind : int32_t {
  kOther = 0,
  kLong = 1,
  kDate = 2,
  kTimestamp = 3,
  kChar = 4,
  kLongText = 8,
  kBit = 9,
  kDecimal = 10,
  kImage = 11,
  kGuid = 12,
  kTime = 13,
  kDouble = 14,
  kVarBinary = 15,
};

constexpr int kMaxFields = 250;
constexpr uint32_t kMaxRowLength = 65535;
constexpr uint32_t kMaxFieldLength = 61439;
constexpr uint32_t kImageBufferSize = 1048576;
constexpr int kFieldNameSize = 128;

struct OdbcField {
  char name[kFieldNameSize] = {};
  int16_t sqlType = 0;
  OdbcFieldKind kind = OdbcFieldKind::kOther;
  uint32_t length = 0;  // bytes of the bound buffer
  uint32_t offset = 0;  // position of the buffer in the row
  SQLLEN indicator = 0;
  int16_t money = 0;
  std::unique_ptr<uint8_t[]> image;  // the data buffer of an Image field, else null
};

OdbcFieldKind FieldKindForSqlType(int16_t sqlType);

// Bytes that a column of this SQL type and reported column size takes in the row, capped at
// kMaxFieldLength.
uint32_t FieldLengthInRow(int16_t sqlType, uint32_t columnSize);

// The field's value in the current row as text, cut to size - 1 characters, into a buffer that
// the caller has already cleared. fieldBuffer is the field's part of the row.
void FieldText(const OdbcField& field, const uint8_t* fieldBuffer, char* out, int32_t size);

}  // namespace db
