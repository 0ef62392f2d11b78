/*
 * Turns a decoded response into what the client prints: a short text or an aligned table for
 * people, or one JSON object for --json. FormatSuccess picks a text per response code and sends
 * hit and node lists through FormatTable. FormatTable sizes each column to the widest of its title
 * and cells, measured in terminal display width, and lays rows out with FormatRow and Pad. Service
 * text shown in tables passes through Printable, so control characters and broken UTF-8 appear as
 * \xNN escapes. FormatJson instead leaves invalid bytes to the JSON library's replacement.
 */
#include "tools/client/client_format.h"

#include <unistr.h>
#include <uniwidth.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace client {
namespace {

enum class Align { kLeft, kRight };

struct Column {
  std::string title;
  Align align;
};

using Row = std::vector<std::string>;

// Pads by display columns, not bytes, so wide characters line up: text of width 2 in a width-5
// column gets 3 spaces. Text wider than the column is never cut.
std::string Pad(const std::string& text, size_t width, Align align) {
  const size_t columns = DisplayWidth(text);
  std::string padding(width > columns ? width - columns : 0, ' ');
  return align == Align::kLeft ? text + padding : padding + text;
}

std::string FormatRow(const Row& row, const std::vector<Column>& columns,
                      const std::vector<size_t>& widths) {
  std::string line;
  // Columns are separated by two spaces; each row must hold one cell per column.
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) line += "  ";
    bool last = i + 1 == columns.size();
    // No trailing blanks behind a left-aligned last column.
    line += last && columns[i].align == Align::kLeft ? row[i]
                                                     : Pad(row[i], widths[i], columns[i].align);
  }
  return line + "\n";
}

std::string FormatTable(const std::vector<Column>& columns, const std::vector<Row>& rows) {
  // Widths start at the titles' widths and grow to the widest cell. For example, the rank column
  // stays 4 wide (its title "rank") until a rank reaches 10000.
  std::vector<size_t> widths;
  Row titles;
  for (const Column& column : columns) {
    widths.push_back(DisplayWidth(column.title));
    titles.push_back(column.title);
  }
  for (const Row& row : rows) {
    for (size_t i = 0; i < columns.size(); ++i) {
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
  }
  std::string text = FormatRow(titles, columns, widths);
  for (const Row& row : rows) text += FormatRow(row, columns, widths);
  return text;
}

}  // namespace

std::string Printable(const std::string& text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    ucs4_t character = 0;
    // u8_mbtoucr gives the byte length of the character starting at at, or no positive length when
    // the bytes there begin no valid character.
    int length = u8_mbtoucr(&character, bytes + at, text.size() - at);
    // A byte that begins no whole UTF-8 character, or a control character (C0, DEL, C1), is
    // written as its bytes in \xNN form.
    const bool control =
        length > 0 && (character < 0x20 || (character >= 0x7F && character < 0xA0));
    if (length <= 0 || control) {
      // A bad byte is escaped on its own and scanning resumes at the next byte. A control
      // character has all its bytes escaped: a line feed becomes \x0A and U+0085 becomes \xC2\x85.
      const int escaped = length > 0 ? length : 1;
      for (int i = 0; i < escaped; ++i) {
        // Five bytes hold the four characters of \xNN plus the terminating zero.
        char hex[5];
        snprintf(hex, sizeof hex, "\\x%02X", bytes[at + static_cast<size_t>(i)]);
        out += hex;
      }
      at += static_cast<size_t>(escaped);
      continue;
    }
    out.append(text, at, static_cast<size_t>(length));
    at += static_cast<size_t>(length);
  }
  return out;
}

size_t DisplayWidth(const std::string& text) {
  // u8_width counts the terminal columns of the UTF-8 text; a negative result is taken as 0.
  const int width = u8_width(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "UTF-8");
  return width > 0 ? static_cast<size_t>(width) : 0;
}

std::string FormatHitsTable(const std::vector<Hit>& hits) {
  // An empty list prints a line instead of a table holding only titles.
  if (hits.empty()) return "no hits\n";
  std::vector<Row> rows;
  for (size_t i = 0; i < hits.size(); ++i) {
    // Ranks count from 1 in the order the hits arrived.
    rows.push_back({std::to_string(i + 1), Printable(hits[i].dId), Printable(hits[i].oId),
                    std::to_string(hits[i].score)});
  }
  return FormatTable({{"rank", Align::kRight},
                      {"D_ID", Align::kLeft},
                      {"O_ID", Align::kLeft},
                      {"score", Align::kRight}},
                     rows);
}

std::string FormatNodesTable(const std::vector<NodeStatusEntry>& nodes) {
  if (nodes.empty()) return "no nodes\n";
  std::vector<Row> rows;
  for (const NodeStatusEntry& node : nodes) {
    rows.push_back({Printable(node.host), std::to_string(node.port),
                    std::to_string(node.recordCount), node.online ? "yes" : "no"});
  }
  return FormatTable({{"host", Align::kLeft},
                      {"port", Align::kRight},
                      {"records", Align::kRight},
                      {"online", Align::kLeft}},
                     rows);
}

std::string FormatSuccess(const DecodedResponse& response) {
  switch (response.code) {
    case frontend::kEnrollDone:
      return "enrolled\n";
    case frontend::kDeleteDone:
      return "deleted\n";
    case frontend::kVerifyResult:
      return std::string("match: ") + (response.match ? "yes" : "no") +
             "\nscore: " + std::to_string(response.score) + "\n";
    case frontend::kCompareResult:
      return "score: " + std::to_string(response.score) + "\n";
    case frontend::kSearchResults:
      return FormatHitsTable(response.hits);
    case frontend::kHowManyResult:
      return "records: " + std::to_string(response.count) + "\n";
    case frontend::kNodeStatusResult:
      return FormatNodesTable(response.nodes);
    // Codes with no success text, the error response among them, give an empty string.
    default:
      return "";
  }
}

std::string FormatJson(const DecodedResponse& response) {
  using json = nlohmann::ordered_json;  // the fields in the order they are documented
  // success is false only for the error response, and text is filled only then. A verify result,
  // for example, yields code, success true, an empty text, flag and score.
  json object = {{"code", response.code},
                 {"success", response.code != frontend::kErrorResponse},
                 {"text", response.code == frontend::kErrorResponse ? response.errorText : ""}};
  switch (response.code) {
    case frontend::kVerifyResult:
      // The match is written as the number 1 or 0, not as a JSON boolean.
      object["flag"] = response.match ? 1 : 0;
      object["score"] = response.score;
      break;
    case frontend::kCompareResult:
      object["score"] = response.score;
      break;
    case frontend::kSearchResults: {
      json hits = json::array();
      for (const Hit& hit : response.hits) {
        // Hit identifiers go in raw, not through Printable; invalid bytes are replaced when the
        // object is dumped.
        hits.push_back({{"d_id", hit.dId}, {"o_id", hit.oId}, {"score", hit.score}});
      }
      object["hits"] = std::move(hits);
      break;
    }
    case frontend::kHowManyResult:
      object["count"] = response.count;
      break;
    case frontend::kNodeStatusResult: {
      json nodes = json::array();
      for (const NodeStatusEntry& node : response.nodes) {
        nodes.push_back({{"host", node.host},
                         {"port", node.port},
                         {"records", node.recordCount},
                         {"online", node.online}});
      }
      object["nodes"] = std::move(nodes);
      break;
    }
    default:
      break;
  }
  // Bytes that are no UTF-8 become U+FFFD: the output is always valid JSON.
  return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace client
