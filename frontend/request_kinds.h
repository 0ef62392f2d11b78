// The client request kinds: one row per MsgCode of 120..135 with everything that differs by kind,
// from where its fields lie in the body to the name the metrics count it under. Every stage of a
// request (the image checks, the fields, the node request, the fan-out, the answer, the metrics)
// reads its kind's row; none of them tells the kinds apart by code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "distribution/operation_rules.h"
#include "frontend/client_protocol.h"

namespace frontend {

// Where the fields of a kind lie in the body, after the 101-byte header (MsgCode, D_ID, O_ID). The
// second image of the compare kinds lies behind the first, so its offsets follow from the first
// image's length.
struct RequestLayout {
  bool hasEyes = false;          // EyePositions in front of each image
  int imageCount = 0;            // 0, 1 or 2
  bool hasFilterList = false;    // 4 skipped bytes and the ObjectFilterList after the image
  size_t firstLengthOffset = 0;  // of the (first) image's length: 101, or 117 behind the eyes
};

// The check an image passes before the fields are taken.
enum class ImageCheck : uint8_t {
  kNone,
  kBmpOrJpeg,  // accepted as a BMP, or else it must pass the JPEG checks
  kCompare,    // both images: each a BMP, or else passing the image-buffer checks
};

// What a successful answer looks like to the client.
enum class Answer : uint8_t {
  kEnrolled,    // EnrollDone (170), no body
  kVerified,    // VerifyResult (171): the match byte and the score
  kDeleted,     // DeleteDone (172), no body
  kHits,        // SearchResults (173)
  kCount,       // HowManyResult (174): the count as decimal text
  kCompared,    // CompareResult (175): the score
  kNodeStatus,  // NodeStatusResult (185): the node table, from the broker itself
};

// How a failure is written: the bare text, or the whole 256-byte error field.
enum class ErrorForm : uint8_t { kText, kField };

struct RequestKind {
  uint8_t msgCode = 0;
  const char* metricName = nullptr;  // the kind label of the service's metrics
  RequestLayout layout;
  ImageCheck imageCheck = ImageCheck::kNone;
  uint8_t nodeCode = 0;  // the node request it becomes; 0: the broker answers it (NodeStatus)
  distribution::OperationRule rule;  // how the fan-out runs it and merges the answers
  Answer answer = Answer::kEnrolled;
  ErrorForm errorForm = ErrorForm::kText;
  bool logsImageFailure = false;  // an enrolment whose image yields no template is recorded
};

// The row of a MsgCode; null for a code that names no request kind.
const RequestKind* FindRequestKind(uint8_t msgCode);

// The name of a MsgCode in the metrics: its row's metric name, or "unknown".
const char* RequestKindName(uint8_t msgCode);

}  // namespace frontend
