/*
 * Turns gallery records into framed log payloads and back. EncodeRecord writes a kind byte, each
 * identifier as a length byte followed by its text, and the serialized descriptor for enrolments
 * only, then hands the payload to base::FrameRecord. ScanGalleryLog refuses files that start with
 * the grid mark. It runs base::ScanRecordLog with a callback that decodes each payload and appends
 * it to scan->records, and it copies the framing result's validEnd and tornTail whether or not the
 * scan succeeded.
 */
#include "tools/node-service/gallery_log.h"

#include "tools/node-service/byte_order.h"

namespace nodeservice {
namespace {

constexpr base::RecordLogFormat kGalleryFormat{kGalleryFileMark, 0x52474E31, kMaxRecordPayload,
                                               "gallery"};

const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

void AppendIdentifier(std::string* out, const std::string& identifier) {
  // One length byte, so this relies on callers keeping identifiers short; Gallery::Enroll limits
  // them to kMaxIdentifierChars.
  out->push_back(static_cast<char>(identifier.size()));
  out->append(identifier);
}

// Reads a length byte and then that many characters. For payload bytes [kind, 3, 'a', 'b', 'c', …]
// it starts at offset 1, reads "abc" and leaves offset at 5. A zero length, one above
// kMaxRecordIdentifier, or one that runs past the payload is rejected.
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
    // A deletion carries no descriptor, so any bytes left over make the record bad.
    return rest.empty();
  }
  record->kind = RecordKind::kEnrolment;
  // Any kind other than 1 or 2 is rejected here even though record->kind was set above;
  // ParseDescriptor decides whether the remaining bytes form a valid descriptor.
  return kind == static_cast<uint8_t>(RecordKind::kEnrolment) &&
         ParseDescriptor(Bytes(rest), rest.size(), &record->descriptor);
}

}  // namespace

std::string EncodeRecord(const GalleryRecord& record) {
  std::string payload;
  payload.push_back(static_cast<char>(record.kind));
  AppendIdentifier(&payload, record.dId);
  AppendIdentifier(&payload, record.oId);
  if (record.kind == RecordKind::kEnrolment) payload.append(SerializeDescriptor(record.descriptor));
  return base::FrameRecord(kGalleryFormat, payload);
}

bool ScanGalleryLog(std::string_view contents, LogScan* scan, std::string* error) {
  *scan = LogScan{};
  // A shorter file that matches the start of the grid mark is not caught here and goes on to the
  // framing scan.
  if (contents.substr(0, kGridGalleryFileMark.size()) == kGridGalleryFileMark) {
    *error =
        "it holds brightness-grid templates of an earlier version of this node, which cannot be "
        "matched against faces; move the file aside and enrol the faces again";
    return false;
  }
  base::RecordLogScan framing;
  auto decode = [scan](std::string_view payload) {
    GalleryRecord record;
    // Returning false hands the payload back to the framing scan as a bad record; whether it
    // becomes a torn tail or a failure is decided by ScanRecordLog.
    if (!DecodePayload(payload, &record)) return false;
    scan->records.push_back(std::move(record));
    return true;
  };
  bool read = base::ScanRecordLog(kGalleryFormat, contents, decode, &framing, error);
  // Copied even when the scan failed.
  scan->validEnd = framing.validEnd;
  scan->tornTail = framing.tornTail;
  return read;
}

}  // namespace nodeservice
