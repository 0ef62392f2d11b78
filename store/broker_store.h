// BrokerStore: everything the broker reads from its database and records in it, as the node table,
// the fan-out, the health check and the start-up owner see it. db::OdbcStore is the service's
// implementation (ODBC stored procedures, records handed to the recorder); the tests of the parts
// above use store::testing::FakeStore (store/store_test_support.h).
//
// NodeRecords is the recording half: a node's outcome (QOR_FR_UpdateNodeFault), a node's status
// after a probe (QOR_FR_UpdateNodeStatus) and an enrolment that failed on its image
// (FaceEnrollLogError). A caller hands a record over and goes on; nothing is reported back. A node
// fault whose text reports an image that could not be read (IsImageExtractionError) records
// nothing, in every implementation that writes to a database.
//
// The reading half and the registration run synchronously and may wait for the database on the
// connection's retry schedule (db/connection.h): the node list at start-up, the registration at
// start and stop, and the record lookup before a Delete. Any thread may call any member; no
// exception leaves an implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"

namespace store {

// One row of the node list.
struct NodeAddress {
  std::string host;
  uint16_t port = 0;
  bool operator==(const NodeAddress&) const = default;
};

// True when a node's error text reports a bad image rather than a failing node: it begins with
// "Failed extracting template from image" or "Error creating bitmap from JPG image" (compared
// case-sensitively over each phrase).
bool IsImageExtractionError(const char* text);

class NodeRecords {
 public:
  virtual ~NodeRecords() = default;

  // Fault code 0 and an empty text for a success, -1 and the node's error text for a failure.
  virtual void NodeFault(const char* host, uint16_t port, int32_t code, const char* text) = 0;
  // 0 the node answered, 1 it did not.
  virtual void NodeStatus(const char* host, uint16_t port, int32_t status) = 0;
  virtual void EnrolmentError(int32_t code, const char* firstId, const char* secondId,
                              const char* text) = 0;
};

class BrokerStore : public NodeRecords {
 public:
  // The node list ("{Call QorNodesRetrieve}") in its order, cleared first: rows with an empty host
  // or a port of 0 are left out, and reading stops after maxNodes nodes. False with the failure's
  // text: "No Matching Node Definitions Found" when the list has no row at all, else the text of
  // the missing column or of the database.
  virtual bool ReadNodeList(size_t maxNodes, std::vector<NodeAddress>* nodes,
                            base::ErrorText* error) = 0;
  // Whether a Delete request's record (its D_ID and O_ID) is in Z7_FR_Record: false only when the
  // lookup ran and found no row; true when it found one or could not be run.
  virtual bool RecordMayExist(const char* dId, const char* oId) = 0;
  // Registers this broker (computer name and service port), or with an empty host and port 0 says
  // it is gone. Returns 0, or a failure code after reporting why as an error event.
  virtual int32_t Register(const char* host, uint16_t port) = 0;
};

}  // namespace store
