// The Rovuzavevu service process.
#include "platform/thread.h"
#include "service/service_host.h"

int main() {
  platform::ExitProcess(service::RunServiceProcess());
}
