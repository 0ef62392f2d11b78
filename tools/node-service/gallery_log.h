// The gallery file: an append-only log of enrolments and deletions.
//
// A record log (base/record_log.h) with the file mark "RZNGAL02" and the record mark 0x52474E31.
// The payload of a record: the kind (1 enrolment, 2 deletion), the D_ID length and text, the O_ID
// length and text, and for an enrolment the stored descriptor. A later record for the same (D_ID,
// O_ID) supersedes an earlier one.
//
// Records are only ever appended, one at a time, each flushed to the disk before the request is
// answered, so a crash can only leave an incomplete last record. ScanGalleryLog therefore accepts
// a bad record as a torn tail when it lies within one record's reach of the end of the file, and
// reports anything else as damage instead of guessing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_log.h"
#include "nodeproto/node_messages.h"
#include "tools/node-service/descriptor.h"

namespace nodeservice {

constexpr std::string_view kGalleryFileMark = "RZNGAL02";
// The mark of the files that held the earlier brightness-grid descriptor, which cannot be
// compared with face descriptors: such a file is refused, not read.
constexpr std::string_view kGridGalleryFileMark = "RZNGAL01";
constexpr size_t kRecordHeadSize = base::kRecordHeadSize;
// Kind, two identifiers of at most 49 characters with their lengths, and a descriptor.
constexpr size_t kMaxRecordIdentifier = nodeproto::kIdentifierSize - 1;
constexpr size_t kMaxRecordPayload = 1 + 2 * (1 + kMaxRecordIdentifier) + kSerializedDescriptorSize;

enum class RecordKind : uint8_t { kEnrolment = 1, kDeletion = 2 };

struct GalleryRecord {
  RecordKind kind = RecordKind::kEnrolment;
  std::string dId;
  std::string oId;
  Descriptor descriptor;  // enrolments only
};

struct LogScan {
  std::vector<GalleryRecord> records;
  size_t validEnd = 0;    // the end of the last good record
  bool tornTail = false;  // bytes after validEnd were an incomplete last record
};

// The bytes of one record, head included.
std::string EncodeRecord(const GalleryRecord& record);

// Reads a whole gallery file. Fails with a text when the file mark is wrong (one that says what to
// do for a file of grid descriptors) or a bad record lies before the tail. A file shorter than the
// mark that starts like the mark is an empty gallery whose mark was torn (validEnd 0, tornTail
// set).
bool ScanGalleryLog(std::string_view contents, LogScan* scan, std::string* error);

}  // namespace nodeservice
