// Serving the one request of a client connection: read the framed request whole, refuse it early
// where the framing, the fields or the images are wrong, take the processor mutex, run it through
// the fan-out by its kind's row (or ask the DistributionManager for NodeStatus) and write exactly
// one response.
#pragma once

#include "frontend/client_connection.h"

namespace frontend {

// Always returns false once the request has been dealt with or given up, so that the connection
// thread ends the connection after it: one request per connection.
bool ProcessNextMessage(ClientConnection* connection);

}  // namespace frontend
