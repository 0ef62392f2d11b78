// Thread creation: a detached thread, or a failure the caller can report.
#pragma once

#include <cstddef>
#include <functional>

namespace platform {

// Starts body on a new detached thread. Returns false when the thread could not be created (the
// body is then not run). Nobody waits for the thread; it ends when body returns.
bool StartDetachedThread(std::function<void()> body);
// The same with a stack of stackBytes (rounded up to whole pages, at least the system's minimum)
// instead of the default of several MiB: for threads of which there may be many.
bool StartDetachedThread(std::function<void()> body, size_t stackBytes);

// Ends the process with the given code once standard output and error are flushed, without
// running static destructors: threads that still run end with the process, as they do when a
// service process ends.
[[noreturn]] void ExitProcess(int code);

}  // namespace platform
