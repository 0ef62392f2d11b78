// The operation rules of the client request kinds: how the fan-out runs each one and merges its
// answers. The front end's table of client kinds (frontend/request_kinds.h) names the rule of each
// kind; the distribution tests run the same rules. A field a rule leaves out keeps the default of
// OperationRule (distribution/fan_out.h).
#pragma once

#include "distribution/fan_out.h"

namespace distribution {

inline constexpr OperationRule kEnrollRule{
    .policy = FanOutPolicy::kFirstSuccess,
    .pollMs = kEnrollDeletePollMs,
    .merge = Merge::kFirstSuccess,
    .counting = EnrolCounting::kEveryTriedNode,
    .selectionAllocationText = kFirstSuccessAllocationFailureText,
};
inline constexpr OperationRule kEnrollWithEyesRule{
    .policy = FanOutPolicy::kFirstSuccess,
    .pollMs = kEnrollDeletePollMs,
    .merge = Merge::kFirstSuccess,
    .counting = EnrolCounting::kAcceptingNode,
    .selectionAllocationText = kFirstSuccessAllocationFailureText,
};
inline constexpr OperationRule kVerifyRule{
    .policy = FanOutPolicy::kAllAtOnce,
    .pollMs = kVerifyCountComparePollMs,
    .merge = Merge::kFirstMatch,
};
inline constexpr OperationRule kDeleteRule{
    .policy = FanOutPolicy::kOneAfterAnother,
    .pollMs = kEnrollDeletePollMs,
    .merge = Merge::kAnySuccess,
    .asksDatabaseFirst = true,
};
inline constexpr OperationRule kSearchRule{
    .policy = FanOutPolicy::kAllAtOnce,
    .pollMs = kSearchPollMs,
    .merge = Merge::kSearchHits,
};
inline constexpr OperationRule kListSearchRule{
    .policy = FanOutPolicy::kAllAtOnce,
    .pollMs = kSearchPollMs,
    .merge = Merge::kSearchHits,
    .traceName = "NodeOperationObject::SearchAgainstListWithEyes()",
};
inline constexpr OperationRule kCountRule{
    .policy = FanOutPolicy::kAllAtOnce,
    .pollMs = kVerifyCountComparePollMs,
    .merge = Merge::kCountSum,
};
inline constexpr OperationRule kCompareRule{
    .policy = FanOutPolicy::kFirstSuccess,
    .pollMs = kVerifyCountComparePollMs,
    .merge = Merge::kFirstSuccess,
    .selectionAllocationText = kFirstSuccessAllocationFailureText,
};

}  // namespace distribution
