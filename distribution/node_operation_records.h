// The records of one node operation: the request that a NodeOperationThread hands its worker,
// the result the worker writes, and the outcome records that the result operations copy out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "nodeproto/node_messages.h"

namespace nodeproto {
class NodeProtocol;
}

using nodeproto::EyePositions;
using nodeproto::SearchHit;

constexpr int32_t kMaxSearchHits = 255;
constexpr int32_t kOperationTextSize = 256;
constexpr size_t kRequestIdentifierSize = 50;  // D_ID, O_ID and the node host of a request

// What the worker of one node operation runs; filled by a start, read by the worker only.
struct NodeOperationResult;
struct NodeOperationRequest {
  uint32_t operationCode = 0;
  char nodeHost[kRequestIdentifierSize] = {};
  uint16_t nodePort = 0;
  nodeproto::NodeProtocol* protocol = nullptr;
  char D_ID[kRequestIdentifierSize] = {};
  char O_ID[kRequestIdentifierSize] = {};
  std::unique_ptr<char[]> objectFilterList;
  std::unique_ptr<uint8_t[]> image;
  std::unique_ptr<uint8_t[]> image2;
  int32_t imageLength = 0;
  int32_t image2Length = 0;
  EyePositions eyes;
  EyePositions eyes2;
  std::atomic<uint8_t>* doneFlag = nullptr;
  NodeOperationResult* resultSlot = nullptr;
};

// The outcome of the current or last operation, written by the worker before its done flag.
struct NodeOperationResult {
  uint8_t success = 0;
  uint8_t enrollFlag = 0;   // Enroll: the node answered 176
  int32_t hitCount = 0;     // searches: the answer's HitCount; Verify: the node's match byte
  uint32_t score = 0;       // Verify and Compare
  int32_t recordCount = 0;  // HowMany
  SearchHit hits[kMaxSearchHits];
  char errorText[kOperationTextSize] = {};
};

// Copied out by the result operations: zero first, then the error text when success is 0 or the
// outputs when it is 1.
struct EnrollOutcome {
  uint8_t success = 0;
  uint8_t enrollFlag = 0;
  char errorText[kOperationTextSize] = {};
};

struct VerifyOutcome {
  uint8_t success = 0;
  uint8_t match = 0;   // 1 when the node's match byte is 1 or more
  uint16_t score = 0;  // low 16 bits of the node's score; read as a signed number
  char errorText[kOperationTextSize] = {};
};

struct DeleteOutcome {
  uint8_t success = 0;
  char errorText[kOperationTextSize] = {};
};

struct SearchOutcome {
  uint8_t success = 0;
  int32_t hitCount = 0;
  SearchHit hits[kMaxSearchHits];
  char errorText[kOperationTextSize] = {};
};

struct CompareOutcome {
  uint8_t success = 0;
  uint16_t score = 0;  // low 16 bits of the node's score; read as a signed number
  char errorText[kOperationTextSize] = {};
};

struct HowManyOutcome {
  uint8_t success = 0;
  uint32_t recordCount = 0;
  char errorText[kOperationTextSize] = {};
};
