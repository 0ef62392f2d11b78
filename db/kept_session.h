// KeptSession: one database session that stays open between statements, for a caller that runs
// them one after another: the node list and the registration, the record lookup, the recorder.
//
// Run opens the session when it is not open, with the connect function it was made with
// (ConnectOnce: one attempt; ConnectWithRetry: the retry schedule of db/connection.h), then runs
// the statement on the session's cursor. A statement that fails on a session that was already
// open before the call may have met a session that the server dropped meanwhile (a server restart,
// an idle time-out, a cut network): the session is closed, opened again and the statement runs
// once more, and only that second outcome counts. A failure on a session that this call opened is
// the statement's own. So the first statement on a dropped session is never reported as a
// failure; a statement the database refuses on a working session runs twice.
//
// A statement returns 0, 100 (no row) or a failure code with its text in the cursor's message
// (the odbcexe layer puts it there; Execute copies the session's). It leaves the cursor closed
// (odbcexeClose) whatever its outcome, and since it may run twice it starts from nothing each time.
// One thread at a time uses a kept session; no exception leaves it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/odbc_session.h"
#include "db/odbcexe.h"

namespace db {

class KeptSession {
 public:
  using Connector = int32_t (*)(OdbcCursor&);

  struct Outcome {
    int32_t code = 0;        // the statement's result, or the failed connect's code
    bool connected = false;  // false: no session could be had, the statement did not run
  };

  explicit KeptSession(Connector connect) : connect_(connect) {}
  KeptSession(const KeptSession&) = delete;
  KeptSession& operator=(const KeptSession&) = delete;

  // Runs statement(cursor) as described above; statement returns int32_t.
  template <typename Statement>
  Outcome Run(Statement&& statement) {
    const bool reused = IsOpen();
    if (!reused) {
      const int32_t code = Open();
      if (code != 0) return {code, false};
    }
    int32_t code = statement(cursor_);
    if (code == 0 || code == kNoRow || !reused) return {code, true};
    Close();
    code = Open();
    if (code != 0) return {code, false};
    return {statement(cursor_), true};
  }

  // Runs one statement with bound parameters (OdbcSession::ExecuteWith) through Run, closing its
  // cursor after it. A failed allocation of the parameters is a failure of code 1.
  Outcome Execute(const char* text, const std::vector<SqlParameter>& parameters);

  // Opens the session unless it is open: 0, or the failed connect's code.
  int32_t Open();
  bool IsOpen() const { return cursor_.session != nullptr && cursor_.session->IsConnected(); }
  // Closes the session (its connection ends).
  void Close();
  // The text of the last failure (connect or statement).
  std::string ErrorText() const;

 private:
  Connector connect_;
  OdbcCursor cursor_;
};

}  // namespace db
