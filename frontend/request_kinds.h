// The client request kinds: one row per MsgCode of 120..135 with everything that differs by kind,
// from where its fields lie in the body to the name the metrics count it under. Every stage of a
// request (the image checks, the fields, the node request, the fan-out, the answer, the metrics)
// reads its kind's row; none of them tells the kinds apart by code. The table is constexpr and
// lives in this header, so that the client program encodes and decodes by the same rows.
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

inline constexpr RequestLayout kNoImageLayout{};
inline constexpr RequestLayout kOneImageLayout{.imageCount = 1,
                                               .firstLengthOffset = kRequestHeaderSize};
inline constexpr RequestLayout kOneImageWithEyesLayout{
    .hasEyes = true,
    .imageCount = 1,
    .firstLengthOffset = kRequestHeaderSize + sizeof(EyePositions)};
inline constexpr RequestLayout kTwoImagesLayout{.imageCount = 2,
                                                .firstLengthOffset = kRequestHeaderSize};
inline constexpr RequestLayout kTwoImagesWithEyesLayout{
    .hasEyes = true,
    .imageCount = 2,
    .firstLengthOffset = kRequestHeaderSize + sizeof(EyePositions)};
inline constexpr RequestLayout kImageAndListLayout{
    .imageCount = 1, .hasFilterList = true, .firstLengthOffset = kRequestHeaderSize};
inline constexpr RequestLayout kImageAndListWithEyesLayout{
    .hasEyes = true,
    .imageCount = 1,
    .hasFilterList = true,
    .firstLengthOffset = kRequestHeaderSize + sizeof(EyePositions)};

// In MsgCode order, one row per code from kEnroll to kNodeStatus (checked below), so that a row
// is found by its code's place.
inline constexpr RequestKind kRequestKinds[] = {
    {.msgCode = kEnroll,
     .metricName = "enroll",
     .layout = kOneImageLayout,
     .imageCheck = ImageCheck::kBmpOrJpeg,
     .nodeCode = nodeproto::kEnrollRequest,
     .rule = distribution::kEnrollRule,
     .answer = Answer::kEnrolled,
     .logsImageFailure = true},
    {.msgCode = kVerify,
     .metricName = "verify",
     .layout = kOneImageLayout,
     .imageCheck = ImageCheck::kBmpOrJpeg,
     .nodeCode = nodeproto::kVerifyRequest,
     .rule = distribution::kVerifyRule,
     .answer = Answer::kVerified},
    {.msgCode = kDelete,
     .metricName = "delete",
     .layout = kNoImageLayout,
     .nodeCode = nodeproto::kDeleteRequest,
     .rule = distribution::kDeleteRule,
     .answer = Answer::kDeleted},
    {.msgCode = kSearch,
     .metricName = "search",
     .layout = kOneImageLayout,
     .imageCheck = ImageCheck::kBmpOrJpeg,
     .nodeCode = nodeproto::kSearchRequest,
     .rule = distribution::kSearchRule,
     .answer = Answer::kHits},
    {.msgCode = kHowMany,
     .metricName = "count",
     .layout = kNoImageLayout,
     .nodeCode = nodeproto::kHowManyRequest,
     .rule = distribution::kCountRule,
     .answer = Answer::kCount},
    {.msgCode = kCompare,
     .metricName = "compare",
     .layout = kTwoImagesLayout,
     .imageCheck = ImageCheck::kCompare,
     .nodeCode = nodeproto::kCompareRequest,
     .rule = distribution::kCompareRule,
     .answer = Answer::kCompared,
     .errorForm = ErrorForm::kField},
    {.msgCode = kEnrollWithEyes,
     .metricName = "enroll_with_eyes",
     .layout = kOneImageWithEyesLayout,
     .nodeCode = nodeproto::kEnrollRequest,
     .rule = distribution::kEnrollWithEyesRule,
     .answer = Answer::kEnrolled,
     .errorForm = ErrorForm::kField,
     .logsImageFailure = true},
    {.msgCode = kSearchWithEyes,
     .metricName = "search_with_eyes",
     .layout = kOneImageWithEyesLayout,
     .nodeCode = nodeproto::kSearchRequest,
     .rule = distribution::kSearchRule,
     .answer = Answer::kHits,
     .errorForm = ErrorForm::kField},
    {.msgCode = kCompareWithEyes,
     .metricName = "compare_with_eyes",
     .layout = kTwoImagesWithEyesLayout,
     .nodeCode = nodeproto::kCompareRequest,
     .rule = distribution::kCompareRule,
     .answer = Answer::kCompared,
     .errorForm = ErrorForm::kField},
    {.msgCode = kVerifyWithEyes,
     .metricName = "verify_with_eyes",
     .layout = kOneImageWithEyesLayout,
     .nodeCode = nodeproto::kVerifyRequest,
     .rule = distribution::kVerifyRule,
     .answer = Answer::kVerified,
     .errorForm = ErrorForm::kField},
    {.msgCode = kSearchVariantA,
     .metricName = "search_variant_a",
     .layout = kOneImageLayout,
     .nodeCode = nodeproto::kSearchVariantARequest,
     .rule = distribution::kSearchRule,
     .answer = Answer::kHits,
     .errorForm = ErrorForm::kField},
    {.msgCode = kSearchVariantB,
     .metricName = "search_variant_b",
     .layout = kOneImageLayout,
     .imageCheck = ImageCheck::kBmpOrJpeg,
     .nodeCode = nodeproto::kSearchVariantBRequest,
     .rule = distribution::kSearchRule,
     .answer = Answer::kHits,
     .errorForm = ErrorForm::kField},
    {.msgCode = kSearchVariantBWithEyes,
     .metricName = "search_variant_b_with_eyes",
     .layout = kOneImageWithEyesLayout,
     .nodeCode = nodeproto::kSearchVariantBRequest,
     .rule = distribution::kSearchRule,
     .answer = Answer::kHits,
     .errorForm = ErrorForm::kField},
    {.msgCode = kSearchAgainstList,
     .metricName = "search_against_list",
     .layout = kImageAndListLayout,
     .imageCheck = ImageCheck::kBmpOrJpeg,
     .nodeCode = nodeproto::kSearchAgainstListRequest,
     .rule = distribution::kListSearchRule,
     .answer = Answer::kHits,
     .errorForm = ErrorForm::kField},
    {.msgCode = kSearchAgainstListWithEyes,
     .metricName = "search_against_list_with_eyes",
     .layout = kImageAndListWithEyesLayout,
     .nodeCode = nodeproto::kSearchAgainstListRequest,
     .rule = distribution::kListSearchRule,
     .answer = Answer::kHits,
     .errorForm = ErrorForm::kField},
    {.msgCode = kNodeStatus,
     .metricName = "node_status",
     .layout = kNoImageLayout,
     .rule = {},  // no fan-out: the broker answers from its node table
     .answer = Answer::kNodeStatus},
};

