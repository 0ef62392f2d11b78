// The operation rules of the client request kinds: how the fan-out runs each one and merges its
// answers. The front end maps every client kind to one of these (frontend/request_processing.cc,
// kKinds); the distribution tests run the same rules.
//
//   rule                 client kinds
//   kEnrollRule          Enroll
//   kEnrollWithEyesRule  EnrollWithEyes
//   kVerifyRule          Verify, VerifyWithEyes
//   kDeleteRule          Delete
//   kSearchRule          Search, SearchWithEyes, SearchVariantA, SearchVariantB(WithEyes)
//   kListSearchRule      SearchAgainstList(WithEyes)
//   kCountRule           HowMany
//   kCompareRule         Compare, CompareWithEyes
#pragma once

#include "distribution/fan_out.h"

namespace distribution {

inline constexpr OperationRule kEnrollRule{FanOutPolicy::kFirstSuccess, kEnrollDeletePollMs,
                                           Merge::kFirstSuccess, EnrolCounting::kEveryTriedNode,
                                           kFirstSuccessAllocationFailureText};
inline constexpr OperationRule kEnrollWithEyesRule{
    FanOutPolicy::kFirstSuccess, kEnrollDeletePollMs, Merge::kFirstSuccess,
    EnrolCounting::kAcceptingNode, kFirstSuccessAllocationFailureText};
inline constexpr OperationRule kVerifyRule{FanOutPolicy::kAllAtOnce, kVerifyCountComparePollMs,
                                           Merge::kFirstMatch};
inline constexpr OperationRule kDeleteRule{
    FanOutPolicy::kOneAfterAnother, kEnrollDeletePollMs,    Merge::kAnySuccess,
    EnrolCounting::kNone,           kAllocationFailureText, true};
inline constexpr OperationRule kSearchRule{FanOutPolicy::kAllAtOnce, kSearchPollMs,
                                           Merge::kSearchHits};
inline constexpr OperationRule kListSearchRule{FanOutPolicy::kAllAtOnce,
                                               kSearchPollMs,
                                               Merge::kSearchHits,
                                               EnrolCounting::kNone,
                                               kAllocationFailureText,
                                               false,
                                               "NodeOperationObject::SearchAgainstListWithEyes()"};
inline constexpr OperationRule kCountRule{FanOutPolicy::kAllAtOnce, kVerifyCountComparePollMs,
                                          Merge::kCountSum};
inline constexpr OperationRule kCompareRule{FanOutPolicy::kFirstSuccess, kVerifyCountComparePollMs,
                                            Merge::kFirstSuccess, EnrolCounting::kNone,
                                            kFirstSuccessAllocationFailureText};

}  // namespace distribution
