// The process's descriptor limit (RLIMIT_NOFILE).
//
// Every socket, file and pipe of the process takes one descriptor, and the soft limit is often far
// below what the hard limit allows (1024 where a service manager leaves its default). Any thread
// may call these functions.
#pragma once

#include <cstdint>

namespace platform {

// Raises the soft limit to the hard limit. Returns the soft limit in force afterwards (the old one
// when it could not be raised), 0 when it cannot be read.
uint64_t RaiseDescriptorLimit();

// The soft limit now; 0 when it cannot be read.
uint64_t DescriptorLimit();

}  // namespace platform
