/*
 * Scales every service duration and the steady clock by one factor, taken from a test override or
 * else from ROVUZAVEVU_TIME_SCALE. TimeScale is read afresh on each call, so a change made by
 * SetTimeScaleForTests reaches sleeps and clock readings at once.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/clock.h"

namespace platform {
namespace {

// 0 means no override is set; the atomic lets any thread set or read it.
std::atomic<uint32_t> g_testScale{0};

uint32_t EnvironmentScale() {
  // Read once, on the first call, and kept for the life of the process.
  static const uint32_t scale = [] {
    const char* text = std::getenv("ROVUZAVEVU_TIME_SCALE");
    if (text == nullptr) return 1u;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    // Text that is not a number, 0, or more than 1000000 leaves the scale at 1.
    if (end == text || value < 1 || value > 1000000) return 1u;
    return static_cast<uint32_t>(value);
  }();
  return scale;
}

int64_t SteadyMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

uint32_t TimeScale() {
  uint32_t scale = g_testScale.load(std::memory_order_relaxed);
  return scale != 0 ? scale : EnvironmentScale();
}

void SetTimeScaleForTests(uint32_t scale) {
  g_testScale.store(scale, std::memory_order_relaxed);
}

uint32_t ScaledMilliseconds(uint32_t milliseconds) {
  if (milliseconds == 0) return 0;
  uint32_t scaled = milliseconds / TimeScale();
  // For scale 100, 105000 becomes 1050 and 10 becomes 0, raised to 1, so a short wait still yields
  // instead of spinning.
  return scaled == 0 ? 1 : scaled;
}

void Sleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ScaledMilliseconds(milliseconds)));
}

int64_t ClockMilliseconds() {
  // Microseconds times the scale, in milliseconds: at scale 1000 each real millisecond adds 1000
  // to the reading.
  return SteadyMicroseconds() * TimeScale() / 1000;
}

int64_t ClockSeconds() {
  return ClockMilliseconds() / 1000;
}

}  // namespace platform
