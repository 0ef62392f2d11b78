/*
 * Keeps an in-memory broker store for tests: setters shape the node list and the record table, the
 * store members log each call, and readers copy the results out. Every field sits behind one
 * mutex. The row readers go through Records, which copies under the lock, so they never hold the
 * lock themselves. Null strings are stored as empty ones.
 */
#include "store/store_test_support.h"

namespace store::testing {
namespace {

// Maps a null C string to an empty one, so records and lookups can always hold a value.
std::string TextOf(const char* text) {
  return text != nullptr ? text : "";
}

}  // namespace

void FakeStore::AddNode(const std::string& host, uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodeList_.push_back({host, port});
}

void FakeStore::RemoveNodes(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(nodeList_, [port](const NodeAddress& node) { return node.port == port; });
}

void FakeStore::FailNodeList(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodeListFailure_ = text;
}

void FakeStore::AddRecord(const std::string& dId, const std::string& oId) {
  std::lock_guard<std::mutex> lock(mutex_);
  recordTable_.emplace(dId, oId);
}

void FakeStore::FailLookups(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  lookupsFail_ = fail;
}

std::vector<HandedRecord> FakeStore::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

Rows FakeStore::FaultRows() const {
  Rows rows;
  for (const HandedRecord& record : Records()) {
    if (record.kind != RecordKind::kNodeFault) continue;
    // Numbers become text so rows compare as plain strings: port 7001 with code -1 gives {"7001",
    // "-1", text}.
    rows.push_back({std::to_string(record.port), std::to_string(record.number), record.text});
  }
  return rows;
}

Rows FakeStore::FaultRowsOf(uint16_t port) const {
  Rows rows;
  for (const HandedRecord& record : Records()) {
    if (record.kind != RecordKind::kNodeFault || record.port != port) continue;
    rows.push_back({std::to_string(record.number), record.text});
  }
  return rows;
}

std::string FakeStore::StatusOf(uint16_t port) const {
  std::string status = "none";
  for (const HandedRecord& record : Records()) {
    // There is no break, so the last status handed over for the port wins.
    if (record.kind == RecordKind::kNodeStatus && record.port == port) {
      status = std::to_string(record.number);
    }
  }
  return status;
}

Rows FakeStore::EnrolmentErrorRows() const {
  Rows rows;
  for (const HandedRecord& record : Records()) {
    if (record.kind != RecordKind::kEnrolmentError) continue;
    rows.push_back({std::to_string(record.number), record.firstId, record.secondId, record.text});
  }
  return rows;
}

std::vector<std::pair<std::string, std::string>> FakeStore::Lookups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lookups_;
}

std::vector<NodeAddress> FakeStore::Registrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_;
}

int FakeStore::NodeListReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodeListReads_;
}

bool FakeStore::ReadNodeList(size_t maxNodes, std::vector<NodeAddress>* nodes,
                             base::ErrorText* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The read is counted before either failure, so failed reads count too, and the output is
  // cleared even when the read fails.
  ++nodeListReads_;
  nodes->clear();
  // A set failure text takes precedence over an empty list.
  if (!nodeListFailure_.empty()) {
    error->Assign(nodeListFailure_.c_str());
    return false;
  }
  if (nodeList_.empty()) {
    error->Assign("No Matching Node Definitions Found");
    return false;
  }
  for (const NodeAddress& node : nodeList_) {
    // maxNodes limits the rows kept, not the rows read: rows ("",5), (a,1), (b,2) with maxNodes 1
    // give only a:1. A list whose rows are all left out still returns true with nothing.
    if (nodes->size() >= maxNodes) break;
    if (!node.host.empty() && node.port != 0) nodes->push_back(node);
  }
  return true;
}

bool FakeStore::RecordMayExist(const char* dId, const char* oId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lookup is logged even while lookups fail, and a failing lookup answers true.
  lookups_.emplace_back(TextOf(dId), TextOf(oId));
  return lookupsFail_ || recordTable_.count({TextOf(dId), TextOf(oId)}) > 0;
}

int32_t FakeStore::Register(const char* host, uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every registration, including one with an empty host, is kept and reported as a success.
  registrations_.push_back({TextOf(host), port});
  return 0;
}

void FakeStore::Hand(HandedRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(std::move(record));
}

void FakeStore::NodeFault(const char* host, uint16_t port, int32_t code, const char* text) {
  Hand({RecordKind::kNodeFault, TextOf(host), port, code, "", "", TextOf(text)});
}

void FakeStore::NodeStatus(const char* host, uint16_t port, int32_t status) {
  Hand({RecordKind::kNodeStatus, TextOf(host), port, status, "", "", ""});
}

void FakeStore::EnrolmentError(int32_t code, const char* firstId, const char* secondId,
                               const char* text) {
  // Enrolment errors belong to no node, so the host is empty and the port is 0.
  Hand({RecordKind::kEnrolmentError, "", 0, code, TextOf(firstId), TextOf(secondId), TextOf(text)});
}

}  // namespace store::testing
