// Formatting of decoded responses for people: one line per scalar result, aligned tables for
// search hits and nodes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/client/client_response.h"

namespace client {

// A text as it may be shown on a terminal: control bytes are written as \xNN so that a peer
// cannot move the cursor or change colours; other bytes pass unchanged.
std::string Printable(const std::string& text);

// Columns rank, D_ID, O_ID, score; "no hits" when empty.
std::string FormatHitsTable(const std::vector<Hit>& hits);

// Columns host, port, records, online; "no nodes" when empty.
std::string FormatNodesTable(const std::vector<NodeStatusEntry>& nodes);

// The standard-output text of a successful (non-error) response.
std::string FormatSuccess(const DecodedResponse& response);

}  // namespace client
