/*
 * Keeps the node's templates in memory and writes each change to an append-only gallery file. Open
 * reads the whole file, drops a torn last record, replays the records and may compact. After that,
 * every operation takes lock_ for at most the LockWait limit. Enroll and Remove append the record
 * before they change memory, so a failed write leaves memory and file in agreement. templates_,
 * keys_ and values_ must stay in step: templates_ maps each key to a slot, keys_[slot] points back
 * to that map entry, and values_ holds kDescriptorDimensions floats per slot.
 */
#include "tools/node-service/gallery.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "platform/clock.h"
#include "tools/node-service/gallery_log.h"

namespace nodeservice {
namespace {

// Every public operation returns this text when its lock wait runs out.
constexpr const char* kBusyText = "Gallery busy.";
// Compaction pays off once the file holds more dead records than live ones, and some of them.
constexpr size_t kMinSupersededForCompaction = 64;

// The one bound used for every shared and exclusive wait on lock_; platform::ScaledMilliseconds
// turns kGalleryLockWaitMs into the actual wait.
std::chrono::milliseconds LockWait() {
  return std::chrono::milliseconds(platform::ScaledMilliseconds(kGalleryLockWaitMs));
}

// Only enrolment checks identifiers; Remove, Score and Holds look up any key as given and simply
// find nothing for a bad one.
bool IdentifierAllowed(const std::string& identifier) {
  return !identifier.empty() && identifier.size() <= kMaxIdentifierChars;
}

// kWholeGallery reaches the final return, so every key is in scope; kOneDId compares only the D_ID
// and kObjectList only the O_ID.
bool InScope(const SearchFilter& filter, const std::string& dId, const std::string& oId) {
  switch (filter.scope) {
    case SearchScope::kOneDId:
      return dId == filter.dId;
    case SearchScope::kObjectList:
      return filter.oIds.count(oId) != 0;
    case SearchScope::kWholeGallery:
      break;
  }
  return true;
}

}  // namespace

Gallery::Gallery(std::unique_ptr<platform::DurableAppendFile> file, std::string path)
    : file_(std::move(file)), path_(std::move(path)) {}

std::unique_ptr<Gallery> Gallery::Open(const std::string& path, std::string* error,
                                       std::vector<std::string>* notices) {
  std::unique_ptr<platform::DurableAppendFile> file =
      platform::DurableAppendFile::Open(path, error);
  if (file == nullptr) return nullptr;
  // The constructor is private, so Open is the only way to get a Gallery, and Load always runs
  // before any other thread can reach the object.
  std::unique_ptr<Gallery> gallery(new Gallery(std::move(file), path));
  if (!gallery->Load(notices, error)) return nullptr;
  return gallery;
}

bool Gallery::Load(std::vector<std::string>* notices, std::string* error) {
  std::string contents;
  // Files larger than kMaxGalleryFileBytes make ReadAll fail, so Open fails rather than load part
  // of the gallery.
  if (!file_->ReadAll(kMaxGalleryFileBytes, &contents, error)) return false;
  LogScan scan;
  if (!ScanGalleryLog(contents, &scan, error)) {
    *error = "gallery file " + path_ + ": " + *error;
    return false;
  }
  if (scan.tornTail) {
    // The file is cut back to the end of the last good record before anything is appended;
    // otherwise new records would follow the torn bytes.
    if (!file_->Truncate(scan.validEnd, error)) return false;
    notices->push_back("gallery file " + path_ + ": dropped an incomplete last record of " +
                       std::to_string(contents.size() - scan.validEnd) + " bytes at offset " +
                       std::to_string(scan.validEnd));
  }
  // validEnd 0 covers both a new, empty file and a torn mark that was just truncated away; either
  // way the file now begins with the mark.
  if (scan.validEnd == 0 &&
      !file_->Append(kGalleryFileMark.data(), kGalleryFileMark.size(), error)) {
    return false;
  }
  values_.reserve(scan.records.size() * kDescriptorDimensions);
  // Records are replayed in file order, so the last enrolment for a key wins, and a deletion
  // removes whatever an earlier enrolment put there.
  for (GalleryRecord& record : scan.records) {
    Key key(std::move(record.dId), std::move(record.oId));
    if (record.kind == RecordKind::kEnrolment) {
      Put(key, record.descriptor);
    } else if (auto entry = templates_.find(key); entry != templates_.end()) {
      Erase(entry);
    }
  }
  // Each record that did not end up as a live template is counted as superseded: 10 enrolments of
  // one key leave 1 live and 9 superseded, and an enrolment followed by its deletion leaves 2
  // superseded.
  superseded_ = scan.records.size() - templates_.size();
  // Compaction runs only when both limits are passed. For example, 150 superseded and 100 live
  // compacts; 60 superseded and 10 live does not (below 64); 80 superseded and 100 live does not.
  if (superseded_ < kMinSupersededForCompaction || superseded_ <= templates_.size()) return true;
  // Saved here because CompactLocked resets superseded_ to 0.
  size_t dropped = superseded_;
  if (!CompactLocked(error)) return false;
  notices->push_back("gallery file " + path_ + ": compacted, " + std::to_string(dropped) +
                     " superseded records dropped");
  return true;
}

// Adds a prefix to the error text; the call succeeds only if the append reported success.
bool Gallery::AppendRecord(const std::string& record, std::string* error) {
  if (file_->Append(record.data(), record.size(), error)) return true;
  *error = "Gallery file write failed: " + *error;
  return false;
}

bool Gallery::Enroll(const std::string& dId, const std::string& oId, const Descriptor& descriptor,
                     bool* replaced, std::string* error) {
  if (!IdentifierAllowed(dId) || !IdentifierAllowed(oId)) {
    *error = "D_ID and O_ID must have 1 to 49 characters.";
    return false;
  }
  std::unique_lock<std::shared_timed_mutex> hold(lock_, LockWait());
  if (!hold.owns_lock()) return (*error = kBusyText, false);
  GalleryRecord record{RecordKind::kEnrolment, dId, oId, descriptor};
  // The record is made durable before Put, so a failed append leaves memory unchanged and the
  // caller sees the error.
  if (!AppendRecord(EncodeRecord(record), error)) return false;
  bool added = Put(Key(dId, oId), descriptor);
  *replaced = !added;
  // Overwriting a key makes its earlier enrolment record obsolete in the file.
  if (!added) ++superseded_;
  return true;
}

bool Gallery::Remove(const std::string& dId, const std::string& oId, bool* existed,
                     std::string* error) {
  std::unique_lock<std::shared_timed_mutex> hold(lock_, LockWait());
  if (!hold.owns_lock()) return (*error = kBusyText, false);
  auto entry = templates_.find(Key(dId, oId));
  *existed = entry != templates_.end();
  // Removing an absent key writes no record and reports success.
  if (!*existed) return true;
  GalleryRecord record{RecordKind::kDeletion, dId, oId, {}};
  if (!AppendRecord(EncodeRecord(record), error)) return false;
  Erase(entry);
  superseded_ += 2;  // the enrolment and the deletion itself
  return true;
}

bool Gallery::Score(const std::string& dId, const std::string& oId, const Descriptor& probe,
                    bool* found, int* score, std::string* error) {
  std::shared_lock<std::shared_timed_mutex> hold(lock_, LockWait());
  if (!hold.owns_lock()) return (*error = kBusyText, false);
  auto entry = templates_.find(Key(dId, oId));
  *found = entry != templates_.end();
  if (*found) {
    *score =
        ScoreOfDistance(std::sqrt(SquaredDistance(probe.values.data(), ValuesAt(entry->second))));
  }
  return true;
}

bool Gallery::Put(const Key& key, const Descriptor& descriptor) {
  // A new key gets the slot one past the end, keys_.size(). keys_ can hold map iterators because
  // std::map keeps them valid when other entries are inserted or erased.
  auto [entry, added] = templates_.try_emplace(key, static_cast<uint32_t>(keys_.size()));
  if (added) {
    keys_.push_back(entry);
    values_.insert(values_.end(), descriptor.values.begin(), descriptor.values.end());
  } else {
    // A replaced key keeps its slot; only its floats are overwritten.
    std::copy(descriptor.values.begin(), descriptor.values.end(),
              values_.begin() + entry->second * kDescriptorDimensions);
  }
  return added;
}

// Swap-with-last removal: with 5 slots, erasing slot 1 copies slot 4's floats into slot 1, points
// keys_[1] at slot 4's map entry, sets that entry's slot to 1, then drops the last slot. Slot
// order therefore does not follow key order.
void Gallery::Erase(Slots::iterator entry) {
  uint32_t slot = entry->second;
  uint32_t last = static_cast<uint32_t>(keys_.size() - 1);
  if (slot != last) {
    std::copy_n(values_.begin() + last * kDescriptorDimensions, kDescriptorDimensions,
                values_.begin() + slot * kDescriptorDimensions);
    keys_[slot] = keys_[last];
    templates_.find(keys_[slot]->first)->second = slot;
  }
  keys_.pop_back();
  values_.resize(keys_.size() * kDescriptorDimensions);
  // The map entry is erased last, after keys_[last] has been read and rewired, because entry may
  // itself be that last entry.
  templates_.erase(entry);
}

Descriptor Gallery::DescriptorAt(uint32_t slot) const {
  Descriptor descriptor;
  std::copy_n(ValuesAt(slot), kDescriptorDimensions, descriptor.values.begin());
  return descriptor;
}

std::vector<GalleryHit> Gallery::CollectHits(const Descriptor& probe, uint32_t threshold,
                                             const SearchFilter& filter) const {
  struct Candidate {
    int score;
    uint32_t slot;
  };
  std::vector<Candidate> candidates;
  // Scores every slot in scope but keeps only those at or above threshold, so the sort sees only
  // hits.
  auto consider = [&](uint32_t slot) {
    int score = ScoreOfDistance(std::sqrt(SquaredDistance(probe.values.data(), ValuesAt(slot))));
    if (static_cast<uint32_t>(score) >= threshold) candidates.push_back({score, slot});
  };
  if (filter.scope == SearchScope::kOneDId) {
    // An empty O_ID sorts before any other, so lower_bound lands on the first key of filter.dId.
    // The walk stops at the first key of another D_ID, because the map keeps keys grouped by D_ID.
    for (auto entry = templates_.lower_bound(Key(filter.dId, ""));
         entry != templates_.end() && entry->first.first == filter.dId; ++entry) {
      consider(entry->second);
    }
  } else {
    // The whole array in order; the keys are looked at only for a list.
    for (uint32_t slot = 0; slot < keys_.size(); ++slot) {
      const Key& key = keys_[slot]->first;
      if (InScope(filter, key.first, key.second)) consider(slot);
    }
  }
  // Best first; equal scores by D_ID, then O_ID.
  auto better = [this](const Candidate& first, const Candidate& second) {
    if (first.score != second.score) return first.score > second.score;
    // Pair comparison orders by D_ID, then by O_ID, which gives the tie rule stated for Search.
    return keys_[first.slot]->first < keys_[second.slot]->first;
  };
  // Only the best kept candidates are sorted. For example, with 500 candidates only the first
  // kMaxSearchHits end up in order, and the rest are left unsorted and dropped.
  size_t kept = std::min(candidates.size(), kMaxSearchHits);
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept),
                    candidates.end(), better);
  std::vector<GalleryHit> hits;
  hits.reserve(kept);
  for (size_t i = 0; i < kept; ++i) {
    const Key& key = keys_[candidates[i].slot]->first;
    hits.push_back({key.first, key.second, candidates[i].score});
  }
  return hits;
}

