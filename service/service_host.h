// The service host: the process entry's dispatcher, the service main routine with its status
// reports, the control handler, the start routine and the stop sequence.
#pragma once

#include <cstdint>

namespace service {

constexpr const char* kServiceName = "Z7_Rovuzavevu";
constexpr const char* kControlHandlerName = "Z7 Rovuzavevu";

// Runs the service dispatcher; returns the process's exit code, 0 in every case.
int RunServiceProcess();

void ServiceMain(int argc, char** argv);
void ServiceControlHandler(uint32_t code);
// Creates the distribution manager and starts the health-check thread, the listener supervisor
// and the listener thread. 0 on success, -1 on failure; specificError is not written.
int StartRovuzavevu(int argc, char** argv, uint32_t* specificError);

}  // namespace service
