/*
 * Reads and raises the soft limit on open descriptors through getrlimit and setrlimit on
 * RLIMIT_NOFILE.
 */
#include <sys/resource.h>

#include "platform/descriptors.h"

namespace platform {

uint64_t RaiseDescriptorLimit() {
  rlimit limits{};
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0) return 0;
  if (limits.rlim_cur < limits.rlim_max) {
    rlimit raised = limits;
    raised.rlim_cur = limits.rlim_max;
    // An unprivileged process may raise its soft limit up to the hard one; when it cannot, the old
    // limits stay and are returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limits = raised;
  }
  return static_cast<uint64_t>(limits.rlim_cur);
}

uint64_t DescriptorLimit() {
  rlimit limits{};
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0) return 0;
  return static_cast<uint64_t>(limits.rlim_cur);
}

}  // namespace platform
