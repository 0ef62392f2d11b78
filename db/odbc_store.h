// OdbcStore: the broker's store (store/broker_store.h) on its database, through ODBC.
//
// The node list and the registration run on one kept session, the record lookup on another
// (db/kept_session.h), each opened by its first use and kept open for the next; a use that finds
// its session dropped by the server opens it again and runs once more. The lookup of a Delete
// therefore never waits behind a registration, nor a registration behind a lookup.
//
// The node list and the registration open their session with the retry schedule of
// ConnectWithRetry (at most 21 attempts, 300 seconds of waiting). The lookup is on a request's
// path, which holds the processor mutex: it makes one attempt within kLookupLoginTimeoutMs, and
// after one that failed the lookups of the next kConnectRetryWaitMs do not try again. A lookup
// that cannot be had says that the record may exist, so the Delete goes to the nodes at once.
//
// Records go to the recorder that the start-up owner sets (SendRecordsTo), else straight to the
// database through the recording calls of db/statements.h (a new connection per record).
//
// The node list is read from "{Call QorNodesRetrieve}": the columns "Host" and "Port" are found by
// name in any letter case (the last of equal names counts; other columns are ignored); the host is
// read as text of at most 255 characters, the port as the low 16 bits of the leading decimal number
// of its text (70000 gives 4464, -1 gives 65535, anything that is no number gives 0). A fetch that
// fails among the rows fails the read: a list cut short at an unknown row would look complete.
//
// The registration chooses QorMatcherInsUpd (registry TQ4Mode 0) or TQ4MatcherInsUpd (anything
// else), read on every call, and reports a failure with the session's text as an error event.
// Any thread may call any member; calls that share a session run one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "db/kept_session.h"
#include "store/broker_store.h"

namespace db {

class OdbcStore final : public store::BrokerStore {
 public:
  OdbcStore();
  ~OdbcStore() override;
  OdbcStore(const OdbcStore&) = delete;
  OdbcStore& operator=(const OdbcStore&) = delete;

  // Where records go from now on; null writes them straight to the database. The records' target
  // must outlive the store's users.
  void SendRecordsTo(store::NodeRecords* records) { records_.store(records); }

  bool ReadNodeList(size_t maxNodes, std::vector<store::NodeAddress>* nodes,
                    base::ErrorText* error) override;
  bool RecordMayExist(const char* dId, const char* oId) override;
  int32_t Register(const char* host, uint16_t port) override;
  void NodeFault(const char* host, uint16_t port, int32_t code, const char* text) override;
  void NodeStatus(const char* host, uint16_t port, int32_t status) override;
  void EnrolmentError(int32_t code, const char* firstId, const char* secondId,
                      const char* text) override;

 private:
  std::atomic<store::NodeRecords*> records_{nullptr};
  std::mutex controlMutex_;  // the node list and the registration
  KeptSession control_;
  std::mutex lookupMutex_;
  KeptSession lookup_;
  int64_t lookupRetryAtMs_ = 0;  // service clock; no connect attempt before it
};

}  // namespace db
