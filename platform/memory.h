// How the process's allocator treats large blocks.
#pragma once

#include <cstddef>

namespace platform {

// Blocks of at least `bytes` are mapped on their own and go back to the system as soon as they are
// freed, whichever thread frees them. Without this the allocator raises its own threshold after
// the first large block is freed and then keeps every later one (a 10 MiB request body, say) in
// the free lists of the thread arena that had it. Call once at start, before other threads run.
void ReturnLargeBlocksToTheSystem(size_t bytes);

}  // namespace platform
