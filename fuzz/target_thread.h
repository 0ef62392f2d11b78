// Threads that a fuzz target starts itself, kept out of the way of the fuzzer's signals.
//
// libFuzzer checks its unit time-out on SIGALRM and ends the run on SIGINT, SIGTERM, SIGUSR1 and
// SIGUSR2. The kernel hands such a signal to any one thread that does not block it: a time-out
// check run on another thread than the fuzzing one is skipped, and the signal interrupts whatever
// call that thread waits in. StartTargetThread starts a thread (a peer the target talks to, say)
// with those signals blocked, so that they reach the fuzzing thread only; every thread a target
// starts goes through it. The signals of a crash stay open: they go to the thread that crashed.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace fuzz {

// Starts body on a new thread that blocks the fuzzer's signals. The caller's own signal mask is
// the same afterwards, also when the thread cannot be started (std::system_error).
template <typename Body>
std::thread StartTargetThread(Body&& body) {
  sigset_t fuzzerSignals;
  sigemptyset(&fuzzerSignals);
  for (int s : {SIGALRM, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&fuzzerSignals, s);
  // A new thread starts with the mask of the thread that creates it: block them for the start.
  struct MaskForStart {
    explicit MaskForStart(const sigset_t& block) { pthread_sigmask(SIG_BLOCK, &block, &caller); }
    ~MaskForStart() { pthread_sigmask(SIG_SETMASK, &caller, nullptr); }
    sigset_t caller;
  } mask(fuzzerSignals);
  return std::thread(std::forward<Body>(body));
}

}  // namespace fuzz
