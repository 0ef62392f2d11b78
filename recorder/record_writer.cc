#include "recorder/record_writer.h"

#include <cstdio>
#include <new>

#include "config/settings.h"
#include "db/connection.h"
#include "db/odbc_session.h"
#include "db/sql_text.h"

namespace recorder {
namespace {

constexpr size_t kStatementSize = 2048;
constexpr int32_t kMessageSize = 400;
constexpr int kPasswordSize = 128;

struct Escaped {
  explicit Escaped(const std::string& value) { db::EscapeSqlText(value.c_str(), text); }
  char text[db::kEscapedTextSize];
};

std::string SessionMessage(const db::OdbcSession& session) {
  char text[kMessageSize];
  session.mGetErrorText(text, sizeof text);
  return text;
}

}  // namespace

std::string StatementText(const Record& record) {
  char statement[kStatementSize];
  switch (record.kind) {
    case RecordKind::kNodeFault:
      snprintf(statement, sizeof statement, "{Call QOR_FR_UpdateNodeFault('%s', %d, %d, '%s')}",
               Escaped(record.first).text, static_cast<int>(record.port), record.number,
               Escaped(record.second).text);
      break;
    case RecordKind::kNodeStatus:
      snprintf(statement, sizeof statement, "{Call QOR_FR_UpdateNodeStatus('%s', %d, %d)}",
               Escaped(record.first).text, static_cast<int>(record.port), record.number);
      break;
    case RecordKind::kEnrolmentError:
      snprintf(statement, sizeof statement, "{Call FaceEnrollLogError(%d, '%s', '%s', '%s')}",
               record.number, Escaped(record.first).text, Escaped(record.second).text,
               Escaped(record.third).text);
      break;
  }
  return statement;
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
  char password[kPasswordSize] = {};
  config::GetDatabasePassword(password, sizeof password);
  int32_t code = session_->mOpen(db::kDataSourceName, db::kDatabaseUser, password);
  volatile char* bytes = password;
  for (int i = 0; i < kPasswordSize; ++i) bytes[i] = 0;
  if (code == 0) return true;
  *error = SessionMessage(*session_);
  session_.reset();
  return false;
}

WriteResult SessionWriter::Write(const Record& record, std::string* error) {
  const std::string statement = StatementText(record);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!Connect(error)) return WriteResult::kUnreachable;
    if (session_->mExecute(statement.c_str()) == 0) {
      session_->mClose();
      return WriteResult::kWritten;
    }
    // A session that failed may have lost its connection: the next attempt opens a new one.
    *error = SessionMessage(*session_);
    session_.reset();
  }
  return WriteResult::kRejected;
}

}  // namespace recorder
