/*
 * Tests EventRepeats with a Replay helper that feeds timed events in the caller order the header
 * requires and collects the texts a log would show. Table cases cover windows, repeats and
 * interleaved texts. Separate tests cover NextDue, TakeAll and the cap on tracked texts.
 */
#include "base/event_repeats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// One minute in milliseconds, the window every test uses.
constexpr int64_t kWindow = 60000;

RepeatedEvent Event(const std::string& text, uint16_t type = 1, uint32_t id = 4) {
  return RepeatedEvent{type, id, text};
}

// What a log shows: the lines written as the events come at their times, the repeat lines
// taken before each event and at the end time.
std::vector<std::string> Replay(EventRepeats& repeats,
                                const std::vector<std::pair<int64_t, RepeatedEvent>>& events,
                                int64_t endMs) {
  std::vector<std::string> log;
  auto takeDue = [&](int64_t now) {
    for (const RepeatedEvent& line : repeats.TakeDue(now)) log.push_back(line.text);
  };
  for (const auto& [at, event] : events) {
    // Due lines are taken before each Admit, as the header requires, so that repeat lines come
    // before later events.
    takeDue(at);
    if (repeats.Admit(event, at)) log.push_back(event.text);
  }
  // The last call collects only the windows that have ended by endMs; later ones stay pending.
  takeDue(endMs);
  return log;
}

// Flood trace: A at 0 opens a window ending at 60000, and the event at 30000 counts. At 61000,
// TakeDue writes "repeated 1" and opens 61000–121000, then that event and the one at 62000 count.
// At 125000, "repeated 2" is written and a window to 185000 opens with that event counted, which
// gives "repeated 1" at 200000.
TEST(EventRepeatsTest, RepeatsWithinTheWindowBecomeOneLineAtItsEnd) {
  const struct {
    const char* name;
    std::vector<std::pair<int64_t, RepeatedEvent>> events;
    int64_t endMs;
    std::vector<std::string> log;
  } cases[] = {
      {"once", {{0, Event("A")}}, 200000, {"A"}},
      {"three in a window",
       {{0, Event("A")}, {10, Event("A")}, {59999, Event("A")}},
       60000,
       {"A", "A (repeated 2 times)"}},
      {"the window has not ended yet", {{0, Event("A")}, {10, Event("A")}}, 59999, {"A"}},
      {"a repeat after a quiet window is written again",
       {{0, Event("A")}, {60000, Event("A")}},
       60001,
       {"A", "A"}},
      {"other texts pass between",
       {{0, Event("A")}, {1, Event("B")}, {2, Event("A")}, {3, Event("B")}, {4, Event("C")}},
       70000,
       {"A", "B", "C", "A (repeated 1 times)", "B (repeated 1 times)"}},
      {"type and ID belong to the text",
       {{0, Event("A", 1, 4)}, {1, Event("A", 4, 1)}, {2, Event("A", 1, 4)}},
       60000,
       {"A", "A", "A (repeated 1 times)"}},
      {"a flood gives one line a window",
       {{0, Event("A")},
        {30000, Event("A")},
        {61000, Event("A")},  // the first window's line comes first; this one counts in the next
        {62000, Event("A")},
        {125000, Event("A")}},
       200000,
       {"A", "A (repeated 1 times)", "A (repeated 2 times)", "A (repeated 1 times)"}},
  };
  for (const auto& each : cases) {
    // A cap of 16 is above what any case tracks, so the cap plays no part here.
    EventRepeats repeats(kWindow, 16);
    EXPECT_EQ(Replay(repeats, each.events, each.endMs), each.log) << each.name;
  }
}

TEST(EventRepeatsTest, NextDueIsTheEarliestWindowWithRepeats) {
  EventRepeats repeats(kWindow, 16);
  EXPECT_EQ(repeats.NextDue(), -1);
  repeats.Admit(Event("A"), 0);
  EXPECT_EQ(repeats.NextDue(), -1) << "a window without repeats needs no line";
  repeats.Admit(Event("B"), 100);
  repeats.Admit(Event("B"), 200);
  repeats.Admit(Event("A"), 300);
  // A's window ends at 60000 with its repeat at 300, and B's ends at 60100 with its repeat at 200,
  // so A's comes first. After TakeDue, A's new window has no repeats and B's is next.
  EXPECT_EQ(repeats.NextDue(), 60000);
  EXPECT_EQ(repeats.TakeDue(60000), std::vector<RepeatedEvent>{Event("A (repeated 1 times)")});
  EXPECT_EQ(repeats.NextDue(), 60100);
}

TEST(EventRepeatsTest, TakeAllGivesEveryPendingLineAndForgets) {
  EventRepeats repeats(kWindow, 16);
  for (int i = 0; i < 4; ++i) repeats.Admit(Event("B"), 10 + i);
  for (int i = 0; i < 3; ++i) repeats.Admit(Event("A"), 20 + i);
  repeats.Admit(Event("C"), 30);
  std::vector<RepeatedEvent> lines = repeats.TakeAll();
  // B's window ends at 60010 and A's at 60020, so B's line comes first; C had no repeat and gives
  // no line.
  EXPECT_EQ(lines, (std::vector<RepeatedEvent>{Event("B (repeated 3 times)"),
                                               Event("A (repeated 2 times)")}));
  EXPECT_EQ(repeats.tracked(), 0u);
  EXPECT_TRUE(repeats.Admit(Event("A"), 40));
}

TEST(EventRepeatsTest, TextsBeyondTheTrackedOnesAreWrittenAsTheyCome) {
  // With a cap of 2, A and B fill the slots, so C is written both times. At 60001, A's window had
  // a repeat and reopens while B's is dropped, leaving C room to be tracked and its next event
  // counted.
  EventRepeats repeats(kWindow, 2);
  EXPECT_TRUE(repeats.Admit(Event("A"), 0));
  EXPECT_TRUE(repeats.Admit(Event("B"), 0));
  EXPECT_TRUE(repeats.Admit(Event("C"), 0));
  EXPECT_TRUE(repeats.Admit(Event("C"), 1));
  EXPECT_FALSE(repeats.Admit(Event("A"), 1));
  EXPECT_EQ(repeats.tracked(), 2u);
  repeats.TakeDue(60001);  // A's window had a repeat and goes on; B's ends
  EXPECT_EQ(repeats.tracked(), 1u);
  EXPECT_TRUE(repeats.Admit(Event("C"), 60002));
  EXPECT_FALSE(repeats.Admit(Event("C"), 60003));
}

}  // namespace
}  // namespace base
