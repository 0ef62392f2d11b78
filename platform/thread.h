// Thread creation: a detached thread, or a failure the caller can report.
#pragma once

#include <functional>

namespace platform {

// Starts body on a new detached thread. Returns false when the thread could not be created (the
// body is then not run). Nobody waits for the thread; it ends when body returns.
bool StartDetachedThread(std::function<void()> body);

// Ends the process with the given code once standard output and error are flushed, without
// running static destructors: threads that still run end with the process, as they do when a
// service process ends.
[[noreturn]] void ExitProcess(int code);

}  // namespace platform
