/*
 * Parses the bench command line as name and value pairs. Each name is checked against a table that
 * maps it to a BenchOptions field and a range. The first refused pair stops the parse with
 * options.error set, and --help in a name position ends the parse at once.
 */
#include "bench/bench_options.h"

#include <charconv>
#include <cstring>

namespace bench {
namespace {

// field is a pointer to member, so one loop can fill any of the int counts in the options.
struct CountOption {
  const char* name;
  int BenchOptions::*field;
  int minimum;
  int maximum;
};

constexpr CountOption kCountOptions[] = {
    {"--iterations", &BenchOptions::iterations, 4, 100000},
    {"--gallery", &BenchOptions::gallery, 1, 100000},
    {"--big-requests", &BenchOptions::bigRequests, 2, 10000},
    {"--database-calls", &BenchOptions::databaseCalls, 1, 1000000},
};

// Reads a whole decimal number within [minimum, maximum]; false otherwise.
bool ReadCount(const char* text, int minimum, int maximum, int* value) {
  // from_chars takes no leading '+' or space, and stop must reach the end, so "12x" and "" fail. A
  // number beyond the range of int gives result_out_of_range and fails too.
  const char* end = text + strlen(text);
  auto [stop, failure] = std::from_chars(text, end, *value);
  return failure == std::errc() && stop == end && *value >= minimum && *value <= maximum;
}

// Applies one "--name value" pair; false with options->error set when it is refused.
bool ApplyCountOption(const char* name, const char* value, BenchOptions* options) {
  for (const CountOption& option : kCountOptions) {
    if (strcmp(name, option.name) != 0) continue;
    // A name given as the last argument has no value and is refused the same way as a bad number.
    if (value == nullptr ||
        !ReadCount(value, option.minimum, option.maximum, &(options->*option.field))) {
      options->error = std::string(name) + " needs a number from " +
                       std::to_string(option.minimum) + " to " + std::to_string(option.maximum);
      return false;
    }
    return true;
  }
  options->error = std::string("unknown option ") + name;
  return false;
}

}  // namespace

BenchOptions ParseOptions(int argc, char** argv) {
  BenchOptions options;
  // Steps by two because every option takes a value, so --help is seen only where a name is
  // expected, as in "--gallery 5 --help".
  for (int i = 1; i < argc; i += 2) {
    if (strcmp(argv[i], "--help") == 0) {
      options.help = true;
      return options;
    }
    if (!ApplyCountOption(argv[i], i + 1 < argc ? argv[i + 1] : nullptr, &options)) break;
  }
  // A valid --database-calls is never 0 (its minimum is 1), so 0 means unset. With --iterations 30
  // it becomes 300.
  if (options.databaseCalls == 0) options.databaseCalls = 10 * options.iterations;
  return options;
}

std::string UsageText() {
  return "usage: rovuzavevu-bench [--iterations N] [--gallery N] [--big-requests N]\n"
         "                        [--database-calls N]\n"
         "\n"
         "Starts four reference Node Services and the service (with 1, 2 and 4 nodes) on\n"
         "loopback with a database of its own on the local cluster (scripts/db.sh start), and\n"
         "prints markdown tables of latency, throughput, peak memory and database cost.\n"
         "\n"
         "  --iterations N      samples per latency figure and path (default 20); each\n"
         "                      throughput figure sends about 2 N requests per path, at\n"
         "                      least 4 per client in each of its 3 rounds\n"
         "  --gallery N         templates enrolled on each node first (default 100)\n"
         "  --big-requests N    10 MiB requests per memory stream (default 8)\n"
         "  --database-calls N  calls per database figure (default 10 N)\n";
}

}  // namespace bench
