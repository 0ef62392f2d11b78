/*
 * Runs one node operation request through the matching NodeProtocol call and records the outcome
 * in the request's result slot. RunNodeOperation first checks the code with IsNodeOperation.
 * RunOperation then picks the call for that code, handing search codes to RunSearchKind and the
 * count to RunHowMany. Protocol errors are written straight into the slot's errorText. The done
 * flag is stored last, with release ordering, so a reader that acquires it sees the finished
 * result.
 */
#include "distribution/node_operation_worker.h"

#include <cstdio>
#include <cstdlib>

#include "nodeproto/hit_text.h"
#include "nodeproto/node_protocol.h"

namespace {

using nodeproto::NodeProtocol;

constexpr int16_t kErrorSize = kOperationTextSize;

// The hit text lives on the worker's own stack: a little over 90 KB of a stack that is several
// megabytes large, and no allocation that could fail.
int32_t RunSearchKind(const NodeOperationRequest& request, NodeOperationResult* result) {
  NodeProtocol* protocol = request.protocol;
  char hitText[kHitTextCapacity] = {};
  int32_t hitCount = 0;
  int32_t ok = 0;
  char* error = result->errorText;
  switch (request.operationCode) {
    case nodeproto::kSearchRequest:
      ok = protocol->Search(request.D_ID, request.image.get(), request.imageLength, request.eyes,
                            &hitCount, hitText, kHitTextCapacity, error, kErrorSize);
      break;
    case nodeproto::kSearchVariantARequest:
      ok = protocol->SearchVariantA(request.D_ID, request.image.get(), request.imageLength,
                                    &hitCount, hitText, kHitTextCapacity, error, kErrorSize);
      break;
    case nodeproto::kSearchVariantBRequest:
      ok = protocol->SearchVariantB(request.D_ID, request.O_ID, request.image.get(),
                                    request.imageLength, request.eyes, &hitCount, hitText,
                                    kHitTextCapacity, error, kErrorSize);
      break;
    // Any code not matched above lands here, the list search among them; RunNodeOperation's range
    // check limits which codes get this far.
    default:
      printf("Operation Thread Search Against O_ID List\n");
      fflush(stdout);
      ok = protocol->SearchAgainstList(request.D_ID, request.objectFilterList.get(),
                                       request.image.get(), request.imageLength, request.eyes,
                                       &hitCount, hitText, kHitTextCapacity, error, kErrorSize);
      break;
  }
  // Hits are read only on success; on failure hitCount and hits keep whatever the slot already
  // held.
  if (ok) {
    result->hitCount = hitCount;
    // kMaxSearchHits caps how many hits are read into the slot, even when the reported hitCount is
    // larger.
    nodeproto::ReadSearchHits(hitText, hitCount, result->hits, kMaxSearchHits);
  }
  return ok;
}

int32_t RunHowMany(const NodeOperationRequest& request, NodeOperationResult* result) {
  char countText[kCountTextCapacity] = {};
  // Passing one less than the capacity keeps the zero-filled last byte, so strtol always finds the
  // end of the text.
  int32_t ok =
      request.protocol->HowMany(countText, kCountTextCapacity - 1, result->errorText, kErrorSize);
  // Like "%ld": leading blanks and a sign, then digits; a text that is no number leaves 0.
  if (ok) result->recordCount = static_cast<int32_t>(strtol(countText, nullptr, 10));
  return ok;
}

int32_t RunOperation(const NodeOperationRequest& request, NodeOperationResult* result) {
  NodeProtocol* protocol = request.protocol;
  char* error = result->errorText;
  switch (request.operationCode) {
    case nodeproto::kEnrollRequest:
      return protocol->Enroll(request.D_ID, request.O_ID, request.image.get(), request.imageLength,
                              request.eyes, &result->enrollFlag, error, kErrorSize);
    case nodeproto::kVerifyRequest: {
      uint8_t match = 0;
      int32_t ok =
          protocol->Verify(request.D_ID, request.O_ID, request.image.get(), request.imageLength,
                           request.eyes, &match, &result->score, error, kErrorSize);
      // The match byte goes into hitCount unchanged: a node answering 2 gives hitCount 2.
      if (ok) result->hitCount = match;
      return ok;
    }
    case nodeproto::kDeleteRequest:
      return protocol->Delete(request.D_ID, request.O_ID, error, kErrorSize);
    case nodeproto::kHowManyRequest:
      return RunHowMany(request, result);
    case nodeproto::kCompareRequest:
      return protocol->Compare(request.image.get(), request.imageLength, request.eyes,
                               request.image2.get(), request.image2Length, request.eyes2,
                               &result->score, error, kErrorSize);
    // Every code not listed above is treated as a search kind.
    default:
      return RunSearchKind(request, result);
  }
}

// Relies on each group of request codes being numbered without gaps between its first and last
// code.
bool IsNodeOperation(uint32_t code) {
  return (code >= nodeproto::kEnrollRequest && code <= nodeproto::kCompareRequest) ||
         (code >= nodeproto::kSearchVariantARequest &&
          code <= nodeproto::kSearchAgainstListRequest);
}

}  // namespace

void RunNodeOperation(NodeOperationRequest* request) {
  if (request == nullptr || !IsNodeOperation(request->operationCode)) return;
  NodeOperationResult* result = request->resultSlot;
  // Any nonzero protocol result becomes 1, so success is always 0 or 1.
  result->success = RunOperation(*request, result) ? 1 : 0;
  // Must stay the last step, because a waiter may reuse or free the request as soon as it sees the
  // flag.
  request->doneFlag->store(1, std::memory_order_release);
}
