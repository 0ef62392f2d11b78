#include "bench/bench_results.h"

#include <cstdio>
#include <iterator>
#include <sstream>
#include <thread>

#include "bench/proc_files.h"
#include "bench/workload.h"

namespace bench {
namespace {

constexpr const char* kRequestOrder[] = {"search", "verify", "count", "enrol"};

std::string Fixed(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Mib(const ProcessMemory& memory, bool peak) {
  if (!memory.ok) return "?";
  return Fixed(static_cast<double>(peak ? memory.peakKiB : memory.residentKiB) / 1024.0, 1);
}

std::string FailureText(const Failures& failures) {
  return failures.count == 0 ? "0" : std::to_string(failures.count) + " (" + failures.first + ")";
}

void LatencyTable(const BenchResults& results, std::ostringstream& out) {
  out << "| Request | Nodes | Service median | Service p99 | Direct median | Direct p99 | "
         "Ratio median | Ratio p99 | Failed service / direct |\n"
         "|---|---:|---:|---:|---:|---:|---:|---:|---|\n";
  for (const char* request : kRequestOrder) {
    for (const LatencyRow& row : results.latency) {
      if (row.request != request) continue;
      const PairedLatency& l = row.latency;
      out << "| " << row.request << " | " << row.nodes << " | " << Fixed(l.service.medianMs, 2)
          << " | " << Fixed(l.service.p99Ms, 2) << " | " << Fixed(l.direct.medianMs, 2) << " | "
          << Fixed(l.direct.p99Ms, 2) << " | "
          << Fixed(Ratio(l.service.medianMs, l.direct.medianMs), 1) << " | "
          << Fixed(Ratio(l.service.p99Ms, l.direct.p99Ms), 1) << " | "
          << FailureText(l.serviceFailures) << " / " << FailureText(l.directFailures) << " |\n";
    }
  }
}

void RateTable(const BenchResults& results, std::ostringstream& out) {
  out << "| Clients | Nodes | Requests per path | Service req/s | Direct req/s | "
         "Service / direct | Failed service / direct |\n"
         "|---:|---:|---:|---:|---:|---:|---|\n";
  for (const RateRow& row : results.rates) {
    const PairedRate& r = row.rate;
    out << "| " << row.clients << " | " << row.nodes << " | " << row.requests << " | "
        << Fixed(r.servicePerSecond, 1) << " | " << Fixed(r.directPerSecond, 1) << " | "
        << Fixed(Ratio(r.servicePerSecond, r.directPerSecond), 3) << " | "
        << FailureText(r.serviceFailures) << " / " << FailureText(r.directFailures) << " |\n";
  }
}

void MemoryTable(const BenchResults& results, std::ostringstream& out) {
  out << "| Nodes | Requests | Body bytes | VmHWM before | VmHWM after 1 | VmHWM after half | "
         "VmHWM after all | VmRSS after all | Failed |\n"
         "|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
  for (const MemoryRow& row : results.memory) {
    const MemoryStream& m = row.stream;
    out << "| " << row.nodes << " | " << m.requests << " | " << row.bodyBytes << " | "
        << Mib(m.before, true) << " | " << Mib(m.afterFirst, true) << " | "
        << Mib(m.afterHalf, true) << " | " << Mib(m.afterAll, true) << " | "
        << Mib(m.afterAll, false) << " | " << FailureText(m.failures) << " |\n";
  }
}

void DatabaseTable(const BenchResults& results, std::ostringstream& out) {
  const DatabaseCost& d = results.database;
  const struct {
    const char* what;
    const Summary& summary;
  } rows[] = {{"db::UpdateNodeFault (connect, statement, disconnect)", d.wholeCall},
              {"connect and disconnect only", d.connectionOnly},
              {"the statement only, on an open connection", d.statementOnly}};
  out << "| Call | Calls | Median ms | p99 ms | Failed |\n|---|---:|---:|---:|---|\n";
  for (size_t i = 0; i < std::size(rows); ++i) {
    out << "| " << rows[i].what << " | " << rows[i].summary.count << " | "
        << Fixed(rows[i].summary.medianMs, 3) << " | " << Fixed(rows[i].summary.p99Ms, 3) << " | "
        << (i < d.failures.size() ? FailureText(d.failures[i]) : "?") << " |\n";
  }
}

void Preamble(const BenchOptions& options, std::ostringstream& out) {
  out << "Machine: " << std::thread::hardware_concurrency() << " CPUs, " << CpuModel() << ".  \n"
      << "Settings: --iterations " << options.iterations << " --gallery " << options.gallery
      << " --big-requests " << options.bigRequests << " --database-calls " << options.databaseCalls
      << ".\n\n";
}

}  // namespace

std::string FormatResults(const BenchResults& results, const BenchOptions& options) {
  std::ostringstream out;
  Preamble(options, out);
  out << "Latency in milliseconds, " << options.iterations
      << " samples per path and row (p99 is the nearest rank: with fewer than 100 samples, the "
         "largest). Service: one client connection per request. Direct: the same request to the "
         "first node on one open connection. Ratio: service / direct.\n\n";
  LatencyTable(results, out);
  out << "\nThroughput of searches: each client sends its next request as soon as it has the "
         "answer to the last; the two paths in alternating rounds.\n\n";
  RateTable(results, out);
  out << "\nPeak memory of the service in MiB (VmHWM; VmRSS at the end) under a stream of "
         "searches with a "
      << kBigImageSide << " x " << kBigImageSide << " 24-bit BMP, one after another.\n\n";
  MemoryTable(results, out);
  out << "\nOne recording statement on the local database, " << results.databaseCalls
      << " calls each, rotated.\n\n";
  DatabaseTable(results, out);
  if (!results.database.rowCheck.empty()) {
    out << "\nDatabase rows: " << results.database.rowCheck << "\n";
  }
  for (const std::string& note : results.notes) out << "\nNote: " << note << "\n";
  return out.str();
}

}  // namespace bench
