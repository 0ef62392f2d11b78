// Loading the node table from the database: "{Call QorNodesRetrieve}" through the odbcexe layer.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "db/connection.h"
#include "db/odbcexe.h"
#include "db/statements.h"
#include "distribution/distribution_manager.h"
#include "distribution/node_worker.h"
#include "platform/timed_mutex.h"

namespace {

constexpr int16_t kFieldNameSize = 1024;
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

}  // namespace

void DistributionManager::SetCursorError(const db::OdbcCursor& cursor) {
  char text[kManagerErrorSize];
  db::odbcexeGetError(cursor, text, sizeof text);
  SetError(text);
}

bool DistributionManager::LoadNodeTable() {
  SetError("");
  if (mutex_ == nullptr) mutex_ = platform::TimedMutex::Create();
  if (mutex_ == nullptr) {
    SetError("Unable to allocate needed mutex.");
    return false;
  }
  if (IsInitialized()) return true;
  // Whatever an earlier, failed load left behind goes; the table is published only when whole.
  nodeCount_.store(0);
  DropWorkers();
  memset(nodes_, 0, sizeof nodes_);

  db::OdbcCursor cursor;
  db::odbcexeAlloc(cursor);
  bool loaded = false;
  if (db::ConnectWithRetry(cursor) != 0) {
    SetCursorError(cursor);
  } else {
    int32_t status = db::RetrieveNodeList(cursor);
    int16_t hostField = 0;
    int16_t portField = 0;
    if (status == 100) {
      SetError("No Matching Node Definitions Found");
    } else if (status != 0) {
      SetCursorError(cursor);
    } else if (FindNodeColumns(cursor, &hostField, &portField)) {
      loaded = ReadNodeRows(cursor, hostField, portField);
    }
    db::odbcexeClose(cursor);
  }
  db::odbcexeFree(cursor);
  if (!loaded) {
    DropWorkers();
    memset(nodes_, 0, sizeof nodes_);
    return false;
  }
  initialized_.store(1);
  return true;
}

bool DistributionManager::FindNodeColumns(db::OdbcCursor& cursor, int16_t* hostField,
                                          int16_t* portField) {
  int16_t fieldCount = 0;
  if (db::odbcexeNumFields(cursor, &fieldCount) != 0) {
    SetCursorError(cursor);
    return false;
  }
  *hostField = 0;
  *portField = 0;
  char name[kFieldNameSize];
  for (int16_t field = 1; field <= fieldCount; ++field) {
    if (db::odbcexeFieldName(cursor, field, name, kFieldNameSize) != 0) {
      SetCursorError(cursor);
      return false;
    }
    if (EqualsIgnoringCase(name, "Host")) *hostField = field;
    if (EqualsIgnoringCase(name, "Port")) *portField = field;
  }
  if (*hostField == 0) {
    SetError("Host was not found in the node configuration table");
    return false;
  }
  if (*portField == 0) {
    SetError("Port was not found in the node configuration table");
    return false;
  }
  return true;
}

// Reads the rows into the table, at most kMaxNodes entries. A fetch that fails in the middle of
// the rows ends the load with the layer's error text: a table cut short at an unknown row would
// look complete to every later caller.
bool DistributionManager::ReadNodeRows(db::OdbcCursor& cursor, int16_t hostField,
                                       int16_t portField) {
  int32_t count = 0;
  while (count < kMaxNodes) {
    bool entered = false;
    if (!ReadNodeRow(cursor, hostField, portField, count, &entered)) return false;
    if (entered) ++count;
    int32_t status = db::odbcexeFetchNext(cursor);
    if (status == 100) break;
    if (status != 0) {
      SetCursorError(cursor);
      return false;
    }
  }
  nodeCount_.store(count);
  return true;
}

// Reads the current row into entry `index`. A row with an empty host or a port of 0 is skipped
// (*entered stays false); a field that cannot be read fails the load.
bool DistributionManager::ReadNodeRow(db::OdbcCursor& cursor, int16_t hostField, int16_t portField,
                                      int32_t index, bool* entered) {
  NodeEntry& entry = nodes_[index];
  memset(&entry, 0, sizeof entry);
  if (db::odbcexeRetrieve(cursor, hostField, entry.host, sizeof entry.host) != 0) {
    SetCursorError(cursor);
    return false;
  }
  if (entry.host[0] == '\0') return true;
  char portText[kPortTextSize];
  if (db::odbcexeRetrieve(cursor, portField, portText, sizeof portText) != 0) {
    SetCursorError(cursor);
    return false;
  }
  entry.port = ParsePort(portText);
  if (entry.port == 0) {
    memset(&entry, 0, sizeof entry);
    return true;
  }
  try {
    // The entry is a packed wire record: its port is read by value, never bound to a reference.
    const uint16_t port = entry.port;
    workers_[index] = std::make_unique<NodeWorker>(entry.host, port);
  } catch (const std::bad_alloc&) {
    SetError("Failed to create Node Operation Thread Object.");
    return false;
  }
  *entered = true;
  return true;
}