bool Gallery::Search(const Descriptor& probe, uint32_t threshold, const SearchFilter& filter,
                     std::vector<GalleryHit>* hits, std::string* error) {
  std::shared_lock<std::shared_timed_mutex> hold(lock_, LockWait());
  if (!hold.owns_lock()) return (*error = kBusyText, false);
  *hits = CollectHits(probe, threshold, filter);
  return true;
}

bool Gallery::Count(size_t* count, std::string* error) {
  std::shared_lock<std::shared_timed_mutex> hold(lock_, LockWait());
  if (!hold.owns_lock()) return (*error = kBusyText, false);
  *count = templates_.size();
  return true;
}

bool Gallery::Holds(const std::string& dId, const std::string& oId, bool* held,
                    std::string* error) {
  std::shared_lock<std::shared_timed_mutex> hold(lock_, LockWait());
  if (!hold.owns_lock()) return (*error = kBusyText, false);
  *held = templates_.count(Key(dId, oId)) != 0;
  return true;
}

bool Gallery::Pairs(std::vector<std::pair<std::string, std::string>>* pairs, std::string* error) {
  std::shared_lock<std::shared_timed_mutex> hold(lock_, LockWait());
  if (!hold.owns_lock()) return (*error = kBusyText, false);
  pairs->clear();
  pairs->reserve(templates_.size());
  for (const auto& entry : templates_) pairs->push_back(entry.first);
  return true;
}

