// The service host: the process entry's dispatcher, the service main routine with its status
// reports, the control handler, the start routine and the stop sequence.
#pragma once

#include <cstdint>

namespace service {

constexpr const char* kServiceName = "Z7_Rovuzavevu";
constexpr const char* kControlHandlerName = "Z7 Rovuzavevu";

// Runs the service dispatcher; returns the process's exit code: 0 after a requested stop, 1 when
// the dispatcher could not run the service (outside a service manager) or the service ended
// because of a fault (a failed start, or a start-up that could not go on).
int RunServiceProcess();

void ServiceMain(int argc, char** argv);
void ServiceControlHandler(uint32_t code);
// Creates the distribution manager and starts the health-check thread, the listener supervisor
// and the listener thread. 0 on success, -1 on failure; specificError is not written.
int StartRovuzavevu(int argc, char** argv, uint32_t* specificError);

}  // namespace service
