#include "tools/node-service/gallery_log.h"

#include "tools/node-service/byte_order.h"
#include "tools/node-service/crc32.h"

namespace nodeservice {
namespace {

constexpr uint32_t kRecordMark = 0x52474E31;

enum class RecordCheck { kGood, kBadBytes, kMalformed };

const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

void AppendIdentifier(std::string* out, const std::string& identifier) {
  out->push_back(static_cast<char>(identifier.size()));
  out->append(identifier);
}

bool ReadIdentifier(std::string_view payload, size_t* offset, std::string* identifier) {
  if (*offset >= payload.size()) return false;
  size_t length = static_cast<uint8_t>(payload[*offset]);
  if (length == 0 || length > kMaxRecordIdentifier || *offset + 1 + length > payload.size()) {
    return false;
  }
  identifier->assign(payload.substr(*offset + 1, length));
  *offset += 1 + length;
  return true;
}

bool DecodePayload(std::string_view payload, GalleryRecord* record) {
  if (payload.empty()) return false;
  uint8_t kind = static_cast<uint8_t>(payload[0]);
  size_t offset = 1;
  if (!ReadIdentifier(payload, &offset, &record->dId) ||
      !ReadIdentifier(payload, &offset, &record->oId)) {
    return false;
  }
  std::string_view rest = payload.substr(offset);
  if (kind == static_cast<uint8_t>(RecordKind::kDeletion)) {
    record->kind = RecordKind::kDeletion;
    return rest.empty();
  }
  record->kind = RecordKind::kEnrolment;
  return kind == static_cast<uint8_t>(RecordKind::kEnrolment) &&
         ParseDescriptor(Bytes(rest), rest.size(), &record->descriptor);
}

// Checks the record at the start of bytes; on success *size is its length with the head.
RecordCheck CheckRecord(std::string_view bytes, GalleryRecord* record, size_t* size,
                        std::string* reason) {
  if (bytes.size() < kRecordHeadSize) {
    *reason = "incomplete record head";
    return RecordCheck::kBadBytes;
  }
  uint32_t mark = base::ReadLe32(Bytes(bytes));
  uint32_t length = base::ReadLe32(Bytes(bytes) + 4);
  uint32_t checksum = base::ReadLe32(Bytes(bytes) + 8);
  if (mark != kRecordMark) {
    *reason = "no record mark";
    return RecordCheck::kBadBytes;
  }
  if (length > kMaxRecordPayload || length > bytes.size() - kRecordHeadSize) {
    *reason = "record length " + std::to_string(length) + " out of range";
    return RecordCheck::kBadBytes;
  }
  std::string_view payload = bytes.substr(kRecordHeadSize, length);
  if (Crc32(Bytes(payload), payload.size()) != checksum) {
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

bool ScanRecords(std::string_view contents, LogScan* scan, std::string* error) {
  size_t offset = kGalleryFileMark.size();
  while (offset < contents.size()) {
    GalleryRecord record;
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

}  // namespace

std::string EncodeRecord(const GalleryRecord& record) {
  std::string payload;
  payload.push_back(static_cast<char>(record.kind));
  AppendIdentifier(&payload, record.dId);
  AppendIdentifier(&payload, record.oId);
  if (record.kind == RecordKind::kEnrolment) payload.append(SerializeDescriptor(record.descriptor));
  std::string bytes;
  bytes.reserve(kRecordHeadSize + payload.size());
  AppendLe32(&bytes, kRecordMark);
  AppendLe32(&bytes, static_cast<uint32_t>(payload.size()));
  AppendLe32(&bytes, Crc32(Bytes(payload), payload.size()));
  bytes.append(payload);
  return bytes;
}

bool ScanGalleryLog(std::string_view contents, LogScan* scan, std::string* error) {
  *scan = LogScan{};
  if (contents.size() < kGalleryFileMark.size()) {
    if (kGalleryFileMark.substr(0, contents.size()) != contents) {
      *error = "not a gallery file";
      return false;
    }
    scan->tornTail = !contents.empty();
    return true;
  }
  if (contents.substr(0, kGalleryFileMark.size()) != kGalleryFileMark) {
    *error = "not a gallery file";
    return false;
  }
  return ScanRecords(contents, scan, error);
}

}  // namespace nodeservice
