#include "db/statements.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "base/report.h"
#include "config/settings.h"
#include "db/connection.h"
#include "db/odbc_session.h"

namespace db {
namespace {

constexpr int32_t kErrorTextSize = 255;
// The longest text value the broker passes: host names, node error texts and request
// identifiers all fit; a longer one is cut.
constexpr size_t kMaxTextValue = 255;
constexpr int32_t kNoRow = 100;

constexpr const char* kUpdateNodeFault = "{Call QOR_FR_UpdateNodeFault(?, ?, ?, ?)}";
constexpr const char* kUpdateNodeStatus = "{Call QOR_FR_UpdateNodeStatus(?, ?, ?)}";
constexpr const char* kFaceEnrollLogError = "{Call FaceEnrollLogError(?, ?, ?, ?)}";
constexpr const char* kQorMatcherInsUpd = "{Call QorMatcherInsUpd(?,?)}";
constexpr const char* kTQ4MatcherInsUpd = "{Call TQ4MatcherInsUpd(?,?)}";
constexpr const char* kLookupBucketNo =
    "SELECT BucketNo FROM Z7_FR_Record WHERE O_ID = ? AND D_ID = ?";

// A text value cut to kMaxTextValue characters; null counts as empty.
SqlParameter Text(const char* text) {
  std::string_view value = text != nullptr ? text : "";
  return SqlParameter::Text(value.substr(0, kMaxTextValue));
}

SqlParameter Number(int32_t value) {
  return SqlParameter::Integer(value);
}

// Runs one recording statement on a connection of its own; every failure is dropped.
void Record(const RecordingStatement& statement) {
  OdbcSession session;
  if (ConnectWithRetry(session) != 0) return;
  session.ExecuteWith(statement.text, statement.parameters);
  session.mClose();
}

// Builds the statement (makeStatement()) and records it; a failed allocation records nothing.
template <typename MakeStatement>
void RecordWith(MakeStatement makeStatement) {
  try {
    Record(makeStatement());
  } catch (const std::bad_alloc&) {
  }
}

int32_t ReportSessionFailure(const OdbcSession& session, int32_t code) {
  char text[kErrorTextSize];
  session.mGetErrorText(text, sizeof text);
  base::ReportError(text);
  return code;
}

// The record lookup's connection, opened by the first lookup and kept open for the next ones.
// When the server has ended it in between, the lookup that finds out runs once more on a new
// connection.
class LookupConnection {
 public:
  // The result of odbcexeRetrieveWith for the lookup query, or the code of a failed connect.
  int32_t Lookup(const char* dId, const char* oId) {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::vector<SqlParameter> parameters = {Text(oId), Text(dId)};
    bool reused = cursor_.session != nullptr && cursor_.session->IsConnected();
    int32_t code = reused ? 0 : Connect();
    if (code != 0) return code;
    code = odbcexeRetrieveWith(cursor_, kDataSourceLabel, kOwnerLabel, kLookupBucketNo, parameters);
    if (reused && code != 0 && code != kNoRow && cursor_.session->ConnectionLost()) {
      code = Connect();
      if (code != 0) return code;
      code =
          odbcexeRetrieveWith(cursor_, kDataSourceLabel, kOwnerLabel, kLookupBucketNo, parameters);
    }
    odbcexeClose(cursor_);
    return code;
  }

 private:
  // A new connection on the schedule of ConnectWithRetry (the old one, if any, is closed first).
  int32_t Connect() {
    if (cursor_.session == nullptr) odbcexeAlloc(cursor_);
    return ConnectWithRetry(cursor_);
  }

  std::mutex mutex_;
  OdbcCursor cursor_;
};

}  // namespace

bool IsImageExtractionError(const char* text) {
  static constexpr const char* kPhrases[] = {"Failed extracting template from image",
                                             "Error creating bitmap from JPG image"};
  for (const char* phrase : kPhrases) {
    if (text != nullptr && strncmp(text, phrase, strlen(phrase)) == 0) return true;
  }
  return false;
}

RecordingStatement NodeFaultStatement(const char* host, uint16_t port, int32_t faultCode,
                                      const char* faultText) {
  return {kUpdateNodeFault, {Text(host), Number(port), Number(faultCode), Text(faultText)}};
}

RecordingStatement NodeStatusStatement(const char* host, uint16_t port, int32_t status) {
  return {kUpdateNodeStatus, {Text(host), Number(port), Number(status)}};
}

RecordingStatement EnrollErrorStatement(int32_t errorCode, const char* firstId,
                                        const char* secondId, const char* errorText) {
  return {kFaceEnrollLogError, {Number(errorCode), Text(firstId), Text(secondId), Text(errorText)}};
}

void UpdateNodeFault(const char* host, uint16_t port, int32_t faultCode, const char* faultText) {
  if (IsImageExtractionError(faultText)) return;
  RecordWith([&] { return NodeFaultStatement(host, port, faultCode, faultText); });
}

void UpdateNodeStatus(const char* host, uint16_t port, int32_t status) {
  RecordWith([&] { return NodeStatusStatement(host, port, status); });
}

void FaceEnrollLogError(int32_t errorCode, const char* firstId, const char* secondId,
                        const char* errorText) {
  RecordWith([&] { return EnrollErrorStatement(errorCode, firstId, secondId, errorText); });
}

int32_t MatcherInsUpd(const char* host, uint16_t port) {
  OdbcSession session;
  int32_t code = ConnectWithRetry(session);
  if (code != 0) return ReportSessionFailure(session, code);
  const char* statement = config::GetTQ4Mode() == 0 ? kQorMatcherInsUpd : kTQ4MatcherInsUpd;
  try {
    code = session.ExecuteWith(statement, {Text(host), Number(port)});
  } catch (const std::bad_alloc&) {
    base::ReportError("MatcherInsUpd: Unable to allocate the parameters");
    return 1;
  }
  if (code != 0) return ReportSessionFailure(session, code);
  code = session.mClose();
  if (code != 0) return ReportSessionFailure(session, code);
  return 0;
}

bool LookupBucketNo(const char* dId, const char* oId) {
  static LookupConnection connection;
  try {
    return connection.Lookup(dId, oId) != kNoRow;
  } catch (const std::bad_alloc&) {
    return true;  // not asked: the Delete goes to the nodes
  }
}

int32_t RetrieveNodeList(OdbcCursor& cursor) {
  return odbcexeRetrieveC(cursor, kDataSourceLabel, kOwnerLabel, kNodeListStatement);
}

}  // namespace db
