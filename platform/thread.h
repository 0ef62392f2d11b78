// Thread creation: a detached thread, or a failure the caller can report.
#pragma once

#include <functional>

namespace platform {

// Starts body on a new detached thread. Returns false when the thread could not be created (the
// body is then not run). Nobody waits for the thread; it ends when body returns.
bool StartDetachedThread(std::function<void()> body);

}  // namespace platform
