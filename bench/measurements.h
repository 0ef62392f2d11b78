// How the figures are taken. Every comparison is measured side by side in one loop, the two
// paths alternating (and swapping which goes first), so that a slow spell of a shared machine
// falls on both alike and their ratio holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/proc_files.h"
#include "bench/statistics.h"

namespace bench {

// One timed call: the sample index in, "" or what was wrong out.
using TimedCall = std::function<std::string(int)>;

// Failed calls: how many, and the first one's text.
struct Failures {
  int count = 0;
  std::string first;
  void Add(const std::string& error);
  void Merge(const Failures& other);
};

struct PairedLatency {
  Summary service;
  Summary direct;
  Failures serviceFailures;
  Failures directFailures;
};

// Two untimed calls of each, then `samples` calls of each path, interleaved. Failed calls are
// counted and left out of the figures.
PairedLatency MeasureLatency(int samples, const TimedCall& service, const TimedCall& direct);

struct PairedRate {
  double servicePerSecond = 0;
  double directPerSecond = 0;
  Failures serviceFailures;
  Failures directFailures;
};

// A client's call: the client index and the request index in, "" or what was wrong out.
using ClientCall = std::function<std::string(int client, int index)>;

// Rounds in which `clients` threads each send `perClient` requests on one path and then on the
// other (the first path alternating); requests per second over the whole time spent on a path.
PairedRate MeasureRate(int clients, int perClient, int rounds, const ClientCall& service,
                       const ClientCall& direct);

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

struct RotatedSamples {
  std::vector<Summary> summaries;  // one per call, in the calls' order
  std::vector<Failures> failures;
};

// One untimed call of each, then `samples` rounds calling them in turn, the first one of a
// round rotating. A failed call is counted and left out.
RotatedSamples MeasureRotated(int samples, const std::vector<TimedCall>& calls);

}  // namespace bench
