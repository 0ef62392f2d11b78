// RecordWriter: how the recorder puts one record into the database, on one session that stays open
// between records. SessionWriter is the service's writer: a kept session (db/kept_session.h) of
// the broker's data source and user (db/connection.h) with the registry's password, one connect
// attempt per opening, and for each record the same procedure call with the same bound values that
// db/statements.h makes for it.
//
// Write returns kWritten, kRejected when the database refused this record on a session that works
// (the record is dropped, as a failed record always was), or kUnreachable when no session could be
// had. A record that fails on a session kept from before is written once more on a new session
// before it counts as rejected (the server may have dropped the old one). One thread at a time
// uses a writer; no exception leaves it.
#pragma once

#include <string>

#include "db/kept_session.h"
#include "db/statements.h"
#include "recorder/record.h"

namespace recorder {

enum class WriteResult { kWritten, kRejected, kUnreachable };

class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  // Opens the session unless it is open; false with the reason when it cannot be had.
  virtual bool Connect(std::string* error) = 0;
  virtual WriteResult Write(const Record& record, std::string* error) = 0;
};

// The statement and values that record a record (db/statements.h makes them).
db::BoundStatement StatementFor(const Record& record);

class SessionWriter final : public RecordWriter {
 public:
  SessionWriter();
  bool Connect(std::string* error) override;
  WriteResult Write(const Record& record, std::string* error) override;

 private:
  db::KeptSession session_;
};

}  // namespace recorder
