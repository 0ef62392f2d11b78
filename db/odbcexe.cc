/*
 * Runs one SQL statement on a cursor's session and serves its result a row at a time, each column
 * read as text. Retrieve drives the sequence: reset the cursor, execute, count and describe the
 * columns, lay them back to back in the fixed row buffer, bind each one (Image fields to a buffer
 * of their own), then fetch the first row. odbcexeFetchNext later fetches into the same bindings.
 * Each entry point that needs the session checks for it first. On failure, resultCode gets a code
 * and message gets text, either formatted here or copied from the session.
 */
#include "db/odbcexe.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/bytes.h"

namespace db {
namespace {

// Passed to mGetColumnInfo as the name limit: one byte less than the field's name array.
constexpr int16_t kDescribeNameMax = kFieldNameSize - 1;

void SetMessage(OdbcCursor& cursor, const char* format, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf cuts the text to the message array and always ends it with a NUL. The format attribute
// lets the compiler check the arguments against the format string.
void SetMessage(OdbcCursor& cursor, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(cursor.message, sizeof cursor.message, format, args);
  va_end(args);
}

void CopySessionMessage(OdbcCursor& cursor) {
  cursor.session->mGetErrorText(cursor.message, sizeof cursor.message);
}

// The label is zero-filled first, so a text of kCursorLabelSize characters or more is cut and
// still ends with a NUL. A null text leaves the label empty.
void CopyLabel(char* label, const char* text) {
  memset(label, 0, kCursorLabelSize);
  if (text != nullptr) strncpy(label, text, kCursorLabelSize - 1);
}

// Sets only the message and leaves resultCode as it was; the caller still gets 1.
int32_t NoSession(OdbcCursor& cursor) {
  SetMessage(cursor, "SQL Handle not allocated");
  return 1;
}

// Closes the statement after a failure of the layer and records code 1.
int32_t CloseFailed(OdbcCursor& cursor) {
  odbcexeClose(cursor);
  cursor.resultCode = 1;
  return 1;
}

// Image buffers may be bound to the statement: unbind before they are released.
void ReleaseImages(OdbcCursor& cursor) {
  bool anyImage = false;
  for (const OdbcField& field : cursor.fields) anyImage = anyImage || field.image != nullptr;
  // With no image buffer held, nothing is unbound here.
  if (!anyImage) return;
  if (cursor.session != nullptr) cursor.session->mUnBind();
  for (OdbcField& field : cursor.fields) field.image.reset();
}

// Everything except the session, ready for a new result.
void ResetCursor(OdbcCursor& cursor) {
  // Image buffers are released through ReleaseImages before the fields are wiped. The session and
  // the labels are kept, and Retrieve rewrites the labels right after.
  ReleaseImages(cursor);
  memset(cursor.row, 0, sizeof cursor.row);
  cursor.rowLength = 0;
  cursor.fieldCount = 0;
  for (OdbcField& field : cursor.fields) field = OdbcField{};
  cursor.resultCode = 0;
  memset(cursor.message, 0, sizeof cursor.message);
}

// Describes every column and lays the fields out in the row. Returns 0, or 1 with the cursor's
// message set (the statement is not yet closed).
int32_t DescribeFields(OdbcCursor& cursor) {
  // Retrieve calls this only after checking 1 <= fieldCount <= kMaxFields. That keeps the loop
  // inside fields and makes sure the last field read below exists.
  OdbcSession& session = *cursor.session;
  for (int16_t i = 0; i < cursor.fieldCount; ++i) {
    OdbcField& field = cursor.fields[i];
    uint16_t column = static_cast<uint16_t>(i + 1);
    uint32_t columnSize = 0;
    int16_t digits = 0, nullable = 0, nameLength = 0;
    if (session.mGetColumnInfo(column, &field.sqlType, &columnSize, &digits, &nullable, field.name,
                               kDescribeNameMax, &nameLength) != 0) {
      CopySessionMessage(cursor);
      return 1;
    }
    field.kind = FieldKindForSqlType(field.sqlType);
    // money is asked of the session only for decimal columns; every other kind keeps 0.
    field.money = 0;
    if (field.kind == OdbcFieldKind::kDecimal &&
        session.mIsColumnMoney(column, &field.money) != 0) {
      CopySessionMessage(cursor);
      return 1;
    }
    field.length = FieldLengthInRow(field.sqlType, columnSize);
    // There is no padding between fields: each starts where the one before ends. For an integer, a
    // char(4) and a date, the tests see lengths 4, 5 and 6, giving offsets 0, 4 and 9 and a row of
    // 15 bytes.
    field.offset = i == 0 ? 0 : cursor.fields[i - 1].offset + cursor.fields[i - 1].length;
  }
  const OdbcField& last = cursor.fields[cursor.fieldCount - 1];
  cursor.rowLength = last.offset + last.length;
  return 0;
}

// An Image field's data goes to a buffer of its own, released first if it had one.
bool AllocateImage(OdbcCursor& cursor, OdbcField& field) {
  // Releasing first keeps at most one buffer per field when a result is bound again.
  field.image.reset();
  // DescribeFields has already fixed the offsets and the row length, so setting length here moves
  // no other field.
  field.length = kImageBufferSize;
  field.indicator = kImageBufferSize;
  field.image = base::TryAllocateBytes(kImageBufferSize);
  if (field.image != nullptr) return true;
  SetMessage(cursor, "odbcexeBind: Unable to allocate %d bytes",
             static_cast<int>(kImageBufferSize));
  cursor.resultCode = 1;
  return false;
}

int32_t BindField(OdbcCursor& cursor, OdbcField& field, uint16_t column) {
  OdbcSession& session = *cursor.session;
  // Every kind except Image is bound into the row at the field's offset, with the length
  // DescribeFields gave it, and field.indicator is passed for the driver to fill.
  uint8_t* buffer = cursor.row + field.offset;
  switch (field.kind) {
    case OdbcFieldKind::kLong:
      return session.mBindColLong(column, buffer, field.length, &field.indicator);
    case OdbcFieldKind::kDate:
      return session.mBindColDate(column, buffer, field.length, &field.indicator);
    case OdbcFieldKind::kTimestamp:
      return session.mBindColTimestamp(column, buffer, field.length, &field.indicator);
    case OdbcFieldKind::kTime:
      return session.mBindColTime(column, buffer, field.length, &field.indicator);
    case OdbcFieldKind::kBit:
      // Bit columns bind as a short.
      return session.mBindColShort(column, buffer, field.length, &field.indicator);
    case OdbcFieldKind::kChar:
    case OdbcFieldKind::kGuid:
      return session.mBindColChar(column, buffer, field.length, &field.indicator);
    case OdbcFieldKind::kLongText:
    case OdbcFieldKind::kDecimal:
    case OdbcFieldKind::kDouble:
    case OdbcFieldKind::kVarBinary:
      return session.mBindColText(column, buffer, field.length, &field.indicator);
    case OdbcFieldKind::kImage:
      return session.mBindColBinary(column, field.image.get(), field.length, &field.indicator);
    // kOther goes on to the two-step low-level bind below. The tests see such fields read as empty
    // text.
    case OdbcFieldKind::kOther:
      break;
  }
  // Unknown to the layer: let the driver pick the C type when the SQL type is not one.
  if (session.mBindColLowLevel(column, field.sqlType, buffer, field.length, &field.indicator) ==
      0) {
    return 0;
  }
  // Only this second attempt's code reaches the caller.
  return session.mBindColLowLevel(column, SQL_C_DEFAULT, buffer, field.length, &field.indicator);
}

bool ValidFieldId(OdbcCursor& cursor, int16_t fieldId) {
  // Both ends are checked before any buffer is touched: 0 and negative ids fail, as does any id
  // above fieldCount or kMaxFields.
  if (fieldId >= 1 && fieldId <= cursor.fieldCount && fieldId <= kMaxFields) return true;
  SetMessage(cursor, "odbcexeRetrieve: Invalid FieldId %d", fieldId);
  cursor.resultCode = 1;
  return false;
}

}  // namespace

OdbcCursor::~OdbcCursor() {
  odbcexeFree(*this);
}

void odbcexeAlloc(OdbcCursor& cursor) {
  try {
    // On bad_alloc the session stays null, and each later operation that checks it fails with
    // NoSession's message.
    cursor.session = std::make_unique<OdbcSession>();
  } catch (const std::bad_alloc&) {
    cursor.session.reset();
  }
}

void odbcexeFree(OdbcCursor& cursor) {
  cursor.session.reset();
  for (OdbcField& field : cursor.fields) field.image.reset();
}

int32_t odbcexeConnect(OdbcCursor& cursor, const char* dataSource, const char* userName,
                       const char* password) {
  if (cursor.session == nullptr) return NoSession(cursor);
  // resultCode takes the session's own code, so the caller sees it as it is rather than 1.
  cursor.resultCode = cursor.session->mOpen(dataSource, userName, password);
  if (cursor.resultCode != 0) CopySessionMessage(cursor);
  return cursor.resultCode;
}

namespace {

// odbcexeRetrieveC and odbcexeRetrievePrepared after their execute step (execute(session) gives its
// result code).
template <typename Execute>
int32_t Retrieve(OdbcCursor& cursor, const char* dataSourceLabel, const char* ownerLabel,
                 Execute execute) {
  if (cursor.session == nullptr) return NoSession(cursor);
  // The previous result is cleared first, even when this run fails before fetching.
  ResetCursor(cursor);
  CopyLabel(cursor.dataSourceLabel, dataSourceLabel);
  CopyLabel(cursor.ownerLabel, ownerLabel);
  OdbcSession& session = *cursor.session;
  // A failed execute returns the session's code and message with the statement left open; every
  // later failure below closes it.
  cursor.resultCode = execute(session);
  if (cursor.resultCode != 0) {
    CopySessionMessage(cursor);
    return cursor.resultCode;
  }
  cursor.resultCode = session.mGetNumColumns(&cursor.fieldCount);
  if (cursor.resultCode != 0) {
    CopySessionMessage(cursor);
    return CloseFailed(cursor);
  }
  // A statement that yields no columns (a SET, for example) is refused. fieldCount is zeroed so
  // that ValidFieldId refuses every id afterwards.
  if (cursor.fieldCount < 1) {
    cursor.fieldCount = 0;
    CloseFailed(cursor);
    SetMessage(cursor, "odbcexeRetrieveC: No fields in query");
    return 1;
  }
  if (cursor.fieldCount > kMaxFields) {
    // The count is kept for the message before fieldCount is zeroed.
    int count = cursor.fieldCount;
    cursor.fieldCount = 0;
    CloseFailed(cursor);
    SetMessage(cursor, "odbcexeRetrieveC: Too many fields. NumFields = %d. Max %d", count,
               kMaxFields);
    return 1;
  }
  if (DescribeFields(cursor) != 0) return CloseFailed(cursor);
  // The row holds kMaxRowLength bytes plus slack, so a result whose fields end past kMaxRowLength
  // is refused before anything is bound.
  if (cursor.rowLength > kMaxRowLength) {
    CloseFailed(cursor);
    SetMessage(cursor, "odbcexeRetrieveC: Row is too big (max: %d bytes)",
               static_cast<int>(kMaxRowLength));
    return 1;
  }
  // odbcexeBind has already set the message; CloseFailed then sets resultCode to 1.
  if (odbcexeBind(cursor) != 0) return CloseFailed(cursor);
  int16_t rowFetched = 0;
  cursor.resultCode = session.mFetch(&rowFetched);
  if (cursor.resultCode != 0) {
    CopySessionMessage(cursor);
    return CloseFailed(cursor);
  }
  // An empty result closes the statement and gives kNoRow, not a failure.
  if (rowFetched == 0) {
    odbcexeClose(cursor);
    SetMessage(cursor, "Unable to find any records");
    cursor.resultCode = kNoRow;
    return kNoRow;
  }
  return 0;
}

}  // namespace

int32_t odbcexeRetrieveC(OdbcCursor& cursor, const char* dataSourceLabel, const char* ownerLabel,
                         const char* statementText) {
  return Retrieve(cursor, dataSourceLabel, ownerLabel, [statementText](OdbcSession& session) {
    // The lambda runs once, inside Retrieve, while the caller's statement text is still alive.
    return session.mExecute(statementText);
  });
}

int32_t odbcexeRetrievePrepared(OdbcCursor& cursor, const char* dataSourceLabel,
                                const char* ownerLabel, const char* statementText,
                                const std::vector<SqlParameter>& parameters) {
  return Retrieve(cursor, dataSourceLabel, ownerLabel,
                  [statementText, &parameters](OdbcSession& session) {
                    return session.ExecutePrepared(statementText, parameters);
                  });
}

int32_t odbcexeBind(OdbcCursor& cursor) {
  if (cursor.session == nullptr) return NoSession(cursor);
  // The i < kMaxFields bound keeps the loop inside fields whatever fieldCount holds.
  for (int16_t i = 0; i < cursor.fieldCount && i < kMaxFields; ++i) {
    OdbcField& field = cursor.fields[i];
    // A failed allocation returns 1 with AllocateImage's message, and fields bound before it stay
    // bound.
    if (field.kind == OdbcFieldKind::kImage && !AllocateImage(cursor, field)) return 1;
    int32_t code = BindField(cursor, field, static_cast<uint16_t>(i + 1));
    if (code != 0) {
      CopySessionMessage(cursor);
      cursor.resultCode = code;
      return code;
    }
  }
  return 0;
}

int32_t odbcexeFetchNext(OdbcCursor& cursor) {
  if (cursor.session == nullptr) return NoSession(cursor);
  // The row is zeroed before fetching, so after the end of the cursor each field reads as its zero
  // value; an integer reads 0.
  odbcexeClearRow(cursor);
  int16_t rowFetched = 0;
  if (cursor.session->mFetch(&rowFetched) != 0) {
    CopySessionMessage(cursor);
    return CloseFailed(cursor);
  }
  if (rowFetched == 0) {
    odbcexeClose(cursor);
    cursor.resultCode = kNoRow;
    SetMessage(cursor, "End of cursor");
    return kNoRow;
  }
  return 0;
}

int32_t odbcexeClearRow(OdbcCursor& cursor) {
  memset(cursor.row, 0, sizeof cursor.row);
  return 0;
}

int32_t odbcexeRetrieve(OdbcCursor& cursor, int16_t fieldId, char* buffer, int32_t size) {
  if (!ValidFieldId(cursor, fieldId)) return 1;
  // A null buffer or a size below 1 counts as success and writes nothing.
  if (buffer == nullptr || size < 1) return 0;
  // The buffer is zero-filled, so the text ends with a NUL wherever FieldText stops short of size.
  memset(buffer, 0, static_cast<size_t>(size));
  const OdbcField& field = cursor.fields[fieldId - 1];
  FieldText(field, cursor.row + field.offset, buffer, size);
  return 0;
}

int32_t odbcexeFieldName(OdbcCursor& cursor, int16_t fieldId, char* buffer, int16_t size) {
  if (!ValidFieldId(cursor, fieldId)) return 1;
  if (buffer == nullptr || size < 1) return 0;
  memset(buffer, 0, static_cast<size_t>(size));
  // At most size - 1 characters go into the zero-filled buffer, so the name always ends with a
  // NUL.
  strncpy(buffer, cursor.fields[fieldId - 1].name, static_cast<size_t>(size - 1));
  return 0;
}

int32_t odbcexeNumFields(OdbcCursor& cursor, int16_t* count) {
  *count = cursor.fieldCount;
  return 0;
}

void odbcexeGetError(const OdbcCursor& cursor, char* buffer, int32_t n) {
  if (buffer == nullptr || n < 1) return;
  memset(buffer, 0, static_cast<size_t>(n));
  size_t count = static_cast<size_t>(n - 1);
  // The copy is capped by both n - 1 and the message array. For n 7 and the message "Unable to
  // find any records", the buffer gets "Unable".
  strncpy(buffer, cursor.message, count < sizeof cursor.message ? count : sizeof cursor.message);
}

void odbcexeClose(OdbcCursor& cursor) {
  if (cursor.session == nullptr) return;
  cursor.resultCode = cursor.session->mClose();
  cursor.resultCode = cursor.session->mUnBind();
}

}  // namespace db
