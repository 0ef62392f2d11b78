// Record: one thing to be recorded in the database, as the recorder keeps it in memory and in its
// spool, and the bytes of it in the spool file.
//
// The spool file is a record log (base/record_log.h) with the file mark "RZRSPL01" and the record
// mark 0x52535031. The payload of a record: the kind, the number (fault code, status or error code,
// signed 32-bit), the port (16-bit), then three texts, each a 16-bit length and its bytes: host,
// text, unused for a status (node records); first identifier, second identifier, text (enrolment
// errors). Texts are cut to kMaxRecordText bytes when the record is made, which is more than the
// database keeps of them.
//
// Records are only appended, each batch flushed to the disk at once, so a crash can leave only an
// incomplete last record; ScanSpool accepts bad bytes within one record's reach of the end as a
// torn tail and reports anything else as damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_log.h"

namespace recorder {

constexpr std::string_view kSpoolFileMark = "RZRSPL01";
constexpr size_t kRecordHeadSize = base::kRecordHeadSize;
constexpr size_t kMaxRecordText = 1024;
constexpr size_t kMaxRecordPayload = 1 + 4 + 2 + 3 * (2 + kMaxRecordText);

enum class RecordKind : uint8_t { kNodeFault = 1, kNodeStatus = 2, kEnrolmentError = 3 };

struct Record {
  RecordKind kind = RecordKind::kNodeFault;
  int32_t number = 0;  // fault code, status or enrolment error code
  uint16_t port = 0;   // node records
  // Node records: host, text (empty for a status). Enrolment errors: first identifier, second
  // identifier, text.
  std::string first;
  std::string second;
  std::string third;

  static Record NodeFault(const char* host, uint16_t port, int32_t code, const char* text);
  static Record NodeStatus(const char* host, uint16_t port, int32_t status);
  static Record EnrolmentError(int32_t code, const char* firstId, const char* secondId,
                               const char* text);
  bool operator==(const Record&) const = default;
};

struct SpoolScan {
  std::vector<Record> records;
  size_t validEnd = 0;    // the end of the last good record
  bool tornTail = false;  // bytes after validEnd were an incomplete last record
};

// The bytes of one record, head included.
std::string EncodeRecord(const Record& record);

// Reads a whole spool file. Fails with a text when the file mark is wrong or a bad record lies
// before the tail. A file shorter than the mark that starts like the mark is an empty spool whose
// mark was torn (validEnd 0, tornTail set).
bool ScanSpool(std::string_view contents, SpoolScan* scan, std::string* error);

}  // namespace recorder
