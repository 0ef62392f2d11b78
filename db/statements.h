// Every statement the broker issues to its database, as text with its bound values, and the
// recording calls that write one record on a connection of their own.
//
// Every value reaches its statement as a bound parameter, never inside the statement text: texts
// (cut to 255 characters) as VARCHAR, ports and codes as INTEGER. The builders may throw
// std::bad_alloc; the calls let no exception out.
#pragma once

#include <cstdint>
#include <vector>

#include "db/odbc_session.h"

namespace db {

// The node list: a result with the columns "Host" and "Port", one row per node.
constexpr const char* kNodeListStatement = "{Call QorNodesRetrieve}";

// One statement with its values.
struct BoundStatement {
  const char* text = nullptr;
  std::vector<SqlParameter> parameters;
};

// The three records (the recorder runs these on a session of its own).
BoundStatement NodeFaultStatement(const char* host, uint16_t port, int32_t faultCode,
                                  const char* faultText);
BoundStatement NodeStatusStatement(const char* host, uint16_t port, int32_t status);
BoundStatement EnrollErrorStatement(int32_t errorCode, const char* firstId, const char* secondId,
                                    const char* errorText);
// The registration of a broker (an empty host and port 0: it is gone). The registry's TQ4Mode,
// read on every call, chooses QorMatcherInsUpd (0) or TQ4MatcherInsUpd (anything else).
BoundStatement RegistrationStatement(const char* host, uint16_t port);
// The lookup of a Delete request's record (its D_ID and O_ID, in request order) in Z7_FR_Record:
// a row when it is there.
BoundStatement RecordLookupStatement(const char* dId, const char* oId);

// Records a node's outcome: fault code 0 and an empty text for a success, -1 and the node's
// error text for a failure. A text that reports an image-extraction failure records nothing (no
// connection is made). Each call connects (ConnectWithRetry), runs its one statement and closes
// the connection before it returns, so calls from different threads share nothing. Nothing is
// reported when the database cannot be reached or the call fails.
void UpdateNodeFault(const char* host, uint16_t port, int32_t faultCode, const char* faultText);

// Records a node's status after a probe (0 answered, 1 did not), as UpdateNodeFault does.
void UpdateNodeStatus(const char* host, uint16_t port, int32_t status);

// Records an enrolment that failed on its image, as UpdateNodeFault does.
void FaceEnrollLogError(int32_t errorCode, const char* firstId, const char* secondId,
                        const char* errorText);

}  // namespace db
