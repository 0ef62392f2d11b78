// rovuzavevu-bench: benchmarks of the whole service with reference Node Services on loopback.
// Run by hand (scripts/bench.sh); it needs the local database (scripts/db.sh start).
#include <cstdio>

#include "bench/bench_options.h"
#include "bench/bench_results.h"
#include "bench/bench_run.h"

int main(int argc, char** argv) {
  bench::BenchOptions options = bench::ParseOptions(argc, argv);
  if (options.help || !options.error.empty()) {
    if (!options.error.empty()) fprintf(stderr, "rovuzavevu-bench: %s\n", options.error.c_str());
    fputs(bench::UsageText().c_str(), options.help ? stdout : stderr);
    return options.help ? 0 : 2;
  }
  bench::BenchResults results;
  std::string error = bench::RunBench(options, &results);
  fputs(bench::FormatResults(results, options).c_str(), stdout);
  if (!error.empty()) {
    fprintf(stderr, "rovuzavevu-bench: %s\n", error.c_str());
    return 1;
  }
  return results.notes.empty() ? 0 : 1;
}
