// A record log: the framing of an append-only file of records, each checked by its own CRC-32.
//
// Layout: an 8-byte file mark of the log's kind, then records. A record is a 12-byte head (the
// kind's record mark, the payload length and the CRC-32 of the payload, all little-endian 32-bit)
// and the payload, which the log's owner encodes and decodes.
//
// Records are only appended, each append flushed before it counts, so a crash can only leave an
// incomplete last record. ScanRecordLog therefore accepts bad bytes as a torn tail when they lie
// within one record's reach of the end of the file, and reports anything else as damage instead
// of guessing. The reference node's gallery and the recorder's spool are such logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace base {

constexpr size_t kRecordHeadSize = 12;

struct RecordLogFormat {
  std::string_view fileMark;  // 8 bytes
  uint32_t recordMark = 0;
  size_t maxPayload = 0;
  const char* name = "";  // "gallery", "spool": in the texts of a file that is none
};

struct RecordLogScan {
  size_t validEnd = 0;    // the end of the last good record
  bool tornTail = false;  // bytes after validEnd were an incomplete last record (or mark)
};

// CRC-32 with the IEEE polynomial, reflected, as zlib computes it.
uint32_t Crc32(const uint8_t* data, size_t length);

// The bytes of one record, head included.
std::string FrameRecord(const RecordLogFormat& format, std::string_view payload);

// Reads a whole log, handing each good record's payload to decode, in order; a payload that
// decode refuses is damage. Fails with a text when the file mark is wrong ("not a <name> file")
// or a bad record lies before the tail. A file shorter than the mark that starts like the mark is
// an empty log whose mark was torn (validEnd 0, tornTail set).
bool ScanRecordLog(const RecordLogFormat& format, std::string_view contents,
                   const std::function<bool(std::string_view payload)>& decode, RecordLogScan* scan,
                   std::string* error);

}  // namespace base
