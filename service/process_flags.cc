/*
 * Defines the shared process flags; each starts at zero or null except the hit-score threshold,
 * which starts at 1000.
 */
#include "service/process_flags.h"

namespace service {

std::atomic<int32_t> g_stopRequested{0};
std::atomic<int32_t> g_listenerActive{0};
std::atomic<uint8_t> g_accepting{0};
std::atomic<uint8_t> g_restartRequested{0};
std::atomic<uint32_t> g_hitScoreThreshold{1000};
std::atomic<DistributionManager*> g_distributionManager{nullptr};

}  // namespace service
