#include "frontend/request_processing.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "db/statements.h"
#include "distribution/distribution_manager.h"
#include "distribution/node_operation_object.h"
#include "frontend/request_fields.h"
#include "frontend/request_images.h"
#include "frontend/request_reading.h"
#include "frontend/response_writer.h"
#include "nodeproto/wire_order.h"
#include "service/processor_mutex.h"
#include "service/report.h"

namespace frontend {
namespace {

constexpr int32_t kErrorSize = 256;
constexpr int32_t kEnrollImageErrorCode = 7;

// The outputs of one request's operation.
struct Results {
  SearchHit hits[kMaxHits];
  uint16_t hitCount = 0;
  uint8_t match = 0;
  int16_t verifyScore = 0;
  int32_t compareScore = 0;
  uint32_t count = 0;
};

bool IsFieldFormKind(uint8_t code) {
  return code >= kCompare && code <= kSearchAgainstListWithEyes;
}

void WriteFailure(ClientConnection* connection, uint8_t code, const char* error) {
  if (IsFieldFormKind(code)) {
    WriteErrorField(connection, error);
  } else {
    WriteErrorText(connection, error);
  }
}

void WriteVerifyResult(ClientConnection* connection, const Results& results) {
  ResponseHeader header;
  header.code = kVerifyResult;
  uint8_t body[5];
  body[0] = results.match != 0 ? 1 : 0;
  nodeproto::WriteLe32(body + 1, static_cast<uint32_t>(static_cast<int32_t>(results.verifyScore)));
  WriteResponse(connection, header, body, sizeof body);
}

void WriteCompareResult(ClientConnection* connection, const Results& results) {
  ResponseHeader header;
  header.code = kCompareResult;
  uint8_t body[4];
  nodeproto::WriteLe32(body, static_cast<uint32_t>(results.compareScore));
  WriteResponse(connection, header, body, sizeof body);
}

void WriteCountResult(ClientConnection* connection, const Results& results) {
  ResponseHeader header;
  header.code = kHowManyResult;
  char text[16];
  // The sum over the nodes is unsigned; printed as such it never turns negative.
  int length = snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(results.count));
  WriteResponse(connection, header, text, length);
}

void WriteEmptySuccess(ClientConnection* connection, uint8_t code) {
  ResponseHeader header;
  header.code = code;
  WriteResponse(connection, header, nullptr, 0);
}

void AnswerNodeStatus(ClientConnection* connection) {
  static_assert(sizeof(NodeEntry) == kNodeEntrySize);
  uint8_t body[kNodeStatusBodySize] = {};
  int32_t count = connection->distributionManager->GetNodesStatus(
      reinterpret_cast<NodeEntry*>(body + 1), static_cast<int32_t>(kMaxNodes));
  if (count < 0) {
    WriteErrorText(connection, "Failed to retrieve nodes status.");
    return;
  }
  body[0] = static_cast<uint8_t>(count & 0xFF);
  ResponseHeader header;
  header.code = kNodeStatusResult;
  WriteResponse(connection, header, body, sizeof body);
}

// Runs the operation of the request's kind. Returns its success flag; kinds that are answered
// without an operation (NodeStatus, unknown kinds) report true after writing their answer.
bool RunOperation(ClientConnection* connection, const RequestFields& f, Results* r, char* error) {
  NodeOperationObject* ops = connection->operations;
  const EyePositions none{};
  switch (f.msgCode) {
    case kEnroll:
      return ops->Enroll(f.D_ID, f.O_ID, f.image, f.imageLength, error, kErrorSize);
    case kEnrollWithEyes:
      return ops->EnrollWithEyes(f.D_ID, f.O_ID, f.image, f.imageLength, f.eyes, error, kErrorSize);
    case kVerify:
      return ops->Verify(f.D_ID, f.O_ID, f.image, f.imageLength, &r->match, &r->verifyScore, error,
                         kErrorSize);
    case kVerifyWithEyes:
      return ops->VerifyWithEyes(f.D_ID, f.O_ID, f.image, f.imageLength, f.eyes, &r->match,
                                 &r->verifyScore, error, kErrorSize);
    case kDelete:
      return ops->Delete(f.D_ID, f.O_ID, error, kErrorSize);
    case kSearch:
      return ops->Search(f.D_ID, f.image, f.imageLength, r->hits, kMaxHits, &r->hitCount, error,
                         kErrorSize);
    case kSearchWithEyes:
      return ops->SearchWithEyes(f.D_ID, f.image, f.imageLength, f.eyes, r->hits, kMaxHits,
                                 &r->hitCount, error, kErrorSize);
    case kSearchVariantA:
      return ops->SearchVariantA(f.D_ID, f.image, f.imageLength, r->hits, kMaxHits, &r->hitCount,
                                 error, kErrorSize);
    case kSearchVariantB:
      return ops->SearchVariantB(f.D_ID, f.O_ID, f.image, f.imageLength, r->hits, kMaxHits,
                                 &r->hitCount, error, kErrorSize);
    case kSearchVariantBWithEyes:
      return ops->SearchVariantBWithEyes(f.D_ID, f.O_ID, f.image, f.imageLength, f.eyes, r->hits,
                                         kMaxHits, &r->hitCount, error, kErrorSize);
    case kSearchAgainstList:
      return ops->SearchAgainstList(f.D_ID, f.objectFilterList, f.image, f.imageLength, r->hits,
                                    kMaxHits, &r->hitCount, error, kErrorSize);
    case kSearchAgainstListWithEyes:
      return ops->SearchAgainstListWithEyes(f.D_ID, f.objectFilterList, f.image, f.imageLength,
                                            f.eyes, r->hits, kMaxHits, &r->hitCount, error,
                                            kErrorSize);
    case kHowMany:
      return ops->HowMany(&r->count, error, kErrorSize);
    case kCompare:
      return ops->Compare(f.image, f.imageLength, none, f.image2, f.image2Length, none,
                          &r->compareScore, error, kErrorSize);
    case kCompareWithEyes:
      return ops->Compare(f.image, f.imageLength, f.eyes, f.image2, f.image2Length, f.eyes2,
                          &r->compareScore, error, kErrorSize);
    default:
      return false;
  }
}

void WriteSuccess(ClientConnection* connection, uint8_t code, const Results& results) {
  switch (code) {
    case kEnroll:
    case kEnrollWithEyes:
      return WriteEmptySuccess(connection, kEnrollDone);
    case kDelete:
      return WriteEmptySuccess(connection, kDeleteDone);
    case kVerify:
    case kVerifyWithEyes:
      return WriteVerifyResult(connection, results);
    case kHowMany:
      return WriteCountResult(connection, results);
    case kCompare:
    case kCompareWithEyes:
      return WriteCompareResult(connection, results);
    default:
      WriteSearchResults(connection, results.hitCount, results.hits);
  }
}

// Acts on the MsgCode under the processor mutex: exactly one response on every path.
void Dispatch(ClientConnection* connection, const RequestFields& fields, char* error) {
  memset(error, 0, kErrorSize);
  uint8_t code = fields.msgCode;
  if (code == kNodeStatus) return AnswerNodeStatus(connection);
  if (code < kEnroll || code > kNodeStatus) {
    WriteErrorText(connection, "ERROR - Invalid operation requested.");
    return;
  }
  auto results = std::make_unique<Results>();
  if (RunOperation(connection, fields, results.get(), error)) {
    WriteSuccess(connection, code, *results);
    return;
  }
  bool enrollment = code == kEnroll || code == kEnrollWithEyes;
  if (enrollment && strstr(error, "Failed extracting template from image") != nullptr) {
    db::FaceEnrollLogError(kEnrollImageErrorCode, fields.D_ID, fields.O_ID, error);
  }
  WriteFailure(connection, code, error);
}

}  // namespace

bool ProcessNextMessage(ClientConnection* connection) {
  ReceivedRequest request;
  if (!ReadClientRequest(connection, &request)) return false;
  char error[kErrorSize] = {};
  if (request.tooLarge) {
    snprintf(error, sizeof error, "Client request message is too large: %ld bytes",
             static_cast<long>(request.declaredLength));
    WriteErrorText(connection, error);
    return false;
  }
  uint8_t* body = request.buffer.get();
  uint32_t length = static_cast<uint32_t>(request.length);
  RequestFields fields;
  if (!CheckRequestImages(body, length, error, kErrorSize) ||
      !TakeRequestFields(body, length, &fields, error, kErrorSize)) {
    WriteErrorText(connection, error);
    return false;
  }
  if (!service::ProcessorMutexGet(error, kErrorSize)) {
    service::ReportErrorF("%s: MsgCode: %d", error, fields.msgCode);
    WriteErrorText(connection, error);
    return false;
  }
  Dispatch(connection, fields, error);
  service::ProcessorMutexRelease(error, kErrorSize);
  return false;
}

}  // namespace frontend
