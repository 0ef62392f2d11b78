#include "recorder/record.h"

#include <array>

namespace recorder {
namespace {

constexpr uint32_t kRecordMark = 0x52535031;

enum class RecordCheck { kGood, kBadBytes, kMalformed };

std::string Cut(const char* text) {
  if (text == nullptr) return {};
  std::string_view view(text);
  return std::string(view.substr(0, kMaxRecordText));
}

// CRC-32 with the IEEE polynomial, reflected, as zlib computes it.
uint32_t Crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> entries{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t value = i;
      for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0xEDB88320u : 0);
      entries[i] = value;
    }
    return entries;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) crc = table[(crc ^ static_cast<uint8_t>(c)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void AppendLe(std::string* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint32_t ReadLe(std::string_view bytes, size_t offset, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

void AppendText(std::string* out, const std::string& text) {
  AppendLe(out, static_cast<uint32_t>(text.size()), 2);
  out->append(text);
}

bool ReadText(std::string_view payload, size_t* offset, std::string* text) {
  if (*offset + 2 > payload.size()) return false;
  size_t length = ReadLe(payload, *offset, 2);
  if (length > kMaxRecordText || *offset + 2 + length > payload.size()) return false;
  text->assign(payload.substr(*offset + 2, length));
  *offset += 2 + length;
  return true;
}

bool DecodePayload(std::string_view payload, Record* record) {
  if (payload.size() < 7) return false;
  uint8_t kind = static_cast<uint8_t>(payload[0]);
  if (kind < static_cast<uint8_t>(RecordKind::kNodeFault) ||
      kind > static_cast<uint8_t>(RecordKind::kEnrolmentError)) {
    return false;
  }
  record->kind = static_cast<RecordKind>(kind);
  record->number = static_cast<int32_t>(ReadLe(payload, 1, 4));
  record->port = static_cast<uint16_t>(ReadLe(payload, 5, 2));
  size_t offset = 7;
  return ReadText(payload, &offset, &record->first) &&
         ReadText(payload, &offset, &record->second) &&
         ReadText(payload, &offset, &record->third) && offset == payload.size();
}

RecordCheck CheckRecord(std::string_view bytes, Record* record, size_t* size, std::string* reason) {
  if (bytes.size() < kRecordHeadSize) {
    *reason = "incomplete record head";
    return RecordCheck::kBadBytes;
  }
  uint32_t mark = ReadLe(bytes, 0, 4);
  uint32_t length = ReadLe(bytes, 4, 4);
  uint32_t checksum = ReadLe(bytes, 8, 4);
  if (mark != kRecordMark) {
    *reason = "no record mark";
    return RecordCheck::kBadBytes;
  }
  if (length > kMaxRecordPayload || length > bytes.size() - kRecordHeadSize) {
    *reason = "record length " + std::to_string(length) + " out of range";
    return RecordCheck::kBadBytes;
  }
  std::string_view payload = bytes.substr(kRecordHeadSize, length);
  if (Crc32(payload) != checksum) {
    *reason = "record checksum mismatch";
    return RecordCheck::kBadBytes;
  }
  if (!DecodePayload(payload, record)) {
    *reason = "record contents malformed";
    return RecordCheck::kMalformed;
  }
  *size = kRecordHeadSize + length;
  return RecordCheck::kGood;
}

}  // namespace

Record Record::NodeFault(const char* host, uint16_t port, int32_t code, const char* text) {
  return Record{RecordKind::kNodeFault, code, port, Cut(host), Cut(text), {}};
}

Record Record::NodeStatus(const char* host, uint16_t port, int32_t status) {
  return Record{RecordKind::kNodeStatus, status, port, Cut(host), {}, {}};
}

Record Record::EnrolmentError(int32_t code, const char* firstId, const char* secondId,
                              const char* text) {
  return Record{RecordKind::kEnrolmentError, code, 0, Cut(firstId), Cut(secondId), Cut(text)};
}

std::string EncodeRecord(const Record& record) {
  std::string payload;
  payload.push_back(static_cast<char>(record.kind));
  AppendLe(&payload, static_cast<uint32_t>(record.number), 4);
  AppendLe(&payload, record.port, 2);
  AppendText(&payload, record.first);
  AppendText(&payload, record.second);
  AppendText(&payload, record.third);
  std::string bytes;
  bytes.reserve(kRecordHeadSize + payload.size());
  AppendLe(&bytes, kRecordMark, 4);
  AppendLe(&bytes, static_cast<uint32_t>(payload.size()), 4);
  AppendLe(&bytes, Crc32(payload), 4);
  bytes.append(payload);
  return bytes;
}

bool ScanSpool(std::string_view contents, SpoolScan* scan, std::string* error) {
  *scan = SpoolScan{};
  if (contents.size() < kSpoolFileMark.size()) {
    if (kSpoolFileMark.substr(0, contents.size()) != contents) {
      *error = "not a spool file";
      return false;
    }
    scan->tornTail = !contents.empty();
    return true;
  }
  if (contents.substr(0, kSpoolFileMark.size()) != kSpoolFileMark) {
    *error = "not a spool file";
    return false;
  }
  size_t offset = kSpoolFileMark.size();
  while (offset < contents.size()) {
    Record record;
    size_t size = 0;
    std::string reason;
    RecordCheck check = CheckRecord(contents.substr(offset), &record, &size, &reason);
    if (check == RecordCheck::kGood) {
      scan->records.push_back(std::move(record));
      offset += size;
      continue;
    }
    // Only the last append can be incomplete, and it cannot reach further than one record.
    bool couldBeLastRecord = contents.size() - offset <= kRecordHeadSize + kMaxRecordPayload;
    if (check == RecordCheck::kBadBytes && couldBeLastRecord) {
      scan->tornTail = true;
      break;
    }
    *error = "damaged at offset " + std::to_string(offset) + ": " + reason;
    return false;
  }
  scan->validEnd = offset;
  return true;
}

}  // namespace recorder
