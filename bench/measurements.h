// How the figures are taken. Every comparison is measured side by side in one loop, the paths
// taking turns (and rotating which goes first), so that a slow spell of a shared machine falls on
// all of them alike and their ratios hold.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/proc_files.h"
#include "bench/statistics.h"

namespace bench {

// One timed call: the sample index in (negative for an untimed warm-up call), "" or what was
// wrong out.
using TimedCall = std::function<std::string(int)>;

// Failed calls: how many, and the first one's text.
struct Failures {
  int count = 0;
  std::string first;
  void Add(const std::string& error);
  void Merge(const Failures& other);
};

struct RotatedSamples {
  std::vector<Summary> summaries;  // one per call, in the calls' order
  std::vector<Failures> failures;
};

// `warmUpCalls` untimed calls of each, then `samples` rounds calling them in turn, the first one
// of a round rotating. A failed call is counted and left out of the figures.
RotatedSamples MeasureRotated(int samples, int warmUpCalls, const std::vector<TimedCall>& calls);

// A client's call: the client index and the request index in, "" or what was wrong out.
using ClientCall = std::function<std::string(int client, int index)>;

struct Rates {
  std::vector<double> perSecond;  // one per call, in the calls' order
  std::vector<Failures> failures;
};

// Rounds in which `clients` threads each send `perClient` requests on one path, then on the next
// (the first path rotating from round to round); requests per second over the whole time spent
// on a path.
Rates MeasureRates(int clients, int perClient, int rounds, const std::vector<ClientCall>& calls);

struct MemoryStream {
  ProcessMemory before;      // after the latency and throughput figures, before the stream
  ProcessMemory afterFirst;  // after one 10 MiB request
  ProcessMemory afterHalf;
  ProcessMemory afterAll;
  int requests = 0;
  Failures failures;
};

// Sends `requests` calls one after another and reads the process's memory along the way.
MemoryStream MeasureMemory(int pid, int requests, const TimedCall& call);

}  // namespace bench
