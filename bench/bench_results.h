// Everything one run of the bench measured, and its markdown form.
#pragma once

#include <string>
#include <vector>

#include "bench/bench_options.h"
#include "bench/database_cost.h"
#include "bench/measurements.h"

namespace bench {

// The paths of every latency and throughput figure, in the order of their calls: through the
// service; straight to the first node on one persistent connection; straight to the first node
// on a new connection per request.
enum PathIndex : size_t { kViaService, kPersistent, kNewConnection, kPathCount };

struct LatencyRow {
  std::string request;
  int nodes = 0;
  RotatedSamples paths;  // by PathIndex
};

struct RateRow {
  int nodes = 0;
  int clients = 0;
  int requests = 0;  // per path
  Rates rates;       // by PathIndex
};

struct MemoryRow {
  int nodes = 0;
  size_t bodyBytes = 0;
  MemoryStream stream;
};

struct BenchResults {
  std::vector<LatencyRow> latency;
  std::vector<LatencyRow> sweep;  // searches over light nodes, by node count
  std::vector<RateRow> rates;
  std::vector<MemoryRow> memory;
  DatabaseCost database;
  int databaseCalls = 0;
  std::vector<std::string> notes;  // anything that went wrong, one line each
};

// The markdown tables, with the settings and the machine above them.
std::string FormatResults(const BenchResults& results, const BenchOptions& options);

}  // namespace bench
