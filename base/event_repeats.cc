/*
 * Implements EventRepeats over a map from (type, ID, text) to a window, which holds an end time
 * and a repeat count. Admit counts a repeat in an open window or opens a new one. TakeDue turns
 * each ended window that has repeats into one line and opens the next window, dropping a window
 * that has none. TakeAll empties the map the same way, and NextDue finds the earliest end that
 * will produce a line.
 */
#include "base/event_repeats.h"

#include <algorithm>

namespace base {

RepeatedEvent EventRepeats::RepeatLine(const Key& key, uint64_t repeats) {
  RepeatedEvent line;
  line.type = std::get<0>(key);
  line.id = std::get<1>(key);
  // The count is printed as it is, so a single repeat reads "(repeated 1 times)".
  line.text = std::get<2>(key) + " (repeated " + std::to_string(repeats) + " times)";
  return line;
}

bool EventRepeats::Admit(const RepeatedEvent& event, int64_t nowMs) {
  Key key{event.type, event.id, event.text};
  auto found = windows_.find(key);
  // A window opened at 0 with windowMs 60000 counts an event at 59999 as a repeat, but at 60000 it
  // has ended.
  if (found != windows_.end() && nowMs < found->second.endsMs) {
    ++found->second.repeats;
    return false;
  }
  if (found != windows_.end()) {
    // An ended window that TakeDue has not seen yet: without repeats (the caller takes the due
    // lines first), so this event opens the next one.
    found->second = Window{nowMs + windowMs_, 0};
    return true;
  }
  // Once maxTexts texts are tracked, a new text is not stored and every one of its events is
  // written.
  if (windows_.size() < maxTexts_) windows_.emplace(std::move(key), Window{nowMs + windowMs_, 0});
  return true;
}

std::vector<RepeatedEvent> EventRepeats::TakeDue(int64_t nowMs) {
  std::vector<std::pair<int64_t, RepeatedEvent>> due;
  for (auto it = windows_.begin(); it != windows_.end();) {
    Window& window = it->second;
    if (nowMs < window.endsMs) {
      ++it;
      continue;
    }
    // An ended window without repeats needs no line, so dropping it frees a slot for another text.
    if (window.repeats == 0) {
      it = windows_.erase(it);
      continue;
    }
    due.emplace_back(window.endsMs, RepeatLine(it->first, window.repeats));
    // The next window starts at nowMs, not at the old end, so a late TakeDue delays the next
    // window's end by the same amount.
    window = Window{nowMs + windowMs_, 0};
    ++it;
  }
  // The map is ordered by key, so sorting by window end gives oldest first; the stable sort keeps
  // key order for equal ends.
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RepeatedEvent> lines;
  lines.reserve(due.size());
  for (auto& each : due) lines.push_back(std::move(each.second));
  return lines;
}

std::vector<RepeatedEvent> EventRepeats::TakeAll() {
  std::vector<std::pair<int64_t, RepeatedEvent>> pending;
  for (const auto& [key, window] : windows_) {
    if (window.repeats > 0) pending.emplace_back(window.endsMs, RepeatLine(key, window.repeats));
  }
  windows_.clear();
  std::stable_sort(pending.begin(), pending.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RepeatedEvent> lines;
  for (auto& each : pending) lines.push_back(std::move(each.second));
  return lines;
}

int64_t EventRepeats::NextDue() const {
  int64_t next = -1;
  for (const auto& [key, window] : windows_) {
    // Windows without repeats are skipped because they never produce a line.
    if (window.repeats > 0 && (next < 0 || window.endsMs < next)) next = window.endsMs;
  }
  return next;
}

}  // namespace base
