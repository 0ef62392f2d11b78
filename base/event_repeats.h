// EventRepeats: one event text repeated within a window is written once, and its repeats as one
// line at the end of the window.
//
// The first event of a text (with its type and ID) is written and opens a window of windowMs. Its
// repeats within the window are only counted. When the window ends with repeats, they are written
// as one line "<text> (repeated N times)" (N: the events not written) and a new window opens at
// once, so that a text that keeps coming gives one line per window; a window without repeats
// ends the tracking of its text, and the next event of it is written again. At most maxTexts texts
// are tracked at once; an event beyond them is written as it comes.
//
// The caller owns the time (milliseconds on any steady clock) and the writing, and calls TakeDue
// before Admit so that the lines stay in order. Not thread-safe: the caller locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace base {

struct RepeatedEvent {
  uint16_t type = 0;
  uint32_t id = 0;
  std::string text;

  bool operator==(const RepeatedEvent&) const = default;
};

class EventRepeats {
 public:
  EventRepeats(int64_t windowMs, size_t maxTexts) : windowMs_(windowMs), maxTexts_(maxTexts) {}

  // True when the event is to be written now; false when it was counted as a repeat.
  bool Admit(const RepeatedEvent& event, int64_t nowMs);
  // The repeat lines of the windows that have ended by nowMs, oldest window first.
  std::vector<RepeatedEvent> TakeDue(int64_t nowMs);
  // The repeat lines of every open window (at the end of the process); tracking starts afresh.
  std::vector<RepeatedEvent> TakeAll();
  // When the next window with repeats ends, or -1 when none has any.
  int64_t NextDue() const;
  size_t tracked() const { return windows_.size(); }

 private:
  using Key = std::tuple<uint16_t, uint32_t, std::string>;
  struct Window {
    int64_t endsMs = 0;
    uint64_t repeats = 0;
  };
  static RepeatedEvent RepeatLine(const Key& key, uint64_t repeats);

  int64_t windowMs_;
  size_t maxTexts_;
  std::map<Key, Window> windows_;
};

}  // namespace base
