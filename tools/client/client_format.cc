#include "tools/client/client_format.h"

#include <algorithm>
#include <cstdio>

namespace client {
namespace {

enum class Align { kLeft, kRight };

struct Column {
  std::string title;
  Align align;
};

using Row = std::vector<std::string>;

std::string Pad(const std::string& text, size_t width, Align align) {
  std::string padding(width > text.size() ? width - text.size() : 0, ' ');
  return align == Align::kLeft ? text + padding : padding + text;
}

std::string FormatRow(const Row& row, const std::vector<Column>& columns,
                      const std::vector<size_t>& widths) {
  std::string line;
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
  std::vector<size_t> widths;
  Row titles;
  for (const Column& column : columns) {
    widths.push_back(column.title.size());
    titles.push_back(column.title);
  }
  for (const Row& row : rows) {
    for (size_t i = 0; i < columns.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text = FormatRow(titles, columns, widths);
  for (const Row& row : rows) text += FormatRow(row, columns, widths);
  return text;
}

}  // namespace

std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string FormatHitsTable(const std::vector<Hit>& hits) {
  if (hits.empty()) return "no hits\n";
  std::vector<Row> rows;
  for (size_t i = 0; i < hits.size(); ++i) {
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
    default:
      return "";
  }
}

}  // namespace client
