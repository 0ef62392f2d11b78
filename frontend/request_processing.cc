#include "frontend/request_processing.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/report.h"
#include "base/wire_order.h"
#include "distribution/distribution_manager.h"
#include "distribution/fan_out.h"
#include "distribution/processor_mutex.h"
#include "frontend/request_fields.h"
#include "frontend/request_images.h"
#include "frontend/request_kinds.h"
#include "frontend/request_metrics.h"
#include "frontend/request_reading.h"
#include "frontend/response_writer.h"
#include "nodeproto/node_request.h"

namespace frontend {
namespace {

using distribution::NodeEntry;
using distribution::OperationResult;
using distribution::ProcessorMutex;
using nodeproto::NodeRequest;
using nodeproto::SharedBytes;

constexpr int32_t kErrorSize = 256;
constexpr int32_t kEnrollImageErrorCode = 7;

// The node request of a client request; the images and the list stay in the received body,
// which every node's message shares.
NodeRequest MakeNodeRequest(const RequestKind& kind, const RequestFields& f,
                            const std::shared_ptr<const uint8_t[]>& body, uint32_t threshold) {
  NodeRequest request;
  request.code = kind.nodeCode;
  request.threshold = threshold;
  request.dId = f.D_ID;
  request.oId = f.O_ID;
  request.eyes = f.eyes;
  request.eyes2 = f.eyes2;
  request.image = SharedBytes::Within(body, f.image, f.imageLength);
  request.image2 = SharedBytes::Within(body, f.image2, f.image2Length);
  if (f.objectFilterList != nullptr) {
    request.filterList =
        SharedBytes::Within(body, reinterpret_cast<const uint8_t*>(f.objectFilterList),
                            static_cast<int32_t>(strlen(f.objectFilterList)));
  }
  return request;
}

void WriteSuccess(ClientConnection* connection, const RequestKind& kind,
                  const OperationResult& result) {
  ResponseHeader header;
  header.code = ResponseCodeOf(kind.answer);
  switch (kind.answer) {
    case Answer::kEnrolled:
    case Answer::kDeleted:
      WriteResponse(connection, header, nullptr, 0);
      return;
    case Answer::kVerified: {
      uint8_t body[5];
      body[0] = result.match != 0 ? 1 : 0;
      base::WriteLe32(body + 1, static_cast<uint32_t>(static_cast<int32_t>(result.verifyScore)));
      WriteResponse(connection, header, body, sizeof body);
      return;
    }
    case Answer::kCompared: {
      uint8_t body[4];
      base::WriteLe32(body, static_cast<uint32_t>(result.score));
      WriteResponse(connection, header, body, sizeof body);
      return;
    }
    case Answer::kCount: {
      char text[16];
      // The sum over the nodes is unsigned; printed as such it never turns negative.
      int length = snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(result.count));
      WriteResponse(connection, header, text, length);
      return;
    }
    case Answer::kHits:
      WriteSearchResults(connection, static_cast<uint16_t>(result.hits.size()), result.hits.data());
      return;
    case Answer::kNodeStatus:
      return;  // answered by AnswerNodeStatus, never through the fan-out
  }
}

void AnswerNodeStatus(ClientConnection* connection, ProcessorMutex::Hold& turn) {
  uint8_t body[kNodeStatusBodySize] = {};
  int32_t count = connection->distributionManager->GetNodesStatus(
      reinterpret_cast<NodeEntry*>(body + 1), distribution::kMaxNodes);
  turn.Release();
  if (count < 0) {
    WriteErrorText(connection, "Failed to retrieve nodes status.");
    return;
  }
  body[0] = static_cast<uint8_t>(count & 0xFF);
  ResponseHeader header;
  header.code = kNodeStatusResult;
  WriteResponse(connection, header, body, sizeof body);
}

// Acts on the MsgCode with the request's turn of the processor mutex: exactly one response on
// every path, written once the turn has been let go (the nodes and the records are done by then),
// so that a client that is slow to take its response holds up only itself.
// The body is handed over: it goes, with the node request's share of it, as soon as the nodes are
// done, so that a client's next request never finds the last one still held.
void Dispatch(ClientConnection* connection, const RequestFields& fields,
              std::shared_ptr<const uint8_t[]> body, ProcessorMutex::Hold& turn) {
  const RequestKind* kind = FindRequestKind(fields.msgCode);
  if (kind == nullptr) {
    turn.Release();
    WriteErrorText(connection, "ERROR - Invalid operation requested.");
    return;
  }
  if (kind->answer == Answer::kNodeStatus) return AnswerNodeStatus(connection, turn);
  OperationResult result;
  {
    NodeRequest request = MakeNodeRequest(*kind, fields, body, connection->threshold);
    body.reset();
    result = distribution::RunOperation(connection->distributionManager, request, kind->rule);
  }
  const char* error = result.error.c_str();
  if (!result.success && kind->logsImageFailure &&
      strstr(error, "Failed extracting template from image") != nullptr) {
    connection->distributionManager->store().EnrolmentError(kEnrollImageErrorCode, fields.D_ID,
                                                            fields.O_ID, error);
  }
  turn.Release();
  if (result.success) return WriteSuccess(connection, *kind, result);
  if (kind->errorForm == ErrorForm::kField) {
    WriteErrorField(connection, error);
  } else {
    WriteErrorText(connection, error);
  }
}

}  // namespace

bool ProcessNextMessage(ClientConnection* connection) {
  ReceivedRequest request;
  if (!ReadClientRequest(connection, &request)) return false;
  RequestMeter meter(connection);
  if (request.buffer != nullptr && request.length > 0) meter.SetKind(request.buffer[0]);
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
  ProcessorMutex::Hold turn(connection->distributionManager->processorMutex());
  if (!turn) {
    base::ReportErrorF("%s: MsgCode: %d", turn.error().c_str(), fields.msgCode);
    WriteErrorText(connection, turn.error().c_str());
    return false;
  }
  // From here on the body is shared, read-only, by every node's message.
  Dispatch(connection, fields, std::shared_ptr<const uint8_t[]>(std::move(request.buffer)), turn);
  return false;
}

}  // namespace frontend
