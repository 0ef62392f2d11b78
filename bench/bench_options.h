// The bench program's command line: how many samples and requests each figure takes.
#pragma once

#include <string>

namespace bench {

struct BenchOptions {
  int iterations = 20;    // samples per latency figure on each path; scales the other figures
  int gallery = 100;      // templates enrolled on each node before measuring
  int bigRequests = 8;    // 10 MiB requests in each memory stream
  int databaseCalls = 0;  // calls per database figure; 0: ten per iteration
  bool help = false;
  std::string error;  // why the command line was refused
};

BenchOptions ParseOptions(int argc, char** argv);
std::string UsageText();

}  // namespace bench
