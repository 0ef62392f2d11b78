// Process signals as controls.
//
// StartControlSignalThread blocks SIGTERM, SIGINT, SIGUSR1, SIGUSR2 and SIGHUP in the calling
// thread (call it before any other thread starts, so that every thread inherits the mask) and
// starts one thread that waits for them and calls handler with the control code of each:
// SIGTERM and SIGINT stop (1), SIGUSR1 pauses (2), SIGUSR2 continues (3), SIGHUP says that the
// parameters changed (6: reload the node table and the settings), and the real-time signals
// SIGRTMIN+n deliver the user-defined control 128+n (as an operator's "control the service with
// code 128" would). The handler runs on that thread, never inside a signal handler. Returns false
// on failure.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlPause = 2;
constexpr uint32_t kControlContinue = 3;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kControlParamChange = 6;
constexpr uint32_t kFirstUserControl = 128;

bool StartControlSignalThread(std::function<void(uint32_t control)> handler);

}  // namespace platform
