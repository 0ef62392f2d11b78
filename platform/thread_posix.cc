#include <unistd.h>

#include <cstdio>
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

void ExitProcess(int code) {
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

}  // namespace platform