inline constexpr size_t kRequestKindCount = sizeof kRequestKinds / sizeof kRequestKinds[0];

// Every code from kEnroll to kNodeStatus has its row, at its place, with a metric name; only
// NodeStatus goes to no node.
constexpr bool EveryCodeHasItsRow() {
  if (kRequestKindCount != static_cast<size_t>(kNodeStatus - kEnroll + 1)) return false;
  for (size_t i = 0; i < kRequestKindCount; ++i) {
    const RequestKind& kind = kRequestKinds[i];
    if (kind.msgCode != kEnroll + i || kind.metricName == nullptr) return false;
    if ((kind.nodeCode == 0) != (kind.answer == Answer::kNodeStatus)) return false;
  }
  return true;
}
static_assert(EveryCodeHasItsRow(), "every MsgCode of 120..135 needs one row, in code order");

// The row of a MsgCode; null for a code that names no request kind.
constexpr const RequestKind* FindRequestKind(uint8_t msgCode) {
  if (msgCode < kEnroll || msgCode > kNodeStatus) return nullptr;
  return &kRequestKinds[msgCode - kEnroll];
}

// The name of a MsgCode in the metrics: its row's metric name, or "unknown".
constexpr const char* RequestKindName(uint8_t msgCode) {
  const RequestKind* kind = FindRequestKind(msgCode);
  return kind != nullptr ? kind->metricName : "unknown";
}

// The response code of a successful answer of this form.
constexpr uint8_t ResponseCodeOf(Answer answer) {
  switch (answer) {
    case Answer::kEnrolled:
      return kEnrollDone;
    case Answer::kVerified:
      return kVerifyResult;
    case Answer::kDeleted:
      return kDeleteDone;
    case Answer::kHits:
      return kSearchResults;
    case Answer::kCount:
      return kHowManyResult;
    case Answer::kCompared:
      return kCompareResult;
    case Answer::kNodeStatus:
      return kNodeStatusResult;
  }
  return kErrorResponse;
}

}  // namespace frontend