bool Gallery::Compact(std::string* error) {
  std::unique_lock<std::shared_timed_mutex> hold(lock_, LockWait());
  if (!hold.owns_lock()) return (*error = kBusyText, false);
  return CompactLocked(error);
}

// Called from Load before the gallery is shared and from Compact under the exclusive lock; it
// never takes lock_ itself.
bool Gallery::CompactLocked(std::string* error) {
  std::string temporaryPath = path_ + ".compact";
  // A leftover file from an earlier compaction that failed is removed first, so the new file
  // starts empty.
  if (!platform::RemoveFileIfPresent(temporaryPath, error)) return false;
  auto compacted = platform::DurableAppendFile::Open(temporaryPath, error);
  if (compacted == nullptr) return false;
  std::string contents(kGalleryFileMark);
  // Writes one enrolment per live template, in key order, after the file mark; no deletions are
  // needed because the deleted keys are simply absent.
  for (const auto& [key, slot] : templates_) {
    contents += EncodeRecord({RecordKind::kEnrolment, key.first, key.second, DescriptorAt(slot)});
  }
  // The old file stays in place, complete, until the new one is on the disk.
  if (!compacted->Append(contents.data(), contents.size(), error) ||
      !platform::RenameDurably(temporaryPath, path_, error)) {
    // On any failure file_ still refers to the old, complete file, so the gallery keeps working
    // and superseded_ is left as it was.
    platform::RemoveFileIfPresent(temporaryPath, nullptr);
    return false;
  }
  file_ = std::move(compacted);  // now the file at path_, and holding its lock
  superseded_ = 0;
  return true;
}

bool Gallery::Statistics(size_t* live, size_t* superseded, std::string* error) {
  std::shared_lock<std::shared_timed_mutex> hold(lock_, LockWait());
  if (!hold.owns_lock()) return (*error = kBusyText, false);
  *live = templates_.size();
  *superseded = superseded_;
  return true;
}

}  // namespace nodeservice
