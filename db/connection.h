// How the broker connects to its database: the data source "VIRIROR" as the user "HBX" with the
// password of the registry setting "DatabasePassword", retried while the database is unreachable.
#pragma once

#include <cstdint>
#include <string>

#include "db/odbc_session.h"
#include "db/odbcexe.h"

namespace db {

constexpr const char* kDataSourceName = "VIRIROR";
constexpr const char* kDatabaseUser = "HBX";
// The labels that the broker's queries pass to odbcexeRetrieveC (recorded only).
constexpr const char* kDataSourceLabel = "VIRIROR";
constexpr const char* kOwnerLabel = "dbo";

// After a failed open: at most this many further attempts, each after this wait.
constexpr int kConnectRetries = 20;
constexpr uint32_t kConnectRetryWaitMs = 15000;
// The longest one connect attempt may take (OdbcSession::SetLoginTimeout): a server that takes
// the connection and never answers, or packets that go nowhere, fail the attempt after it.
constexpr uint32_t kLoginTimeoutMs = 10000;
// The same for the record lookup of a Delete, which its request waits for.
constexpr uint32_t kLookupLoginTimeoutMs = 2000;

// Opens the session with the connection parameters above, each attempt within kLoginTimeoutMs.
// While the open fails it waits kConnectRetryWaitMs (platform::Sleep) and tries again, at most
// kConnectRetries times: at most 21 attempts and 300 seconds of waiting between them. The password
// is read from the registry for each attempt. Returns 0, or the code of the last failed attempt
// with the session's message telling why.
int32_t ConnectWithRetry(OdbcSession& session);

// One attempt with the same parameters, for a caller that keeps its own schedule (the recorder's
// back-off). Returns 0, or the failure code with the session's message telling why.
int32_t ConnectOnce(OdbcSession& session);

// The same two for a cursor made by odbcexeAlloc (odbcexeConnect); the cursor's message tells why.
int32_t ConnectWithRetry(OdbcCursor& cursor);
int32_t ConnectOnce(OdbcCursor& cursor);
// One attempt within kLookupLoginTimeoutMs, for the record lookup of a Delete.
int32_t ConnectForLookup(OdbcCursor& cursor);

// Whether the driver manager knows the data source kDataSourceName (as a user or a system data
// source), asked without connecting. When it does not, a text for the event log that names the
// data source, the files unixODBC reads with the variables that choose them (ODBCINI,
// ODBCSYSINI), and what to do; empty when it is defined or the driver manager cannot be asked.
std::string UndefinedDataSourceText();

}  // namespace db
