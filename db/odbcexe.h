// The odbcexe layer: one SQL statement as a row-at-a-time result read field by field as text.
//
// An OdbcCursor owns an OdbcSession, a fixed row buffer into which every column of the result is
// bound back to back, and one descriptor per column. odbcexeRetrieveC runs a statement, lays its
// columns out, binds them and fetches the first row; odbcexeFetchNext moves on; odbcexeRetrieve
// reads one field of the current row as text.
//
// Every operation returns 0 for success, 100 when there is no (further) row, 1 for a failure of
// the layer, or a code passed through from the session; on failure the cursor's message says why.
// Every failure after the execute step closes and unbinds the statement already. Values reach a
// statement as parameters (odbcexeRetrievePrepared), never inside its text. A cursor and its
// session belong to the thread that made them.
//
// Typical reader: odbcexeAlloc, odbcexeConnect, odbcexeRetrieveC; on 0 odbcexeNumFields and
// odbcexeFieldName to find the wanted columns, then per row odbcexeRetrieve and odbcexeFetchNext
// until it returns 100; finally odbcexeClose and odbcexeFree.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "db/odbc_field.h"
#include "db/odbc_session.h"

namespace db {

// The code of an operation that found no (further) row.
constexpr int32_t kNoRow = 100;

constexpr int kCursorLabelSize = 128;
constexpr int kCursorMessageSize = 400;
// Room behind the row for the fixed-size C structures (up to 28 bytes) that a driver writes
// whole into a field bound with a shorter length (a numeric column of small precision): such a
// field at the very end of a full row must not write past the buffer.
constexpr uint32_t kRowSlack = 64;

struct OdbcCursor {
  OdbcCursor() = default;
  // Releases the session before the image buffers that its statement may still have bound.
  ~OdbcCursor();
  OdbcCursor(const OdbcCursor&) = delete;
  OdbcCursor& operator=(const OdbcCursor&) = delete;

  std::unique_ptr<OdbcSession> session;
  uint8_t row[kMaxRowLength + kRowSlack] = {};
  uint32_t rowLength = 0;
  int16_t fieldCount = 0;
  char dataSourceLabel[kCursorLabelSize] = {};  // recorded only
  char ownerLabel[kCursorLabelSize] = {};       // recorded only
  OdbcField fields[kMaxFields];
  int32_t resultCode = 0;
  char message[kCursorMessageSize] = {};
};

// Creates the cursor's session (none when the allocation fails).
void odbcexeAlloc(OdbcCursor& cursor);
// Destroys the session (closing its connection) and releases the image buffers.
void odbcexeFree(OdbcCursor& cursor);
// Opens the session; on failure the session's message becomes the cursor's.
int32_t odbcexeConnect(OdbcCursor& cursor, const char* dataSource, const char* userName,
                       const char* password);
// Runs statementText and fetches its first row: 0 with a row, 100 without one, else a failure.
// The labels (either may be null) are recorded only.
int32_t odbcexeRetrieveC(OdbcCursor& cursor, const char* dataSourceLabel, const char* ownerLabel,
                         const char* statementText);
// The same for a statement whose "?" markers take parameters, in order, prepared once on the
// session and kept for its next run (OdbcSession::ExecutePrepared): a statement asked again and
// again on a kept session is parsed and planned once.
int32_t odbcexeRetrievePrepared(OdbcCursor& cursor, const char* dataSourceLabel,
                                const char* ownerLabel, const char* statementText,
                                const std::vector<SqlParameter>& parameters);
// Binds every field of the current result into the row (or an Image field's own buffer).
int32_t odbcexeBind(OdbcCursor& cursor);
// Clears the row and fetches the next one: 0, 100 at the end (statement closed) or 1.
int32_t odbcexeFetchNext(OdbcCursor& cursor);
int32_t odbcexeClearRow(OdbcCursor& cursor);
// The field's value (id 1-based) in the current row as text, cut to size - 1 characters.
int32_t odbcexeRetrieve(OdbcCursor& cursor, int16_t fieldId, char* buffer, int32_t size);
// The field's column name as the driver reported it, cut to size - 1 characters.
int32_t odbcexeFieldName(OdbcCursor& cursor, int16_t fieldId, char* buffer, int16_t size);
int32_t odbcexeNumFields(OdbcCursor& cursor, int16_t* count);
// Fills buffer (size n) with zeros and copies at most n - 1 characters of the cursor's message.
void odbcexeGetError(const OdbcCursor& cursor, char* buffer, int32_t n);
// Closes the statement's cursor and releases its bindings (the connection stays open).
void odbcexeClose(OdbcCursor& cursor);

}  // namespace db
