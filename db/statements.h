// Every statement the broker issues to its database. Each recording call makes its own connection
// (ConnectWithRetry), runs its one statement and releases the connection before it returns, so
// such calls from different threads share nothing. The record lookup keeps one connection open
// across calls, shared under a lock.
//
// Every value reaches its statement as a bound parameter, never inside the statement text: texts
// (cut to 255 characters) as VARCHAR, ports and codes as INTEGER.
#pragma once

#include <cstdint>
#include <vector>

#include "db/odbc_session.h"
#include "db/odbcexe.h"

namespace db {

// The node list: a result with the columns "Host" and "Port", one row per node.
constexpr const char* kNodeListStatement = "{Call QorNodesRetrieve}";

// True when a node's error text reports a bad image rather than a failing node: it begins with
// "Failed extracting template from image" or "Error creating bitmap from JPG image" (compared
// case-sensitively over each phrase).
bool IsImageExtractionError(const char* text);

// One recording statement with its values, as the three recording calls below run it. The
// service's recorder runs the same statements on a session of its own. Texts are cut to 255
// characters. May throw std::bad_alloc.
struct RecordingStatement {
  const char* text = nullptr;
  std::vector<SqlParameter> parameters;
};
RecordingStatement NodeFaultStatement(const char* host, uint16_t port, int32_t faultCode,
                                      const char* faultText);
RecordingStatement NodeStatusStatement(const char* host, uint16_t port, int32_t status);
RecordingStatement EnrollErrorStatement(int32_t errorCode, const char* firstId,
                                        const char* secondId, const char* errorText);

// Records a node's outcome: fault code 0 and an empty text for a success, -1 and the node's
// error text for a failure. A text that reports an image-extraction failure records nothing (no
// connection is made). Nothing is reported when the database cannot be reached or the call fails.
void UpdateNodeFault(const char* host, uint16_t port, int32_t faultCode, const char* faultText);

// Records a node's status after a probe (0 answered, 1 did not). Failures are not reported.
void UpdateNodeStatus(const char* host, uint16_t port, int32_t status);

// Registers this broker (computer name and service port), or with an empty host and port 0 says
// it is gone. The registry's TQ4Mode, read on every call, chooses QorMatcherInsUpd (0) or
// TQ4MatcherInsUpd (anything else). Returns 0, or the failure code after reporting the session's
// message as an error event (1 after reporting its own text when the parameters cannot be
// allocated). No call lets an exception out.
int32_t MatcherInsUpd(const char* host, uint16_t port);

// Records an enrolment that failed on its image. Failures are not reported.
void FaceEnrollLogError(int32_t errorCode, const char* firstId, const char* secondId,
                        const char* errorText);

// Whether a Delete request's record (its D_ID and O_ID, in request order) is in Z7_FR_Record:
// false only when the query ran and found no row; true when it found one or could not be run.
// The first call connects (ConnectWithRetry) and the connection stays open for the next calls;
// a call that finds it ended by the server runs once more on a new connection (ConnectWithRetry)
// before it answers. Safe to call from any thread; calls run one at a time.
bool LookupBucketNo(const char* dId, const char* oId);

// Runs the node list on a connected cursor (ConnectWithRetry) and positions on its first row:
// the result of odbcexeRetrieveC (0, 100 for no rows, or a failure with the cursor's message).
int32_t RetrieveNodeList(OdbcCursor& cursor);

}  // namespace db
