// The processor mutex ("__ProcessorMutex" in messages): lets one piece of node work run at a time
// in the whole process. Every client request holds it while its operation runs and its response
// is written; the periodic health check holds it while it checks one node. Created once by the
// listener thread and kept for the life of the process.
//
// All three functions clear size bytes of the caller's error buffer first and, on failure, write
// one text into it (at most size - 1 characters). The mutex belongs to the thread that acquired
// it and must be released by that same thread.
#pragma once

#include <cstdint>

namespace service {

// Creates the mutex unless it exists (a restarted listener keeps the same one).
bool ProcessorMutexInit(char* error, int32_t size);
// Waits at most 105 seconds. True when the calling thread now owns the mutex. An abandoned mutex
// is released at once and the call fails like a time-out.
bool ProcessorMutexGet(char* error, int32_t size);
// Releases the mutex if it exists; always true.
bool ProcessorMutexRelease(char* error, int32_t size);

}  // namespace service
