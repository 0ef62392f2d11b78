/*
 * Direct passes each record straight to the matching db statement, unchanged; DirectRecords hands
 * out one function-local instance, built on the first call.
 */
#include "recorder/node_records.h"

#include "db/statements.h"

namespace recorder {
namespace {

class Direct final : public NodeRecords {
 public:
  void NodeFault(const char* host, uint16_t port, int32_t code, const char* text) override {
    db::UpdateNodeFault(host, port, code, text);
  }
  void NodeStatus(const char* host, uint16_t port, int32_t status) override {
    db::UpdateNodeStatus(host, port, status);
  }
  void EnrolmentError(int32_t code, const char* firstId, const char* secondId,
                      const char* text) override {
    db::FaceEnrollLogError(code, firstId, secondId, text);
  }
};

}  // namespace

NodeRecords& DirectRecords() {
  // Initialised once even when threads call concurrently, as C++ guarantees for function-local
  // statics.
  static Direct direct;
  return direct;
}

}  // namespace recorder
