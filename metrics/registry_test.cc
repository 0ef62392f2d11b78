/*
 * Tests the exposition text byte for byte: escaping of help texts and label values, omission of
 * families without children, sorted cumulative histogram buckets with their count and sum,
 * counting from several threads while Expose runs, and collectors that write only until removed.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace metrics {
namespace {

TEST(RegistryTest, WritesFamiliesInTheTextFormatWithEscapedLabels) {
  Registry registry;
  // The line feed in the help text must come out as the two characters \n on the HELP line.
  Family<Counter>& requests = registry.AddCounter("x_requests_total", "Requests.\nAll.", {"kind"});
  // Never given a child, so the expected text has no line for it.
  registry.AddGauge("x_unused", "Never given a child: not written.");
  Family<Gauge>& open = registry.AddGauge("x_open", "Open.");
  requests.Labelled({"search"}).Add(3);
  requests.Labelled({"a\"b\\c\nd"}).Add();
  // The same label value finds the same child, so search is written once with 3 + 1 = 4, ahead of
  // the child made later.
  requests.Labelled({"search"}).Add();
  open.Only().Set(-2);
  EXPECT_EQ(registry.Expose(),
            "# HELP x_requests_total Requests.\\nAll.\n"
            "# TYPE x_requests_total counter\n"
            "x_requests_total{kind=\"search\"} 4\n"
            "x_requests_total{kind=\"a\\\"b\\\\c\\nd\"} 1\n"
            "# HELP x_open Open.\n"
            "# TYPE x_open gauge\n"
            "x_open -2\n");
}

TEST(RegistryTest, HistogramBucketsAreCumulativeAndAgreeWithTheCount) {
  Registry registry;
  // Bounds are given out of order; the constructor sorts them, so le="0.1" is the first bucket.
  Histogram& h =
      registry.AddHistogram("x_seconds", "Durations.", {"kind"}, {0.5, 0.1, 1}).Labelled({"count"});
  // 0.05 and 0.1 fall at or below 0.1, 0.3 below 0.5, 0.7 below 1, and 2.0 and 5.0 only in +Inf:
  // cumulative 2, 3, 4, 6 and sum 8.15.
  for (double v : {0.05, 0.1, 0.3, 0.7, 2.0, 5.0}) h.Observe(v);
  const std::string text = registry.Expose();
  EXPECT_EQ(text.substr(0, text.find("x_seconds_sum")),
            "# HELP x_seconds Durations.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_bucket{kind=\"count\",le=\"0.1\"} 2\n"
            "x_seconds_bucket{kind=\"count\",le=\"0.5\"} 3\n"
            "x_seconds_bucket{kind=\"count\",le=\"1\"} 4\n"
            "x_seconds_bucket{kind=\"count\",le=\"+Inf\"} 6\n");
  EXPECT_NE(text.find("x_seconds_count{kind=\"count\"} 6\n"), std::string::npos) << text;
  Histogram::Snapshot s = h.Read();
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{2, 3, 4, 6}));
  EXPECT_EQ(s.count, 6u);
  EXPECT_NEAR(s.sum, 8.15, 1e-9);
}

TEST(RegistryTest, CountsFromManyThreadsAreAllKept) {
  Registry registry;
  Family<Counter>& family = registry.AddCounter("x_total", "Counted.", {"node"});
  Histogram& h = registry.AddHistogram("x_seconds", "Durations.", {}, DurationBounds()).Only();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads add 10000 each, two per label value, while every thousandth step runs Expose
    // against the same family and registry locks.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        family.Labelled({t % 2 == 0 ? "a" : "b"}).Add();
        h.Observe(0.001);
        if (i % 1000 == 0) registry.Expose();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // No increment may be lost: 4 times 10000.
  EXPECT_EQ(family.Labelled({"a"}).Value() + family.Labelled({"b"}).Value(), 40000u);
  EXPECT_EQ(h.Read().count, 40000u);
}

TEST(RegistryTest, CollectorsWriteAtEachExposeUntilRemoved) {
  Registry registry;
  int calls = 0;
  int id = registry.AddCollector([&](TextWriter& writer) {
    ++calls;
    writer.Family("x_up", "Up.", "gauge");
    writer.Sample("x_up", {{"node", "h:1"}}, 1);
  });
  // Only the collector writes, since the registry has no families.
  EXPECT_EQ(registry.Expose(), "# HELP x_up Up.\n# TYPE x_up gauge\nx_up{node=\"h:1\"} 1\n");
  registry.RemoveCollector(id);
  // After removal the collector is not called and an empty registry gives an empty text, so calls
  // stays at 1.
  EXPECT_EQ(registry.Expose(), "");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace metrics
