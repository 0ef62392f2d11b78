// One run of the bench: four reference Node Services with galleries of their own, the service
// started three times (its node table listing the first 1, 2 and 4 of them), and every latency
// and throughput figure taken through it and straight against the first node, on a persistent
// connection and on a new connection per request.
#pragma once

#include <string>

#include "bench/bench_options.h"
#include "bench/bench_results.h"

namespace bench {

// Fills *results; returns "" or why the run could not be carried out (the local database is
// not running, a program did not start, ...).
std::string RunBench(const BenchOptions& options, BenchResults* results);

}  // namespace bench
