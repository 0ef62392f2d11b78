// FakeStore: the broker's store for the tests of the parts above it, in memory. The test writes the
// node list and the record table, can make either fail, and reads back every record handed over,
// in order, and every registration. It keeps what callers hand over as they hand it over (no
// record is filtered out). Any thread may call any member.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/broker_store.h"

namespace store::testing {

using Rows = std::vector<std::vector<std::string>>;

enum class RecordKind { kNodeFault, kNodeStatus, kEnrolmentError };

// One record as it was handed over. Node records: host, port, number (code or status), text.
// Enrolment errors: number (error code), firstId, secondId, text.
struct HandedRecord {
  RecordKind kind = RecordKind::kNodeFault;
  std::string host;
  uint16_t port = 0;
  int32_t number = 0;
  std::string firstId;
  std::string secondId;
  std::string text;
};

class FakeStore : public BrokerStore {
 public:
  // Adds one row to the node list, after the rows added before (any host and port, as a database
  // row may hold them).
  void AddNode(const std::string& host, uint16_t port);
  // Removes every row of the node list with this port.
  void RemoveNodes(uint16_t port);
  // From now on ReadNodeList fails with this text; an empty text lets it read the list again.
  void FailNodeList(const std::string& text);
  // Puts a record (D_ID, O_ID) in the record table.
  void AddRecord(const std::string& dId, const std::string& oId);
  // While set, the lookup cannot be run (it answers true, as the contract says).
  void FailLookups(bool fail);

  std::vector<HandedRecord> Records() const;
  // Node faults in the order handed over: {port, code, text}.
  Rows FaultRows() const;
  // The faults of one node: {code, text}.
  Rows FaultRowsOf(uint16_t port) const;
  // The node's latest status ("0", "1"), "none" before any.
  std::string StatusOf(uint16_t port) const;
  // Enrolment errors: {code, first identifier, second identifier, text}.
  Rows EnrolmentErrorRows() const;
  // The lookups asked, as (D_ID, O_ID), and the registrations, as (host, port).
  std::vector<std::pair<std::string, std::string>> Lookups() const;
  std::vector<NodeAddress> Registrations() const;
  int NodeListReads() const;

  bool ReadNodeList(size_t maxNodes, std::vector<NodeAddress>* nodes,
                    base::ErrorText* error) override;
  bool RecordMayExist(const char* dId, const char* oId) override;
  int32_t Register(const char* host, uint16_t port) override;
  void NodeFault(const char* host, uint16_t port, int32_t code, const char* text) override;
  void NodeStatus(const char* host, uint16_t port, int32_t status) override;
  void EnrolmentError(int32_t code, const char* firstId, const char* secondId,
                      const char* text) override;

 private:
  void Hand(HandedRecord record);

  mutable std::mutex mutex_;
  std::vector<NodeAddress> nodeList_;
  std::string nodeListFailure_;
  int nodeListReads_ = 0;
  std::set<std::pair<std::string, std::string>> recordTable_;
  bool lookupsFail_ = false;
  std::vector<std::pair<std::string, std::string>> lookups_;
  std::vector<NodeAddress> registrations_;
  std::vector<HandedRecord> records_;
};

}  // namespace store::testing
