#include "db/odbc_store.h"

#include <cctype>
#include <cstdlib>
#include <new>

#include "base/report.h"
#include "db/connection.h"
#include "db/statements.h"
#include "platform/clock.h"

namespace db {
namespace {

constexpr int16_t kFieldNameSize = 1024;
constexpr int32_t kHostTextSize = 256;
constexpr int32_t kPortTextSize = 1024;

bool EqualsIgnoringCase(const char* text, const char* expected) {
  for (; *text != '\0' && *expected != '\0'; ++text, ++expected) {
    if (std::tolower(static_cast<unsigned char>(*text)) !=
        std::tolower(static_cast<unsigned char>(*expected))) {
      return false;
    }
  }
  return *text == '\0' && *expected == '\0';
}

// The leading decimal number of a port text (leading blanks, an optional sign, digits; anything
// else gives 0), kept as its low 16 bits: 70000 gives 4464, -1 gives 65535.
uint16_t ParsePort(const char* text) {
  long long value = strtoll(text, nullptr, 10);
  return static_cast<uint16_t>(static_cast<unsigned long long>(value) & 0xFFFF);
}

// Finds the columns "Host" and "Port" of the result. A failure of the layer returns its code; a
// missing column returns 0 with *listError set.
int32_t FindNodeColumns(OdbcCursor& cursor, int16_t* hostField, int16_t* portField,
                        base::ErrorText* listError) {
  int16_t fieldCount = 0;
  int32_t code = odbcexeNumFields(cursor, &fieldCount);
  if (code != 0) return code;
  *hostField = 0;
  *portField = 0;
  char name[kFieldNameSize];
  for (int16_t field = 1; field <= fieldCount; ++field) {
    code = odbcexeFieldName(cursor, field, name, kFieldNameSize);
    if (code != 0) return code;
    if (EqualsIgnoringCase(name, "Host")) *hostField = field;
    if (EqualsIgnoringCase(name, "Port")) *portField = field;
  }
  if (*hostField == 0) {
    listError->Assign("Host was not found in the node configuration table");
  } else if (*portField == 0) {
    listError->Assign("Port was not found in the node configuration table");
  }
  return 0;
}

// Reads the rows from the current one on into nodes, at most maxNodes of them; rows with an empty
// host or a port of 0 are left out. Returns 0, or the code of a failed read or fetch.
int32_t ReadNodeRows(OdbcCursor& cursor, int16_t hostField, int16_t portField, size_t maxNodes,
                     std::vector<store::NodeAddress>* nodes) {
  while (nodes->size() < maxNodes) {
    char host[kHostTextSize];
    int32_t code = odbcexeRetrieve(cursor, hostField, host, sizeof host);
    if (code != 0) return code;
    if (host[0] != '\0') {
      char portText[kPortTextSize];
      code = odbcexeRetrieve(cursor, portField, portText, sizeof portText);
      if (code != 0) return code;
      const uint16_t port = ParsePort(portText);
      if (port != 0) nodes->push_back({host, port});
    }
    code = odbcexeFetchNext(cursor);
    if (code == kNoRow) break;
    if (code != 0) return code;
  }
  return 0;
}

}  // namespace

OdbcStore::OdbcStore() : control_(ConnectWithRetry), lookup_(ConnectForLookup) {}

OdbcStore::~OdbcStore() = default;

bool OdbcStore::ReadNodeList(size_t maxNodes, std::vector<store::NodeAddress>* nodes,
                             base::ErrorText* error) {
  nodes->clear();
  base::ErrorText listError;  // the list's own shape is wrong: the database did its part
  std::lock_guard<std::mutex> lock(controlMutex_);
  KeptSession::Outcome outcome = control_.Run([&](OdbcCursor& cursor) -> int32_t {
    nodes->clear();
    listError.Clear();
    int32_t code = 0;
    try {
      code = odbcexeRetrieveC(cursor, kDataSourceLabel, kOwnerLabel, kNodeListStatement);
      if (code != 0) return code;  // no row, or a failure that closed the statement
      int16_t hostField = 0;
      int16_t portField = 0;
      code = FindNodeColumns(cursor, &hostField, &portField, &listError);
      if (code == 0 && listError.empty()) {
        code = ReadNodeRows(cursor, hostField, portField, maxNodes, nodes);
      }
    } catch (const std::bad_alloc&) {
      listError.Assign("Unable to allocate the node list.");
    }
    odbcexeClose(cursor);
    return code;
  });
  if (!outcome.connected || (outcome.code != 0 && outcome.code != kNoRow)) {
    error->Assign(control_.ErrorText().c_str());
  } else if (outcome.code == kNoRow) {
    error->Assign("No Matching Node Definitions Found");
  } else if (!listError.empty()) {
    *error = listError;
  } else {
    return true;
  }
  nodes->clear();
  return false;
}

bool OdbcStore::RecordMayExist(const char* dId, const char* oId) {
  try {
    const BoundStatement lookup = RecordLookupStatement(dId, oId);
    std::lock_guard<std::mutex> lock(lookupMutex_);
    if (!lookup_.IsOpen() && platform::ClockMilliseconds() < lookupRetryAtMs_) {
      return true;  // the database could not be reached a moment ago: not asked
    }
    KeptSession::Outcome outcome = lookup_.Run([&lookup](OdbcCursor& cursor) {
      int32_t code = odbcexeRetrievePrepared(cursor, kDataSourceLabel, kOwnerLabel, lookup.text,
                                             lookup.parameters);
      odbcexeClose(cursor);
      return code;
    });
    if (!outcome.connected) lookupRetryAtMs_ = platform::ClockMilliseconds() + kConnectRetryWaitMs;
    return !(outcome.connected && outcome.code == kNoRow);
  } catch (const std::bad_alloc&) {
    return true;  // not asked: the Delete goes to the nodes
  }
}

int32_t OdbcStore::Register(const char* host, uint16_t port) {
  BoundStatement registration;
  try {
    registration = RegistrationStatement(host, port);
  } catch (const std::bad_alloc&) {
    base::ReportError("MatcherInsUpd: Unable to allocate the parameters");
    return 1;
  }
  std::lock_guard<std::mutex> lock(controlMutex_);
  KeptSession::Outcome outcome = control_.Execute(registration.text, registration.parameters);
  if (outcome.code == 0) return 0;
  base::ReportError(control_.ErrorText().c_str());
  return outcome.code;
}

void OdbcStore::NodeFault(const char* host, uint16_t port, int32_t code, const char* text) {
  store::NodeRecords* records = records_.load();
  if (records != nullptr) {
    records->NodeFault(host, port, code, text);
  } else {
    UpdateNodeFault(host, port, code, text);
  }
}

void OdbcStore::NodeStatus(const char* host, uint16_t port, int32_t status) {
  store::NodeRecords* records = records_.load();
  if (records != nullptr) {
    records->NodeStatus(host, port, status);
  } else {
    UpdateNodeStatus(host, port, status);
  }
}

void OdbcStore::EnrolmentError(int32_t code, const char* firstId, const char* secondId,
                               const char* text) {
  store::NodeRecords* records = records_.load();
  if (records != nullptr) {
    records->EnrolmentError(code, firstId, secondId, text);
  } else {
    FaceEnrollLogError(code, firstId, secondId, text);
  }
}

}  // namespace db
