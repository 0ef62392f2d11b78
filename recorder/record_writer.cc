#include "recorder/record_writer.h"

#include <cstdio>
#include <new>

#include "db/connection.h"
#include "db/odbc_session.h"
#include "db/statements.h"
#include "metrics/service_metrics.h"

namespace recorder {
namespace {

constexpr int32_t kMessageSize = 400;

std::string SessionMessage(const db::OdbcSession& session) {
  char text[kMessageSize];
  session.mGetErrorText(text, sizeof text);
  return text;
}

}  // namespace

db::RecordingStatement StatementFor(const Record& record) {
  switch (record.kind) {
    case RecordKind::kNodeFault:
      return db::NodeFaultStatement(record.first.c_str(), record.port, record.number,
                                    record.second.c_str());
    case RecordKind::kNodeStatus:
      return db::NodeStatusStatement(record.first.c_str(), record.port, record.number);
    case RecordKind::kEnrolmentError:
      break;
  }
  return db::EnrollErrorStatement(record.number, record.first.c_str(), record.second.c_str(),
                                  record.third.c_str());
}

SessionWriter::SessionWriter() = default;
SessionWriter::~SessionWriter() = default;

bool SessionWriter::Connect(std::string* error) {
  if (session_ != nullptr && session_->IsConnected()) return true;
  try {
    session_ = std::make_unique<db::OdbcSession>();
  } catch (const std::bad_alloc&) {
    *error = "out of memory for a database session";
    return false;
  }
  int32_t code = db::ConnectOnce(*session_);
  if (code == 0) return true;
  *error = SessionMessage(*session_);
  session_.reset();
  return false;
}

WriteResult SessionWriter::Write(const Record& record, std::string* error) {
  db::RecordingStatement statement;
  try {
    statement = StatementFor(record);
  } catch (const std::bad_alloc&) {
    *error = "out of memory for a statement";
    return WriteResult::kRejected;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!Connect(error)) return WriteResult::kUnreachable;
    if (session_->ExecuteWith(statement.text, statement.parameters) == 0) {
      session_->mClose();
      metrics::RecorderRecordsWritten().Add();
      return WriteResult::kWritten;
    }
    // A session that failed may have lost its connection: the next attempt opens a new one.
    *error = SessionMessage(*session_);
    session_.reset();
  }
  return WriteResult::kRejected;
}

}  // namespace recorder
