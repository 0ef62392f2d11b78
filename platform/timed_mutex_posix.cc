// TimedMutex on a robust pthread mutex: a thread that ends while owning it makes the next lock
// return EOWNERDEAD, which is Windows' WAIT_ABANDONED.
#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "platform/clock.h"
#include "platform/timed_mutex.h"

namespace platform {

struct TimedMutex::State {
  pthread_mutex_t mutex;
  bool created = false;
};

TimedMutex::TimedMutex() : state_(std::make_unique<State>()) {}

std::unique_ptr<TimedMutex> TimedMutex::Create() {
  std::unique_ptr<TimedMutex> created(new TimedMutex());
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return nullptr;
  bool ok = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
            pthread_mutex_init(&created->state_->mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  if (!ok) return nullptr;
  created->state_->created = true;
  return created;
}

TimedMutex::~TimedMutex() {
  if (state_->created) pthread_mutex_destroy(&state_->mutex);
}

WaitResult TimedMutex::Wait(uint32_t milliseconds) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  uint64_t scaled = ScaledMilliseconds(milliseconds);
  deadline.tv_sec += static_cast<time_t>(scaled / 1000);
  deadline.tv_nsec += static_cast<long>((scaled % 1000) * 1000000);
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  int result = pthread_mutex_clocklock(&state_->mutex, CLOCK_MONOTONIC, &deadline);
  switch (result) {
    case 0:
      return WaitResult::kObject0;
    case EOWNERDEAD:
      // The caller now owns it; mark it consistent so that it stays usable after release.
      pthread_mutex_consistent(&state_->mutex);
      return WaitResult::kAbandoned;
    case ETIMEDOUT:
      return WaitResult::kTimeout;
    default:
      return WaitResult::kFailed;
  }
}

bool TimedMutex::Release() {
  return pthread_mutex_unlock(&state_->mutex) == 0;
}

}  // namespace platform
