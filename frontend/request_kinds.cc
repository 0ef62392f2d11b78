/*
 * Holds one constant row per request code from kEnroll to kNodeStatus, each giving the body
 * layout, the image check, the node request code, the fan-out rule, the answer form, the error
 * form and whether an image failure is recorded. The rows sit in code order, so a lookup is a
 * range check and an index. A compile-time check fails the build if a row is missing, misplaced,
 * unnamed or wrongly tied to a node. The rows with eyes, and search_variant_a, keep the default
 * kNone image check, so CheckRequestImages lets their images through unchecked.
 */
#include "frontend/request_kinds.h"

namespace frontend {
namespace {

using distribution::kCompareRule;
using distribution::kCountRule;
using distribution::kDeleteRule;
using distribution::kEnrollRule;
using distribution::kEnrollWithEyesRule;
using distribution::kListSearchRule;
using distribution::kSearchRule;
using distribution::kVerifyRule;

// The eye positions lie in front of the image, so layouts with eyes find the first length this
// many bytes further in.
constexpr size_t kEyesSize = sizeof(EyePositions);

// No image: imageCount 0 and offset 0, the defaults.
constexpr RequestLayout kNoImage{};
// The first image's length field follows the header directly, at offset 101.
constexpr RequestLayout kOneImage{.imageCount = 1, .firstLengthOffset = kRequestHeaderSize};
// The header's size plus the eyes' size.
constexpr RequestLayout kOneImageWithEyes{
    .hasEyes = true, .imageCount = 1, .firstLengthOffset = kRequestHeaderSize + kEyesSize};
// Two images share the one-image offset; the second image's offsets follow from the first image's
// length when the request is read.
constexpr RequestLayout kTwoImages{.imageCount = 2, .firstLengthOffset = kRequestHeaderSize};
constexpr RequestLayout kTwoImagesWithEyes{
    .hasEyes = true, .imageCount = 2, .firstLengthOffset = kRequestHeaderSize + kEyesSize};
// The filter list comes after the image, so nothing moves in front of the first length.
constexpr RequestLayout kImageAndList{
    .imageCount = 1, .hasFilterList = true, .firstLengthOffset = kRequestHeaderSize};
constexpr RequestLayout kImageAndListWithEyes{.hasEyes = true,
                                              .imageCount = 1,
                                              .hasFilterList = true,
                                              .firstLengthOffset = kRequestHeaderSize + kEyesSize};

// In MsgCode order, one row per code from kEnroll to kNodeStatus (checked below), so that a row
// is found by its code's place.
constexpr RequestKind kRequestKinds[] = {
    {.msgCode = kEnroll,
     .metricName = "enroll",
     .layout = kOneImage,
     .imageCheck = ImageCheck::kBmpOrJpeg,
     .nodeCode = nodeproto::kEnrollRequest,
     .rule = kEnrollRule,
     .answer = Answer::kEnrolled,
     .logsImageFailure = true},
    {.msgCode = kVerify,
     .metricName = "verify",
     .layout = kOneImage,
     .imageCheck = ImageCheck::kBmpOrJpeg,
     .nodeCode = nodeproto::kVerifyRequest,
     .rule = kVerifyRule,
     .answer = Answer::kVerified},
    {.msgCode = kDelete,
     .metricName = "delete",
     .layout = kNoImage,
     .nodeCode = nodeproto::kDeleteRequest,
     .rule = kDeleteRule,
     .answer = Answer::kDeleted},
    {.msgCode = kSearch,
     .metricName = "search",
     .layout = kOneImage,
     .imageCheck = ImageCheck::kBmpOrJpeg,
     .nodeCode = nodeproto::kSearchRequest,
     .rule = kSearchRule,
     .answer = Answer::kHits},
    {.msgCode = kHowMany,
     .metricName = "count",
     .layout = kNoImage,
     .nodeCode = nodeproto::kHowManyRequest,
     .rule = kCountRule,
     .answer = Answer::kCount},
    {.msgCode = kCompare,
     .metricName = "compare",
     .layout = kTwoImages,
     .imageCheck = ImageCheck::kCompare,
     .nodeCode = nodeproto::kCompareRequest,
     .rule = kCompareRule,
     .answer = Answer::kCompared,
     .errorForm = ErrorForm::kField},
    {.msgCode = kEnrollWithEyes,
     .metricName = "enroll_with_eyes",
     .layout = kOneImageWithEyes,
     .nodeCode = nodeproto::kEnrollRequest,
     .rule = kEnrollWithEyesRule,
     .answer = Answer::kEnrolled,
     .errorForm = ErrorForm::kField,
     .logsImageFailure = true},
    {.msgCode = kSearchWithEyes,
     .metricName = "search_with_eyes",
     .layout = kOneImageWithEyes,
     .nodeCode = nodeproto::kSearchRequest,
     .rule = kSearchRule,
     .answer = Answer::kHits,
     .errorForm = ErrorForm::kField},
    {.msgCode = kCompareWithEyes,
     .metricName = "compare_with_eyes",
     .layout = kTwoImagesWithEyes,
     .nodeCode = nodeproto::kCompareRequest,
     .rule = kCompareRule,
     .answer = Answer::kCompared,
     .errorForm = ErrorForm::kField},
    {.msgCode = kVerifyWithEyes,
     .metricName = "verify_with_eyes",
     .layout = kOneImageWithEyes,
     .nodeCode = nodeproto::kVerifyRequest,
     .rule = kVerifyRule,
     .answer = Answer::kVerified,
     .errorForm = ErrorForm::kField},
    {.msgCode = kSearchVariantA,
     .metricName = "search_variant_a",
     .layout = kOneImage,
     .nodeCode = nodeproto::kSearchVariantARequest,
     .rule = kSearchRule,
     .answer = Answer::kHits,
     .errorForm = ErrorForm::kField},
    {.msgCode = kSearchVariantB,
     .metricName = "search_variant_b",
     .layout = kOneImage,
     .imageCheck = ImageCheck::kBmpOrJpeg,
     .nodeCode = nodeproto::kSearchVariantBRequest,
     .rule = kSearchRule,
     .answer = Answer::kHits,
     .errorForm = ErrorForm::kField},
    {.msgCode = kSearchVariantBWithEyes,
     .metricName = "search_variant_b_with_eyes",
     .layout = kOneImageWithEyes,
     .nodeCode = nodeproto::kSearchVariantBRequest,
     .rule = kSearchRule,
     .answer = Answer::kHits,
     .errorForm = ErrorForm::kField},
    {.msgCode = kSearchAgainstList,
     .metricName = "search_against_list",
     .layout = kImageAndList,
     .imageCheck = ImageCheck::kBmpOrJpeg,
     .nodeCode = nodeproto::kSearchAgainstListRequest,
     .rule = kListSearchRule,
     .answer = Answer::kHits,
     .errorForm = ErrorForm::kField},
    {.msgCode = kSearchAgainstListWithEyes,
     .metricName = "search_against_list_with_eyes",
     .layout = kImageAndListWithEyes,
     .nodeCode = nodeproto::kSearchAgainstListRequest,
     .rule = kListSearchRule,
     .answer = Answer::kHits,
     .errorForm = ErrorForm::kField},
    {.msgCode = kNodeStatus,
     .metricName = "node_status",
     .layout = kNoImage,
     .rule = {},  // no fan-out: the broker answers from its node table
     .answer = Answer::kNodeStatus},
};

// Derived from the array, so the check below compares the real row count with the code range.
constexpr size_t kKindCount = sizeof kRequestKinds / sizeof kRequestKinds[0];

// Every code from kEnroll to kNodeStatus has its row, at its place, with a metric name; only
// NodeStatus goes to no node.
constexpr bool EveryCodeHasItsRow() {
  // The range holds kNodeStatus - kEnroll + 1 codes, 16 for 120..135, and there must be exactly
  // that many rows.
  if (kKindCount != static_cast<size_t>(kNodeStatus - kEnroll + 1)) return false;
  for (size_t i = 0; i < kKindCount; ++i) {
    const RequestKind& kind = kRequestKinds[i];
    // Row i must carry code kEnroll + i; for example, row 4 carries kHowMany (124). This is what
    // lets FindRequestKind index instead of search.
    if (kind.msgCode != kEnroll + i || kind.metricName == nullptr) return false;
    // A zero node code and the broker-answered NodeStatus answer must go together, in both
    // directions.
    if ((kind.nodeCode == 0) != (kind.answer == Answer::kNodeStatus)) return false;
  }
  return true;
}
// Evaluated while compiling, so a mismatched table stops the build instead of misrouting requests
// at run time.
static_assert(EveryCodeHasItsRow(), "every MsgCode of 120..135 needs one row, in code order");

}  // namespace

const RequestKind* FindRequestKind(uint8_t msgCode) {
  // Codes outside the range, such as 119, 136, 0 or 255, get null, which Dispatch answers as an
  // invalid operation.
  if (msgCode < kEnroll || msgCode > kNodeStatus) return nullptr;
  // Subtracting kEnroll gives the row: code 125 lands on row 5, Compare.
  return &kRequestKinds[msgCode - kEnroll];
}

const char* RequestKindName(uint8_t msgCode) {
  const RequestKind* kind = FindRequestKind(msgCode);
  // The metrics therefore never get a null label.
  return kind != nullptr ? kind->metricName : "unknown";
}

}  // namespace frontend
