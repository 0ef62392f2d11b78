/*
 * Blocks the control signals and every real-time signal in the calling thread, then waits for them
 * on one detached thread with sigwait. It maps each signal it receives to its control code and
 * calls the handler with it.
 */
#include <pthread.h>
#include <signal.h>

#include "platform/signals.h"
#include "platform/thread.h"

namespace platform {
namespace {

uint32_t ControlOfSignal(int signal) {
  switch (signal) {
    case SIGTERM:
    case SIGINT:
      return kControlStop;
    case SIGUSR1:
      return kControlPause;
    case SIGUSR2:
      return kControlContinue;
    case SIGHUP:
      return kControlParamChange;
    default:
      // Only real-time signals reach this case. For example, SIGRTMIN+2 becomes control 130.
      return kFirstUserControl + static_cast<uint32_t>(signal - SIGRTMIN);
  }
}

}  // namespace

bool StartControlSignalThread(std::function<void(uint32_t control)> handler) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&signals, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&signals, s);
  // The block must come first so that sigwait receives these signals instead of their default
  // action running.
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return false;
  return StartDetachedThread([signals, handler = std::move(handler)] {
    for (;;) {
      int signal = 0;
      // A failed wait is simply retried.
      if (sigwait(&signals, &signal) != 0) continue;
      handler(ControlOfSignal(signal));
    }
  });
}

}  // namespace platform
