// NodeRecords: where the service's parts hand over what they record about the nodes and the
// enrolments: a node's outcome (QOR_FR_UpdateNodeFault), a node's status after a probe
// (QOR_FR_UpdateNodeStatus) and an enrolment that failed on its image (FaceEnrollLogError).
//
// A caller hands a record over and goes on; what becomes of it is the implementation's business,
// and nothing is reported back. DirectRecords() writes each record at once through the statements
// of db/ (a new connection per record, retried while the database is unreachable, a failure
// dropped): what the parts use when no recorder is set. A node fault whose text reports an image
// that could not be read records nothing, in every implementation. Any thread may call any member.
#pragma once

#include <cstdint>

namespace recorder {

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

// The process's one direct implementation (see above).
NodeRecords& DirectRecords();

}  // namespace recorder
