// The gallery: the templates of this node, filed under (D_ID, O_ID), kept in memory and in the
// gallery file (see gallery_log.h).
//
// Every change is appended to the file and flushed to the disk before the call returns, so a
// change that was acknowledged survives a crash; a change whose append fails is not made. Open
// drops an incomplete last record left by a crash and, when superseded records outnumber the
// live ones, compacts the file: it writes the live templates to a new file, flushes it and
// renames it over the old one.
//
// The descriptors lie in one contiguous array, so that a search reads memory in order; an index
// from (D_ID, O_ID) to a place in it serves lookups and the D_ID order. A deletion moves the last
// descriptor into the place it frees.
//
// Any thread may call any operation. Searches, verifications and counts share the gallery;
// enrolments and deletions have it to themselves. Each waits at most kGalleryLockWaitMs for its
// turn and otherwise fails with "Gallery busy.".
#pragma once

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "nodeproto/node_messages.h"
#include "platform/durable_file.h"
#include "tools/node-service/descriptor.h"

namespace nodeservice {

constexpr uint32_t kGalleryLockWaitMs = 60000;
constexpr size_t kMaxGalleryFileBytes = size_t{1} << 30;
constexpr size_t kMaxSearchHits = nodeproto::kMaxHits;
constexpr size_t kMaxIdentifierChars = nodeproto::kIdentifierSize - 1;

struct GalleryHit {
  std::string dId;
  std::string oId;
  int score = 0;
};

enum class SearchScope { kWholeGallery, kOneDId, kObjectList };

struct SearchFilter {
  SearchScope scope = SearchScope::kWholeGallery;
  std::string dId;             // kOneDId
  std::set<std::string> oIds;  // kObjectList
};

class Gallery {
 public:
  // Opens or creates the gallery file and loads it. notices gets one line for each repair or
  // compaction done on the way.
  static std::unique_ptr<Gallery> Open(const std::string& path, std::string* error,
                                       std::vector<std::string>* notices);

  // Files the template under (dId, oId), both 1..49 characters; *replaced tells whether one was
  // there before.
  bool Enroll(const std::string& dId, const std::string& oId, const Descriptor& descriptor,
              bool* replaced, std::string* error);
  // Removes the template; removing an absent one changes nothing and sets *existed to false.
  bool Remove(const std::string& dId, const std::string& oId, bool* existed, std::string* error);
  // The score of probe against the template under (dId, oId); *found is false when there is none.
  bool Score(const std::string& dId, const std::string& oId, const Descriptor& probe, bool* found,
             int* score, std::string* error);
  // The templates in the filter's scope that score at least threshold, best first (ties by D_ID,
  // then O_ID), at most kMaxSearchHits.
  bool Search(const Descriptor& probe, uint32_t threshold, const SearchFilter& filter,
              std::vector<GalleryHit>* hits, std::string* error);
  bool Count(size_t* count, std::string* error);
  // Whether a template is filed under (dId, oId).
  bool Holds(const std::string& dId, const std::string& oId, bool* held, std::string* error);
  // The (D_ID, O_ID) pairs of every template, in order.
  bool Pairs(std::vector<std::pair<std::string, std::string>>* pairs, std::string* error);

  // Rewrites the file with the live templates only.
  bool Compact(std::string* error);
  // The live templates and the records in the file that a later record made obsolete.
  bool Statistics(size_t* live, size_t* superseded, std::string* error);

 private:
  using Key = std::pair<std::string, std::string>;
  using Slots = std::map<Key, uint32_t>;

  Gallery(std::unique_ptr<platform::DurableAppendFile> file, std::string path);
  bool Load(std::vector<std::string>* notices, std::string* error);
  bool AppendRecord(const std::string& record, std::string* error);
  bool CompactLocked(std::string* error);
  std::vector<GalleryHit> CollectHits(const Descriptor& probe, uint32_t threshold,
                                      const SearchFilter& filter) const;
  // In memory only; the callers write the file.
  bool Put(const Key& key, const Descriptor& descriptor);  // true when the key is new
  void Erase(Slots::iterator entry);
  const float* ValuesAt(uint32_t slot) const { return &values_[slot * kDescriptorDimensions]; }
  Descriptor DescriptorAt(uint32_t slot) const;

  std::shared_timed_mutex lock_;
  std::unique_ptr<platform::DurableAppendFile> file_;
  std::string path_;
  Slots templates_;                          // (D_ID, O_ID) -> place in values_
  std::vector<float> values_;                // kDescriptorDimensions per place
  std::vector<Slots::const_iterator> keys_;  // place -> its index entry
  size_t superseded_ = 0;
};

}  // namespace nodeservice
