/*
 * Turns a record into the bound statement for its kind and runs it on the kept session. The
 * outcome becomes a write result: written only when the session was connected and the call
 * returned zero, rejected when a connected session refused it or the statement could not be built,
 * and unreachable otherwise.
 */
#include "recorder/record_writer.h"

#include <new>

#include "db/connection.h"
#include "metrics/service_metrics.h"

namespace recorder {

db::BoundStatement StatementFor(const Record& record) {
  switch (record.kind) {
    case RecordKind::kNodeFault:
      return db::NodeFaultStatement(record.first.c_str(), record.port, record.number,
                                    record.second.c_str());
    case RecordKind::kNodeStatus:
      return db::NodeStatusStatement(record.first.c_str(), record.port, record.number);
    // Enrolment errors leave the switch, so the statement after it is also what any kind value
    // outside the listed cases gets.
    case RecordKind::kEnrolmentError:
      break;
  }
  return db::EnrollErrorStatement(record.number, record.first.c_str(), record.second.c_str(),
                                  record.third.c_str());
}

SessionWriter::SessionWriter() : session_(db::ConnectOnce) {}

bool SessionWriter::Connect(std::string* error) {
  if (session_.Open() == 0) return true;
  *error = session_.ErrorText();
  return false;
}

WriteResult SessionWriter::Write(const Record& record, std::string* error) {
  db::BoundStatement statement;
  try {
    statement = StatementFor(record);
  } catch (const std::bad_alloc&) {
    *error = "out of memory for a statement";
    return WriteResult::kRejected;
  }
  const db::KeptSession::Outcome outcome = session_.Execute(statement.text, statement.parameters);
  if (outcome.connected && outcome.code == 0) {
    metrics::RecorderRecordsWritten().Add();
    return WriteResult::kWritten;
  }
  *error = session_.ErrorText();
  // The error text is filled for both failures, and the caller tells them apart only by the
  // result.
  return outcome.connected ? WriteResult::kRejected : WriteResult::kUnreachable;
}

}  // namespace recorder
