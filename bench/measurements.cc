/*
 * Takes three kinds of figures. MeasureRotated measures the latency of calls one at a time,
 * MeasureRates measures throughput from parallel client threads, and MeasureMemory reads a
 * process's memory during a stream of requests. The first two call each path in turn, starting
 * from a different path each round. Failures only count failed calls and keep the first error
 * text, and the timing figures are built only from calls that succeeded.
 */
#include "bench/measurements.h"

#include <chrono>
#include <thread>

namespace bench {
namespace {

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Times one call; the sample goes to samples only when the call succeeded.
void TimeCall(const TimedCall& call, int index, std::vector<double>* samples, Failures* failures) {
  // Every call is timed, but a failed call's time is dropped, so Summarize may receive fewer
  // samples than calls, or none at all.
  auto start = std::chrono::steady_clock::now();
  std::string error = call(index);
  double ms = MillisecondsSince(start);
  if (error.empty()) {
    samples->push_back(ms);
  } else {
    failures->Add(error);
  }
}

// Runs `clients` threads of perClient calls each; the wall time in milliseconds.
double RunClients(int clients, int perClient, int round, const ClientCall& call,
                  Failures* failures) {
  // Each thread writes to its own Failures, and these are merged only after join, so no lock is
  // needed.
  std::vector<Failures> perThread(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  // The start time is taken before the threads are created, so thread start-up counts toward the
  // wall time.
  auto start = std::chrono::steady_clock::now();
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([&, client] {
      for (int i = 0; i < perClient; ++i) {
        // Request indexes differ from round to round and repeat across clients. For example, with
        // perClient 4, round 2 uses indexes 8 to 11 for every client.
        std::string error = call(client, round * perClient + i);
        if (!error.empty()) perThread[static_cast<size_t>(client)].Add(error);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  double ms = MillisecondsSince(start);
  for (const Failures& each : perThread) failures->Merge(each);
  return ms;
}

}  // namespace

void Failures::Add(const std::string& error) {
  // The post-increment records the text only for the first failure.
  if (count++ == 0) first = error;
}

void Failures::Merge(const Failures& other) {
  // This object's first text is kept unless it has had no failures yet.
  if (count == 0) first = other.first;
  count += other.count;
}

RotatedSamples MeasureRotated(int samples, int warmUpCalls, const std::vector<TimedCall>& calls) {
  size_t n = calls.size();
  std::vector<std::vector<double>> times(n);
  RotatedSamples result;
  result.failures.resize(n);
  for (int i = 0; i < warmUpCalls; ++i) {
    // Warm-up calls get indexes -1, -2 and so on; they are not timed, and their errors are
    // ignored.
    for (const TimedCall& call : calls) call(-1 - i);
  }
  for (int round = 0; round < samples; ++round) {
    for (size_t step = 0; step < n; ++step) {
      // With three calls, round 0 runs them in the order 0, 1, 2, round 1 in the order 1, 2, 0,
      // and round 2 in the order 2, 0, 1.
      size_t which = (static_cast<size_t>(round) + step) % n;
      TimeCall(calls[which], round, &times[which], &result.failures[which]);
    }
  }
  for (std::vector<double>& each : times) result.summaries.push_back(Summarize(each));
  return result;
}

Rates MeasureRates(int clients, int perClient, int rounds, const std::vector<ClientCall>& calls) {
  size_t n = calls.size();
  std::vector<double> spentMs(n, 0.0);
  Rates rates;
  rates.failures.resize(n);
  for (int round = 0; round < rounds; ++round) {
    for (size_t step = 0; step < n; ++step) {
      size_t which = (static_cast<size_t>(round) + step) % n;
      spentMs[which] += RunClients(clients, perClient, round, calls[which], &rates.failures[which]);
    }
  }
  // Failed requests are included in this count. For example, 8 clients × 4 requests × 3 rounds =
  // 96 requests, and over 480 ms that is 200 per second; a path that took 0 ms gets 0.
  double requests = static_cast<double>(clients) * perClient * rounds;
  for (double ms : spentMs) rates.perSecond.push_back(ms > 0 ? requests * 1000.0 / ms : 0);
  return rates;
}

MemoryStream MeasureMemory(int pid, int requests, const TimedCall& call) {
  MemoryStream stream;
  stream.requests = requests;
  stream.before = ReadProcessMemory(pid);
  for (int i = 0; i < requests; ++i) {
    std::string error = call(i);
    if (!error.empty()) stream.failures.Add(error);
    if (i == 0) stream.afterFirst = ReadProcessMemory(pid);
    // With 10 requests this reads after the fifth. With 2 requests it reads after the first,
    // together with afterFirst. With 1 request the index is -1 and the reading is never taken.
    if (i == requests / 2 - 1) stream.afterHalf = ReadProcessMemory(pid);
  }
  stream.afterAll = ReadProcessMemory(pid);
  return stream;
}

}  // namespace bench
