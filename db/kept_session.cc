/*
 * Opens the kept session on demand through the connector it was given. On a failed connect it
 * frees the cursor so the next Open starts from scratch. Execute runs one parameterized statement
 * through Run and copies the session's error text into the cursor's message.
 */
#include "db/kept_session.h"

#include <cstdio>
#include <new>

namespace db {

int32_t KeptSession::Open() {
  // An open, connected session is kept as it is, with no new connect.
  if (IsOpen()) return 0;
  if (cursor_.session == nullptr) odbcexeAlloc(cursor_);
  if (cursor_.session == nullptr) {
    snprintf(cursor_.message, sizeof cursor_.message, "Unable to allocate a database session");
    // Allocation failed: code 1, with the message written here, and connect_ is not called.
    return 1;
  }
  const int32_t code = connect_(cursor_);
  // A session that did not open is not kept half made: the next Open starts afresh.
  if (code != 0) odbcexeFree(cursor_);
  return code;
}

void KeptSession::Close() {
  odbcexeFree(cursor_);
}

std::string KeptSession::ErrorText() const {
  char text[kCursorMessageSize];
  odbcexeGetError(cursor_, text, sizeof text);
  return text;
}

KeptSession::Outcome KeptSession::Execute(const char* text,
                                          const std::vector<SqlParameter>& parameters) {
  return Run([text, &parameters](OdbcCursor& cursor) {
    int32_t code = 1;
    // Run may call this statement twice. Each call rebinds the parameters, and the catch keeps
    // bad_alloc inside KeptSession.
    try {
      code = cursor.session->ExecuteWith(text, parameters);
    } catch (const std::bad_alloc&) {
      snprintf(cursor.message, sizeof cursor.message, "Unable to allocate the parameters");
      return code;
    }
    if (code != 0) {
      cursor.session->mGetErrorText(cursor.message, sizeof cursor.message);
      cursor.session->mClose();  // the next statement starts on a closed cursor
      return code;
    }
    // Even after success the cursor is closed. A failure to close becomes the outcome, with the
    // session's text.
    code = cursor.session->mClose();
    if (code != 0) cursor.session->mGetErrorText(cursor.message, sizeof cursor.message);
    return code;
  });
}

}  // namespace db
