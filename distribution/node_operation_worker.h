// The body of a node operation's worker thread.
#pragma once

#include "distribution/node_operation_records.h"

// Runs the operation that the request names through its NodeProtocol, writes the outcome into
// the request's result slot and, as its very last step, sets the request's done flag. A code that
// names no node operation ends the worker at once without touching the result or any flag.
void RunNodeOperation(NodeOperationRequest* request);

// The size of the text buffer a search answer's hit text is read into.
constexpr int32_t kHitTextCapacity = 92160;
// The size of the text buffer of a HowMany answer.
constexpr int32_t kCountTextCapacity = 512;
