/*
 * Frames and scans record logs. FrameRecord writes a head of mark, length and CRC followed by the
 * payload. ScanRecordLog checks the file mark, then walks the records through CheckRecord, handing
 * each good payload to decode. It stops at bytes that could be a torn last record and fails on any
 * other bad record. The CRC table is built at compile time and shared by framing and checking.
 */
#include "base/record_log.h"

#include <array>

#include "base/wire_order.h"

namespace base {
namespace {

// kBadBytes may be a torn append; kMalformed passed its checksum, so it is always treated as
// damage.
enum class RecordCheck { kGood, kBadBytes, kMalformed };

// Entry i is the CRC state reached by shifting byte i through eight reflected steps, so Crc32
// needs one lookup per byte.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
    table[i] = value;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

void AppendLe32(std::string* out, uint32_t value) {
  uint8_t bytes[4];
  WriteLe32(bytes, value);
  out->append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Checks the record at the start of bytes; on success *size is its length with the head.
RecordCheck CheckRecord(const RecordLogFormat& format, std::string_view bytes,
                        const std::function<bool(std::string_view)>& decode, size_t* size,
                        std::string* reason) {
  if (bytes.size() < kRecordHeadSize) {
    *reason = "incomplete record head";
    return RecordCheck::kBadBytes;
  }
  uint32_t mark = ReadLe32(Bytes(bytes));
  uint32_t length = ReadLe32(Bytes(bytes) + 4);
  uint32_t checksum = ReadLe32(Bytes(bytes) + 8);
  if (mark != format.recordMark) {
    *reason = "no record mark";
    return RecordCheck::kBadBytes;
  }
  // The second test cannot wrap around, because the head length was checked first; it rejects a
  // length that runs past the end of the file.
  if (length > format.maxPayload || length > bytes.size() - kRecordHeadSize) {
    *reason = "record length " + std::to_string(length) + " out of range";
    return RecordCheck::kBadBytes;
  }
  std::string_view payload = bytes.substr(kRecordHeadSize, length);
  if (Crc32(Bytes(payload), payload.size()) != checksum) {
    *reason = "record checksum mismatch";
    return RecordCheck::kBadBytes;
  }
  // decode sees only payloads whose checksum matched.
  if (!decode(payload)) {
    *reason = "record contents malformed";
    return RecordCheck::kMalformed;
  }
  *size = kRecordHeadSize + length;
  return RecordCheck::kGood;
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string FrameRecord(const RecordLogFormat& format, std::string_view payload) {
  std::string bytes;
  bytes.reserve(kRecordHeadSize + payload.size());
  AppendLe32(&bytes, format.recordMark);
  AppendLe32(&bytes, static_cast<uint32_t>(payload.size()));
  AppendLe32(&bytes, Crc32(Bytes(payload), payload.size()));
  bytes.append(payload);
  return bytes;
}

bool ScanRecordLog(const RecordLogFormat& format, std::string_view contents,
                   const std::function<bool(std::string_view payload)>& decode, RecordLogScan* scan,
                   std::string* error) {
  *scan = RecordLogScan{};
  const std::string_view mark = format.fileMark;
  if (contents.size() < mark.size()) {
    // A short file that is a prefix of the mark is an empty log with a torn mark; empty contents
    // are a valid empty log with tornTail false.
    if (mark.substr(0, contents.size()) != contents) {
      *error = std::string("not a ") + format.name + " file";
      return false;
    }
    scan->tornTail = !contents.empty();
    return true;
  }
  if (contents.substr(0, mark.size()) != mark) {
    *error = std::string("not a ") + format.name + " file";
    return false;
  }
  size_t offset = mark.size();
  while (offset < contents.size()) {
    size_t size = 0;
    std::string reason;
    RecordCheck check = CheckRecord(format, contents.substr(offset), decode, &size, &reason);
    if (check == RecordCheck::kGood) {
      offset += size;
      continue;
    }
    // Only the last append can be incomplete, and it cannot reach further than one record.
    bool couldBeLastRecord = contents.size() - offset <= kRecordHeadSize + format.maxPayload;
    if (check == RecordCheck::kBadBytes && couldBeLastRecord) {
      scan->tornTail = true;
      break;
    }
    *error = "damaged at offset " + std::to_string(offset) + ": " + reason;
    return false;
  }
  // validEnd is the end of the last good record, or the end of the mark when there are none.
  scan->validEnd = offset;
  return true;
}

}  // namespace base
