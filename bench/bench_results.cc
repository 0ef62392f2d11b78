/*
 * Turns one run's BenchResults into the markdown report. A preamble with the machine and settings
 * comes first. Then, in a fixed order, come the latency table, the light-node sweep with its
 * per-node cost, and the throughput, memory and database tables, each after a paragraph that
 * explains its columns. The notes come last. Every helper writes into the one ostringstream that
 * FormatResults passes along. Rows that lack a figure for every path are left out, and missing
 * failure entries or unread memory show as "?".
 */
#include "bench/bench_results.h"

#include <cstdio>
#include <iterator>
#include <sstream>
#include <thread>

#include "bench/proc_files.h"
#include "bench/workload.h"

namespace bench {
namespace {

// Fixes the row order of the latency tables. A row whose request is not listed here is never
// printed.
constexpr const char* kRequestOrder[] = {"search", "verify", "count", "compare", "delete", "enrol"};
constexpr double kMiB = 1024.0 * 1024.0;

std::string Fixed(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A ratio: two decimals below 10, one above.
std::string RatioText(double ratio) {
  // For example, 3.456 gives "3.46" and 12.34 gives "12.3".
  return Fixed(ratio, ratio < 10 ? 2 : 1);
}

std::string Mib(const ProcessMemory& memory, bool peak) {
  // A figure without ok shows as "?". Otherwise KiB become MiB with one decimal, so 204800 KiB
  // gives "200.0".
  if (!memory.ok) return "?";
  return Fixed(static_cast<double>(peak ? memory.peakKiB : memory.residentKiB) / 1024.0, 1);
}

std::string FailureText(const Failures& failures) {
  // Zero prints as "0". Otherwise the cell holds the count followed by the first failure's text in
  // parentheses.
  return failures.count == 0 ? "0" : std::to_string(failures.count) + " (" + failures.first + ")";
}

// "service / persistent / new connection" failures of a figure.
std::string PathFailures(const std::vector<Failures>& failures) {
  std::string text;
  for (size_t path = 0; path < kPathCount; ++path) {
    if (path > 0) text += " / ";
    // A figure with fewer failure entries than paths shows "?" for each missing one, which keeps
    // three fields in every cell.
    text += path < failures.size() ? FailureText(failures[path]) : "?";
  }
  return text;
}

// "median / p99" in milliseconds.
std::string Times(const Summary& summary) {
  return Fixed(summary.medianMs, 2) + " / " + Fixed(summary.p99Ms, 2);
}

// The ratios a / b of the medians and of the p99s.
std::string TimeRatios(const Summary& a, const Summary& b) {
  return RatioText(Ratio(a.medianMs, b.medianMs)) + " / " + RatioText(Ratio(a.p99Ms, b.p99Ms));
}

void LatencyTable(const std::vector<LatencyRow>& rows, std::ostringstream& out) {
  out << "| Request | Nodes | Service | Direct, persistent | Direct, new connection | "
         "Service / new connection | Service / persistent | Failed |\n"
         "|---|---:|---:|---:|---:|---:|---:|---|\n";
  // The request loop is outermost, so rows are grouped by request in kRequestOrder and keep their
  // vector order within each request.
  for (const char* request : kRequestOrder) {
    for (const LatencyRow& row : rows) {
      // A row without a summary for each of the three paths is skipped, because s is indexed by
      // PathIndex below.
      if (row.request != request || row.paths.summaries.size() != kPathCount) continue;
      const std::vector<Summary>& s = row.paths.summaries;
      out << "| " << row.request << " | " << row.nodes << " | " << Times(s[kViaService]) << " | "
          << Times(s[kPersistent]) << " | " << Times(s[kNewConnection]) << " | "
          << TimeRatios(s[kViaService], s[kNewConnection]) << " | "
          << TimeRatios(s[kViaService], s[kPersistent]) << " | " << PathFailures(row.paths.failures)
          << " |\n";
    }
  }
}

// The broker's cost per added node: the difference of the service's search medians at the most
// and the fewest nodes of the sweep, over the difference of the node counts.
void PerNodeCost(const std::vector<LatencyRow>& sweep, std::ostringstream& out) {
  const LatencyRow* fewest = nullptr;
  const LatencyRow* most = nullptr;
  for (const LatencyRow& row : sweep) {
    if (row.paths.summaries.size() != kPathCount) continue;
    // The strict comparisons keep the first row with the fewest and the first with the most nodes
    // when node counts repeat.
    if (fewest == nullptr || row.nodes < fewest->nodes) fewest = &row;
    if (most == nullptr || row.nodes > most->nodes) most = &row;
  }
  // Nothing is printed when there is no complete row, or when every complete row has the same node
  // count, which would divide by zero.
  if (fewest == nullptr || most == fewest) return;
  // Example: a median of 2.0 ms at 4 nodes and 1.4 ms at 1 node gives 0.6 / 3 = 0.200 ms.
  const double perNode = (most->paths.summaries[kViaService].medianMs -
                          fewest->paths.summaries[kViaService].medianMs) /
                         (most->nodes - fewest->nodes);
  out << "\nCost per added node: (search at " << most->nodes << " nodes - search at "
      << fewest->nodes << " node) / " << (most->nodes - fewest->nodes) << " = " << Fixed(perNode, 3)
      << " ms (medians).\n";
}

void RateTable(const BenchResults& results, std::ostringstream& out) {
  out << "| Clients | Nodes | Requests per path | Service req/s | Persistent req/s | "
         "New connection req/s | Service / new connection | Service / persistent | Failed |\n"
         "|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
  for (const RateRow& row : results.rates) {
    const std::vector<double>& r = row.rates.perSecond;
    // Rows lacking a rate for each path are left out.
    if (r.size() != kPathCount) continue;
    out << "| " << row.clients << " | " << row.nodes << " | " << row.requests << " | "
        << Fixed(r[kViaService], 1) << " | " << Fixed(r[kPersistent], 1) << " | "
        << Fixed(r[kNewConnection], 1) << " | "
        << Fixed(Ratio(r[kViaService], r[kNewConnection]), 3) << " | "
        << Fixed(Ratio(r[kViaService], r[kPersistent]), 3) << " | "
        << PathFailures(row.rates.failures) << " |\n";
  }
}

// The peak over idle (VmHWM after the stream less VmHWM before it) in request bodies.
std::string PeakOverIdle(const MemoryRow& row) {
  const MemoryStream& m = row.stream;
  // A bodyBytes of 0 gives "?" here, because it is the divisor below.
  if (!m.before.ok || !m.afterAll.ok || row.bodyBytes == 0) return "?";
  // Example: a VmHWM rise of 20480 KiB is 20971520 bytes. Over a 10485760-byte body that prints
  // "2.00", a peak of two bodies.
  double grown =
      (static_cast<double>(m.afterAll.peakKiB) - static_cast<double>(m.before.peakKiB)) * 1024.0;
  return Fixed(grown / static_cast<double>(row.bodyBytes), 2);
}

// VmRSS after the stream less the idle VmRSS and one request body, in MiB.
std::string KeptOverOneBody(const MemoryRow& row) {
  const MemoryStream& m = row.stream;
  if (!m.before.ok || !m.afterAll.ok) return "?";
  // Example: a VmRSS of 102400 KiB before and 117760 KiB after is 15.0 MiB kept. Less a 10 MiB
  // body, that leaves "5.0". The result can be negative.
  double kept =
      (static_cast<double>(m.afterAll.residentKiB) - static_cast<double>(m.before.residentKiB)) /
          1024.0 -
      static_cast<double>(row.bodyBytes) / kMiB;
  return Fixed(kept, 1);
}

void MemoryTable(const BenchResults& results, std::ostringstream& out) {
  out << "| Nodes | Requests | Body bytes | VmHWM before | VmHWM after 1 | VmHWM after half | "
         "VmHWM after all | VmRSS before | VmRSS after all | Peak over idle, bodies | "
         "VmRSS after all - (before + 1 body) | Failed |\n"
         "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
  for (const MemoryRow& row : results.memory) {
    const MemoryStream& m = row.stream;
    // Mib with true reads peakKiB (VmHWM), and with false it reads residentKiB (VmRSS).
    out << "| " << row.nodes << " | " << m.requests << " | " << row.bodyBytes << " | "
        << Mib(m.before, true) << " | " << Mib(m.afterFirst, true) << " | "
        << Mib(m.afterHalf, true) << " | " << Mib(m.afterAll, true) << " | " << Mib(m.before, false)
        << " | " << Mib(m.afterAll, false) << " | " << PeakOverIdle(row) << " | "
        << KeptOverOneBody(row) << " | " << FailureText(m.failures) << " |\n";
  }
}

void DatabaseTable(const BenchResults& results, std::ostringstream& out) {
  const DatabaseCost& d = results.database;
  // Each row binds a reference to a summary in d, so no summary is copied, and the array lives
  // only through this call.
  const struct {
    const char* what;
    const Summary& summary;
  } rows[] = {{"recorder::Recorder, one node fault from the hand-over until written on its session",
               d.recorderPerRecord},
              {"db::UpdateNodeFault (connect, statement, disconnect)", d.wholeCall},
              {"connect and disconnect only", d.connectionOnly},
              {"the statement only, on an open connection", d.statementOnly},
              {"the record lookup of a Delete on the store's kept session", d.recordLookup}};
  out << "| Call | Calls | Median ms | p99 ms | Failed |\n|---|---:|---:|---:|---|\n";
  // The failures of row i are d.failures[i], so this row order and the order of d.failures have to
  // agree. A missing entry shows "?".
  for (size_t i = 0; i < std::size(rows); ++i) {
    out << "| " << rows[i].what << " | " << rows[i].summary.count << " | "
        << Fixed(rows[i].summary.medianMs, 3) << " | " << Fixed(rows[i].summary.p99Ms, 3) << " | "
        << (i < d.failures.size() ? FailureText(d.failures[i]) : "?") << " |\n";
  }
}

void Preamble(const BenchOptions& options, std::ostringstream& out) {
  // The two spaces before the newline make a markdown line break between the machine and the
  // settings. hardware_concurrency may report 0 when the count is unknown.
  out << "Machine: " << std::thread::hardware_concurrency() << " CPUs, " << CpuModel() << ".  \n"
      << "Settings: --iterations " << options.iterations << " --gallery " << options.gallery
      << " --big-requests " << options.bigRequests << " --database-calls " << options.databaseCalls
      << ".\n\n";
}

}  // namespace

// The sweep is also printed by LatencyTable, so it too is grouped by kRequestOrder, and only its
// rows with listed requests appear.
std::string FormatResults(const BenchResults& results, const BenchOptions& options) {
  std::ostringstream out;
  Preamble(options, out);
  out << "Latency in milliseconds, median / p99, " << options.iterations
      << " samples per path and row (p99 is the nearest rank: with fewer than 100 samples, the "
         "largest). Service: one client connection per request. Direct, persistent: the same "
         "request to the first node on one open connection. Direct, new connection: the same "
         "request to the first node on a connection opened for it and closed after its answer. "
         "Ratios: of the medians / of the p99s. Failed: service / persistent / new "
         "connection.\n\n";
  LatencyTable(results.latency, out);
  out << "\nSearches over light nodes (fake nodes in the bench process that answer at once with "
         "one "
         "hit each), "
      << options.iterations
      << " samples per path and row; the direct paths go to the first of them.\n\n";
  LatencyTable(results.sweep, out);
  PerNodeCost(results.sweep, out);
  out << "\nThroughput of searches: each client sends its next request as soon as it has the "
         "answer to the last; the three paths in turn, in rounds whose first path rotates.\n\n";
  RateTable(results, out);
  out << "\nMemory of the service in MiB (VmHWM, VmRSS) under a stream of searches with a "
      << kBigImageSide << " x " << kBigImageSide
      << " 24-bit BMP, one after another. Before: idle, after the latency and throughput "
         "figures. Peak over idle: (VmHWM after all - VmHWM before) / body bytes.\n\n";
  MemoryTable(results, out);
  out << "\nOne record on the local database, " << results.databaseCalls
      << " calls each, rotated.\n\n";
  DatabaseTable(results, out);
  // The row check line appears only when the database figures left one.
  if (!results.database.rowCheck.empty()) {
    out << "\nDatabase rows: " << results.database.rowCheck << "\n";
  }
  // Each note gets its own paragraph at the end, and bench_main exits with 1 whenever there is any
  // note.
  for (const std::string& note : results.notes) out << "\nNote: " << note << "\n";
  return out.str();
}

}  // namespace bench
