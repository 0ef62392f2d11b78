/*
 * Maps each request code to where its body's parts lie: whether eye positions follow the header,
 * where the first image length starts, how many images there are and whether a filter list is
 * present.
 */
#include "frontend/client_protocol.h"

namespace frontend {

RequestLayout LayoutOf(uint8_t msgCode) {
  RequestLayout layout;
  if (msgCode < kEnroll || msgCode > kNodeStatus) return layout;
  layout.known = true;
  switch (msgCode) {
    case kDelete:
    case kHowMany:
    case kNodeStatus:
      // These three carry no image, so their layout has only known set.
      return layout;
    case kEnrollWithEyes:
    case kSearchWithEyes:
    case kVerifyWithEyes:
    case kSearchVariantBWithEyes:
    case kSearchAgainstListWithEyes:
    case kCompareWithEyes:
      layout.hasEyes = true;
      layout.firstLengthOffset = kRequestHeaderSize + sizeof(EyePositions);
      break;
    default:
      layout.firstLengthOffset = kRequestHeaderSize;
      break;
  }
  layout.imageCount = (msgCode == kCompare || msgCode == kCompareWithEyes) ? 2 : 1;
  layout.hasFilterList = msgCode == kSearchAgainstList || msgCode == kSearchAgainstListWithEyes;
  return layout;
}

}  // namespace frontend
