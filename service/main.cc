// The Rovuzavevu service process.
#include "platform/memory.h"
#include "platform/thread.h"
#include "service/service_host.h"

namespace {

// Request bodies reach 100 MiB; each goes back to the system when its request is done.
constexpr size_t kLargeBlockBytes = 1024 * 1024;

}  // namespace

int main() {
  platform::ReturnLargeBlocksToTheSystem(kLargeBlockBytes);
  platform::ExitProcess(service::RunServiceProcess());
}
