/*
 * Turns Records into spool bytes and back: the factories cut the texts, EncodeRecord lays out the
 * payload in little-endian fields and frames it with base::FrameRecord, and ScanSpool has
 * base::ScanRecordLog walk the frames, decoding each payload with DecodePayload and collecting the
 * records.
 */
#include "recorder/record.h"

#include "base/record_log.h"

namespace recorder {
namespace {

constexpr base::RecordLogFormat kSpoolFormat{kSpoolFileMark, 0x52535031, kMaxRecordPayload,
                                             "spool"};

// A null text becomes empty; longer texts keep their first kMaxRecordText (1024) bytes.
std::string Cut(const char* text) {
  if (text == nullptr) return {};
  std::string_view view(text);
  return std::string(view.substr(0, kMaxRecordText));
}

// Least significant byte first: 0x0102 with 2 bytes appends 0x02 then 0x01.
void AppendLe(std::string* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Does no bounds check; callers make sure offset plus count lies within bytes.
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
  // A length of 1025 or more, or one running past the payload, is rejected, so a text is never
  // read beyond the record.
  if (length > kMaxRecordText || *offset + 2 + length > payload.size()) return false;
  text->assign(payload.substr(*offset + 2, length));
  *offset += 2 + length;
  return true;
}

bool DecodePayload(std::string_view payload, Record* record) {
  // 7 bytes are kind, number and port; the three texts that must follow add at least 2 bytes each.
  if (payload.size() < 7) return false;
  uint8_t kind = static_cast<uint8_t>(payload[0]);
  if (kind < static_cast<uint8_t>(RecordKind::kNodeFault) ||
      kind > static_cast<uint8_t>(RecordKind::kEnrolmentError)) {
    return false;
  }
  record->kind = static_cast<RecordKind>(kind);
  // Going back through int32_t restores negative codes: bytes FF FF FF FF read as 0xFFFFFFFF give
  // -1.
  record->number = static_cast<int32_t>(ReadLe(payload, 1, 4));
  record->port = static_cast<uint16_t>(ReadLe(payload, 5, 2));
  size_t offset = 7;
  // Trailing bytes after the third text make the payload bad.
  return ReadText(payload, &offset, &record->first) &&
         ReadText(payload, &offset, &record->second) &&
         ReadText(payload, &offset, &record->third) && offset == payload.size();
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

// Expects texts of at most kMaxRecordText bytes, as the factories make them, since ReadText
// rejects longer ones on reading.
std::string EncodeRecord(const Record& record) {
  std::string payload;
  payload.push_back(static_cast<char>(record.kind));
  AppendLe(&payload, static_cast<uint32_t>(record.number), 4);
  AppendLe(&payload, record.port, 2);
  AppendText(&payload, record.first);
  AppendText(&payload, record.second);
  AppendText(&payload, record.third);
  return base::FrameRecord(kSpoolFormat, payload);
}

bool ScanSpool(std::string_view contents, SpoolScan* scan, std::string* error) {
  *scan = SpoolScan{};
  base::RecordLogScan framing;
  auto decode = [scan](std::string_view payload) {
    Record record;
    if (!DecodePayload(payload, &record)) return false;
    scan->records.push_back(std::move(record));
    return true;
  };
  bool read = base::ScanRecordLog(kSpoolFormat, contents, decode, &framing, error);
  scan->validEnd = framing.validEnd;
  scan->tornTail = framing.tornTail;
  return read;
}

}  // namespace recorder
