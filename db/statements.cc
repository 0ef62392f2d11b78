/*
 * Builds each statement the broker runs as a call text with its values as bound parameters, and
 * records node faults, node status and enrolment errors. The builders only assemble text and
 * parameters. RecordWith then builds one statement, connects through ConnectWithRetry, runs it and
 * closes the session, dropping the call if no connection comes. UpdateNodeFault first skips
 * image-extraction texts without connecting.
 */
#include "db/statements.h"

#include <new>
#include <string_view>

#include "config/settings.h"
#include "db/connection.h"
#include "store/broker_store.h"

namespace db {
namespace {

// The longest text value the broker passes: host names, node error texts and request
// identifiers all fit; a longer one is cut.
constexpr size_t kMaxTextValue = 255;

constexpr const char* kUpdateNodeFault = "{Call QOR_FR_UpdateNodeFault(?, ?, ?, ?)}";
constexpr const char* kUpdateNodeStatus = "{Call QOR_FR_UpdateNodeStatus(?, ?, ?)}";
constexpr const char* kFaceEnrollLogError = "{Call FaceEnrollLogError(?, ?, ?, ?)}";
constexpr const char* kQorMatcherInsUpd = "{Call QorMatcherInsUpd(?,?)}";
constexpr const char* kTQ4MatcherInsUpd = "{Call TQ4MatcherInsUpd(?,?)}";
constexpr const char* kLookupBucketNo =
    "SELECT BucketNo FROM Z7_FR_Record WHERE O_ID = ? AND D_ID = ?";

// A text value cut to kMaxTextValue characters; null counts as empty.
SqlParameter Text(const char* text) {
  // A 300-character host keeps its first 255 characters.
  std::string_view value = text != nullptr ? text : "";
  return SqlParameter::Text(value.substr(0, kMaxTextValue));
}

SqlParameter Number(int32_t value) {
  return SqlParameter::Integer(value);
}

// Builds the statement (makeStatement()) and runs it on a connection of its own; every failure,
// a failed allocation included, is dropped.
template <typename MakeStatement>
void RecordWith(MakeStatement makeStatement) {
  try {
    // Built before connecting, so a std::bad_alloc from the builder leaves no session open.
    const BoundStatement statement = makeStatement();
    OdbcSession session;
    // Any nonzero result from ConnectWithRetry ends the call without running the statement.
    if (ConnectWithRetry(session) != 0) return;
    session.ExecuteWith(statement.text, statement.parameters);
    session.mClose();
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

BoundStatement NodeFaultStatement(const char* host, uint16_t port, int32_t faultCode,
                                  const char* faultText) {
  return {kUpdateNodeFault, {Text(host), Number(port), Number(faultCode), Text(faultText)}};
}

BoundStatement NodeStatusStatement(const char* host, uint16_t port, int32_t status) {
  return {kUpdateNodeStatus, {Text(host), Number(port), Number(status)}};
}

BoundStatement EnrollErrorStatement(int32_t errorCode, const char* firstId, const char* secondId,
                                    const char* errorText) {
  return {kFaceEnrollLogError, {Number(errorCode), Text(firstId), Text(secondId), Text(errorText)}};
}

BoundStatement RegistrationStatement(const char* host, uint16_t port) {
  const char* text = config::GetTQ4Mode() == 0 ? kQorMatcherInsUpd : kTQ4MatcherInsUpd;
  return {text, {Text(host), Number(port)}};
}

BoundStatement RecordLookupStatement(const char* dId, const char* oId) {
  // The query tests O_ID first, so oId is bound first although it is the second argument.
  return {kLookupBucketNo, {Text(oId), Text(dId)}};
}

void UpdateNodeFault(const char* host, uint16_t port, int32_t faultCode, const char* faultText) {
  // Checked before RecordWith, so such a text opens no connection at all.
  if (store::IsImageExtractionError(faultText)) return;
  // Capturing by reference holds because RecordWith runs the lambda before this call returns.
  RecordWith([&] { return NodeFaultStatement(host, port, faultCode, faultText); });
}

void UpdateNodeStatus(const char* host, uint16_t port, int32_t status) {
  RecordWith([&] { return NodeStatusStatement(host, port, status); });
}

void FaceEnrollLogError(int32_t errorCode, const char* firstId, const char* secondId,
                        const char* errorText) {
  RecordWith([&] { return EnrollErrorStatement(errorCode, firstId, secondId, errorText); });
}

}  // namespace db
