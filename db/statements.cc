#include "db/statements.h"

#include <cstdio>
#include <cstring>

#include "base/report.h"
#include "config/settings.h"
#include "db/connection.h"
#include "db/odbc_session.h"
#include "db/sql_text.h"

namespace db {
namespace {

// Room for the longest statement: three text values with every character doubled.
constexpr size_t kStatementSize = 2048;
constexpr int32_t kErrorTextSize = 255;

struct Escaped {
  explicit Escaped(const char* value) { EscapeSqlText(value, text); }
  char text[kEscapedTextSize];
};

// Runs one recording statement; every failure is dropped.
void Record(const char* statement) {
  OdbcSession session;
  if (ConnectWithRetry(session) != 0) return;
  session.mExecute(statement);
  session.mClose();
}

int32_t ReportSessionFailure(const OdbcSession& session, int32_t code) {
  char text[kErrorTextSize];
  session.mGetErrorText(text, sizeof text);
  base::ReportError(text);
  return code;
}

}  // namespace

bool IsImageExtractionError(const char* text) {
  static constexpr const char* kPhrases[] = {"Failed extracting template from image",
                                             "Error creating bitmap from JPG image"};
  for (const char* phrase : kPhrases) {
    if (text != nullptr && strncmp(text, phrase, strlen(phrase)) == 0) return true;
  }
  return false;
}

void UpdateNodeFault(const char* host, uint16_t port, int32_t faultCode, const char* faultText) {
  if (IsImageExtractionError(faultText)) return;
  char statement[kStatementSize];
  snprintf(statement, sizeof statement, "{Call QOR_FR_UpdateNodeFault('%s', %d, %d, '%s')}",
           Escaped(host).text, static_cast<int>(port), faultCode, Escaped(faultText).text);
  Record(statement);
}

void UpdateNodeStatus(const char* host, uint16_t port, int32_t status) {
  char statement[kStatementSize];
  snprintf(statement, sizeof statement, "{Call QOR_FR_UpdateNodeStatus('%s', %d, %d)}",
           Escaped(host).text, static_cast<int>(port), status);
  Record(statement);
}

void FaceEnrollLogError(int32_t errorCode, const char* firstId, const char* secondId,
                        const char* errorText) {
  char statement[kStatementSize];
  snprintf(statement, sizeof statement, "{Call FaceEnrollLogError(%d, '%s', '%s', '%s')}",
           errorCode, Escaped(firstId).text, Escaped(secondId).text, Escaped(errorText).text);
  Record(statement);
}

int32_t MatcherInsUpd(const char* host, uint16_t port) {
  OdbcSession session;
  int32_t code = ConnectWithRetry(session);
  if (code != 0) return ReportSessionFailure(session, code);
  const char* format = config::GetTQ4Mode() == 0 ? "{Call QorMatcherInsUpd('%s',%d)}"
                                                 : "{Call TQ4MatcherInsUpd('%s',%d)}";
  char statement[kStatementSize];
  snprintf(statement, sizeof statement, format, Escaped(host).text, static_cast<int>(port));
  code = session.mExecute(statement);
  if (code != 0) return ReportSessionFailure(session, code);
  code = session.mClose();
  if (code != 0) return ReportSessionFailure(session, code);
  return 0;
}

bool LookupBucketNo(const char* dId, const char* oId) {
  OdbcCursor cursor;
  odbcexeAlloc(cursor);
  if (ConnectWithRetry(cursor) != 0) {
    odbcexeFree(cursor);
    return true;
  }
  char query[kStatementSize];
  snprintf(query, sizeof query,
           "SELECT BucketNo FROM Z7_FR_Record WHERE O_ID = '%s' AND D_ID = '%s'", Escaped(oId).text,
           Escaped(dId).text);
  bool found = odbcexeRetrieveC(cursor, kDataSourceLabel, kOwnerLabel, query) != 100;
  odbcexeClose(cursor);
  odbcexeFree(cursor);
  return found;
}

int32_t RetrieveNodeList(OdbcCursor& cursor) {
  return odbcexeRetrieveC(cursor, kDataSourceLabel, kOwnerLabel, kNodeListStatement);
}

}  // namespace db
