// Formatting of decoded responses: for people, one line per scalar result and tables for search
// hits and nodes whose columns stay aligned on a terminal whatever the identifiers hold (wide and
// multi-byte characters counted by the columns they take); for scripts, one JSON object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/client/client_response.h"

namespace client {

// A text as it may be shown on a terminal: UTF-8 characters pass unchanged; control characters
// (C0, DEL, C1) and bytes that begin no whole UTF-8 character are written as \xNN per byte, so
// that a peer cannot move the cursor or change colours.
std::string Printable(const std::string& text);

// The terminal columns that a Printable text takes (a wide character two, a combining one none).
size_t DisplayWidth(const std::string& text);

// Columns rank, D_ID, O_ID, score; "no hits" when empty.
std::string FormatHitsTable(const std::vector<Hit>& hits);

// Columns host, port, records, online; "no nodes" when empty.
std::string FormatNodesTable(const std::vector<NodeStatusEntry>& nodes);

// The standard-output text of a successful (non-error) response.
std::string FormatSuccess(const DecodedResponse& response);

// One line: the response as a JSON object. Always "code" (the response code), "success" (false
// only for an error response) and "text" (an error response's text, else ""); then by code:
// verify "flag" (1 for a match) and "score"; compare "score"; searches "hits", an array of
// {"d_id", "o_id", "score"} best first; count "count"; status "nodes", an array of {"host",
// "port", "records", "online"}. Texts are UTF-8; bytes that are no UTF-8 become U+FFFD.
std::string FormatJson(const DecodedResponse& response);

}  // namespace client
