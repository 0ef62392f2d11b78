/*
 * Starts detached threads either through std::thread, which reports failure by exception, or
 * through pthreads with a set stack size, handing the body over on the heap; ExitProcess ends the
 * process without static destructors.
 */
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "platform/thread.h"

namespace platform {

bool StartDetachedThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

namespace {
void* RunBody(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}
}  // namespace

bool StartDetachedThread(std::function<void()> body, size_t stackBytes) {
  long page = sysconf(_SC_PAGESIZE);
  size_t pageBytes = page > 0 ? static_cast<size_t>(page) : 4096;
  size_t size = std::max<size_t>(stackBytes, PTHREAD_STACK_MIN);
  // Rounds up to whole pages: 10000 bytes with 4096-byte pages becomes 12288, when 10000 is above
  // the system minimum.
  size = (size + pageBytes - 1) / pageBytes * pageBytes;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  bool sized = pthread_attr_setstacksize(&attributes, size) == 0;
  auto* argument = new (std::nothrow) std::function<void()>(std::move(body));
  pthread_t thread;
  bool started =
      sized && argument != nullptr && pthread_create(&thread, &attributes, RunBody, argument) == 0;
  pthread_attr_destroy(&attributes);
  // Only a started thread receives the argument, and RunBody then deletes it when the body
  // returns; otherwise it is deleted here.
  if (!started) delete argument;
  return started;
}

void ExitProcess(int code) {
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

}  // namespace platform
