/*
 * Answers one Node Service request message. HandleRequest checks the length, decodes the fixed
 * header into a Request, and Dispatch sends it by code to one handler per request kind. Each
 * handler builds an Answer: the code, the bytes after the response head, and a detail line for the
 * log. Images and the object list are length-prefixed blocks read in order after the header.
 * Enroll and Delete go through the record table when one is given and otherwise to the gallery;
 * Verify, Search, HowMany and Compare always use the gallery directly.
 */
#include "tools/node-service/request_handler.h"

#include <cstring>

#include "nodeproto/node_messages.h"
#include "tools/node-service/byte_order.h"
#include "tools/node-service/face_engine.h"

namespace nodeservice {
namespace {

// The trailing space lets the face engine's reason be appended as one sentence.
constexpr const char* kExtractionFailure = "Failed extracting template from image. ";

// data and length cover the whole message, header included, so that the block readers can walk
// past the header.
struct Request {
  const uint8_t* data = nullptr;
  size_t length = 0;
  uint8_t code = 0;
  std::string dId;
  std::string oId;
  uint32_t threshold = 0;
  nodeproto::EyePositions eyes;   // of the (first) image
  nodeproto::EyePositions eyes2;  // of a compare's second image
};

struct ImageView {
  const uint8_t* data = nullptr;
  size_t length = 0;
};

// What the handlers hand back: an answer code and the bytes after the response head.
struct Answer {
  // A default Answer is a failure, so HandleRequest starts from an error code until Dispatch
  // replaces it.
  uint8_t code = nodeproto::kErrorResult;
  std::string body;
  std::string detail;
};

Answer Failure(const std::string& text) {
  // The same text goes into the body for the client and into the detail for the request log.
  return {nodeproto::kErrorResult, text, text};
}

std::string IdentifierAt(const uint8_t* message, size_t offset) {
  const char* field = reinterpret_cast<const char*>(message + offset);
  // Reading stops at the first NUL or after kIdentifierSize - 1 bytes, so a field with no
  // terminator still gives a bounded string.
  return std::string(field, strnlen(field, nodeproto::kIdentifierSize - 1));
}

// The 32-bit length at *offset and the bytes it announces; moves *offset past them.
bool ReadBlock(const Request& request, size_t* offset, ImageView* block) {
  // The first test keeps the subtraction from wrapping; for a 100-byte message at offset 98 only 2
  // bytes remain, fewer than the 4 of a length, so it fails.
  if (*offset > request.length || request.length - *offset < 4) return false;
  uint32_t length = base::ReadLe32(request.data + *offset);
  // The comparison uses the bytes remaining rather than offset + 4 + length, which could overflow
  // for a large announced length; at offset 138 in a 200-byte message, 58 bytes remain, so an
  // announced length of 100 is refused.
  if (length > request.length - *offset - 4) return false;
  block->data = request.data + *offset + 4;
  block->length = length;
  *offset += 4 + length;
  return true;
}

bool ReadImage(const Request& request, size_t* offset, ImageView* image, std::string* error) {
  // An image of zero bytes is refused in the same way as a length that overruns the message.
  if (ReadBlock(request, offset, image) && image->length > 0) return true;
  *error = "Malformed request: the image length does not fit the message.";
  return false;
}

// What the request log says of a face: how it was found.
std::string FaceNote(const FaceFound& found) {
  if (found.fromEyes) return "face from the given eyes";
  std::string note = std::to_string(found.faceWidth) + " px face";
  if (found.faces > 1) note += ", the largest of " + std::to_string(found.faces);
  return note;
}

// Where enrolments and deletions go (through the record table when the node keeps one), and
// what finds the faces.
struct Store {
  Gallery& gallery;
  RecordTable* records;
  FaceEngine& faces;
};

bool Extract(const Store& store, const ImageView& image, const nodeproto::EyePositions& eyes,
             Descriptor* descriptor, std::string* notes, std::string* error) {
  FaceFound found;
  std::string reason;
  if (!store.faces.Describe(image.data, image.length, eyes, &found, &reason)) {
    *error = kExtractionFailure + reason;
    return false;
  }
  *descriptor = found.descriptor;
  *notes += (notes->empty() ? "" : "; ") + FaceNote(found);
  return true;
}

// The descriptor of the one image that follows the request header.
bool ProbeOf(const Request& request, const Store& store, Descriptor* probe, std::string* notes,
             std::string* error) {
  // The probe is always the first block after the header, so it comes before any object list.
  size_t offset = nodeproto::kRequestHeaderSize;
  ImageView image;
  return ReadImage(request, &offset, &image, error) &&
         Extract(store, image, request.eyes, probe, notes, error);
}

// A log detail followed by the face notes.
std::string WithNotes(const std::string& detail, const std::string& notes) {
  return notes.empty() ? detail : detail + " (" + notes + ")";
}

bool IdentifierUsable(const std::string& identifier) {
  // A comma is refused because identifiers come back in comma-separated hit text; an empty
  // identifier is refused as well.
  return !identifier.empty() && identifier.find(',') == std::string::npos;
}

Answer Enroll(const Request& request, const Store& store) {
  // The identifiers are checked before any face work, so a bad pair fails quickly.
  if (!IdentifierUsable(request.dId) || !IdentifierUsable(request.oId)) {
    return Failure("Enroll needs a D_ID and an O_ID of 1 to 49 characters without commas.");
  }
  Descriptor descriptor;
  bool replaced = false;
  std::string error, notes;
  if (!ProbeOf(request, store, &descriptor, &notes, &error)) return Failure(error);
  bool enrolled =
      store.records != nullptr
          ? store.records->Enroll(request.dId, request.oId, descriptor, &replaced, &error)
          : store.gallery.Enroll(request.dId, request.oId, descriptor, &replaced, &error);
  if (!enrolled) return Failure(error);
  if (replaced) return {nodeproto::kEnrolledFlagged, "", WithNotes("replaced", notes)};
  return {nodeproto::kEnrolled, "", WithNotes("enrolled", notes)};
}

Answer Verify(const Request& request, const Store& store) {
  Descriptor probe;
  bool found = false;
  int score = 0;
  std::string error, notes;
  if (!ProbeOf(request, store, &probe, &notes, &error) ||
      !store.gallery.Score(request.dId, request.oId, probe, &found, &score, &error)) {
    return Failure(error);
  }
  if (!found) return Failure("No template enrolled under this D_ID and O_ID.");
  // Match means the score is at least the threshold; with threshold 60 and score 72 the flag byte
  // is 1.
  bool match = static_cast<uint32_t>(score) >= request.threshold;
  // The body is one flag byte followed by the score as a 32-bit little-endian value.
  std::string body(1, static_cast<char>(match ? 1 : 0));
  AppendLe32(&body, static_cast<uint32_t>(score));
  return {nodeproto::kVerified, body,
          WithNotes((match ? "match, score " : "no match, score ") + std::to_string(score), notes)};
}

Answer Delete(const Request& request, const Store& store) {
  bool existed = false;
  std::string error;
  bool removed = store.records != nullptr
                     ? store.records->Remove(request.dId, request.oId, &existed, &error)
                     : store.gallery.Remove(request.dId, request.oId, &existed, &error);
  if (!removed) return Failure(error);
  // Success whether or not the pair existed; only the log detail differs.
  return {nodeproto::kDeleted, "", existed ? "deleted" : "not enrolled"};
}

std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  // For "  ab\t", begin is 2 and end is 3, so the result is "ab".
  return text.substr(begin, end - begin + 1);
}

std::set<std::string> ObjectList(const char* text, size_t length) {
  std::set<std::string> oIds;
  // The list ends at its first NUL or at the block's length, whichever comes first.
  std::string list(text, strnlen(text, length));
  size_t start = 0;
  // The <= test lets the item after the last comma be read; for "a, b,,a" the items are "a", "b",
  // "" and "a", and the set keeps {a, b}.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = Trimmed(list.substr(start, comma - start));
    if (!item.empty()) oIds.insert(item);
    start = comma + 1;
  }
  return oIds;
}

bool FilterOf(const Request& request, SearchFilter* filter, std::string* error) {
  // Any other search code leaves the filter as it was constructed.
  if (request.code == nodeproto::kSearchVariantBRequest) {
    filter->scope = SearchScope::kOneDId;
    filter->dId = request.dId;
  } else if (request.code == nodeproto::kSearchAgainstListRequest) {
    size_t offset = nodeproto::kRequestHeaderSize;
    ImageView image, list;
    // The image is read here only to step past it, because the list follows it.
    if (!ReadImage(request, &offset, &image, error)) return false;
    if (!ReadBlock(request, &offset, &list)) {
      *error = "Malformed request: the list length does not fit the message.";
      return false;
    }
    filter->scope = SearchScope::kObjectList;
    filter->oIds = ObjectList(reinterpret_cast<const char*>(list.data), list.length);
  }
  return true;
}

Answer Search(const Request& request, const Store& store) {
  SearchFilter filter;
  Descriptor probe;
  std::vector<GalleryHit> hits;
  std::string error, notes;
  // The filter is read first, so a malformed list fails before the costly face extraction.
  if (!FilterOf(request, &filter, &error) || !ProbeOf(request, store, &probe, &notes, &error) ||
      !store.gallery.Search(probe, request.threshold, filter, &hits, &error)) {
    return Failure(error);
  }
  std::string body;
  // The body holds the hit count as a little-endian 32-bit value, then "D_ID,O_ID,score," for each
  // hit, then a NUL; two hits give "D1,a,80,D2,b,65," after the count.
  AppendLe32(&body, static_cast<uint32_t>(hits.size()));
  for (const GalleryHit& hit : hits) {
    body += hit.dId + "," + hit.oId + "," + std::to_string(hit.score) + ",";
  }
  body.push_back('\0');
  return {nodeproto::kSearchResult, body, WithNotes(std::to_string(hits.size()) + " hits", notes)};
}

Answer HowMany(Gallery& gallery) {
  size_t count = 0;
  std::string error;
  if (!gallery.Count(&count, &error)) return Failure(error);
  std::string text = std::to_string(count);
  // The count travels as NUL-terminated decimal text, for example "12\0".
  return {nodeproto::kHowManyResult, text + '\0', "count " + text};
}

Answer Compare(const Request& request, const Store& store) {
  size_t offset = nodeproto::kRequestHeaderSize;
  ImageView first, second;
  Descriptor firstDescriptor, secondDescriptor;
  std::string error, notes;
  // Both blocks are read before either face is extracted, so a malformed second length costs no
  // face work; the second image uses eyes2.
  if (!ReadImage(request, &offset, &first, &error) ||
      !ReadImage(request, &offset, &second, &error) ||
      !Extract(store, first, request.eyes, &firstDescriptor, &notes, &error) ||
      !Extract(store, second, request.eyes2, &secondDescriptor, &notes, &error)) {
    return Failure(error);
  }
  int score = MatchScore(firstDescriptor, secondDescriptor);
  std::string body;
  AppendLe32(&body, static_cast<uint32_t>(score));
  return {nodeproto::kCompareResult, body, WithNotes("score " + std::to_string(score), notes)};
}

Answer Dispatch(const Request& request, const Store& store) {
  Gallery& gallery = store.gallery;
  switch (request.code) {
    case nodeproto::kEnrollRequest:
      return Enroll(request, store);
    case nodeproto::kVerifyRequest:
      return Verify(request, store);
    case nodeproto::kDeleteRequest:
      return Delete(request, store);
    case nodeproto::kSearchRequest:
    case nodeproto::kSearchVariantARequest:
    case nodeproto::kSearchVariantBRequest:
    case nodeproto::kSearchAgainstListRequest:
      return Search(request, store);
    case nodeproto::kHowManyRequest:
      return HowMany(gallery);
    case nodeproto::kCompareRequest:
      return Compare(request, store);
    default:
      // Any code not listed, including a response code sent as a request, is answered with a
      // failure that names it.
      return Failure("Unknown request code " + std::to_string(request.code) + ".");
  }
}

}  // namespace

std::string HandleRequest(const uint8_t* message, size_t length, Gallery& gallery,
                          RecordTable* records, FaceEngine& faces, RequestSummary* summary) {
  Answer answer;
  // When the message is too short, the summary's code and identifiers are left as the caller
  // supplied them, and only the answer and detail are set.
  if (length < nodeproto::kRequestHeaderSize) {
    answer = Failure("Malformed request: " + std::to_string(length) +
                     " bytes, shorter than the request header.");
  } else {
    Request request;
    request.data = message;
    request.length = length;
    request.code = message[nodeproto::kRequestCodeOffset];
    request.dId = IdentifierAt(message, nodeproto::kDIdOffset);
    request.oId = IdentifierAt(message, nodeproto::kOIdOffset);
    request.threshold = base::ReadLe32(message + nodeproto::kThresholdOffset);
    // The eye positions are copied as raw bytes into the nodeproto structs.
    std::memcpy(&request.eyes, message + nodeproto::kEyesOffset, sizeof request.eyes);
    std::memcpy(&request.eyes2, message + nodeproto::kEyes2Offset, sizeof request.eyes2);
    summary->code = request.code;
    summary->dId = request.dId;
    summary->oId = request.oId;
    answer = Dispatch(request, Store{gallery, records, faces});
  }
  summary->answer = answer.code;
  summary->detail = answer.detail;
  // The head is zero-filled up to kResponseBodyOffset, with only the answer code in byte 0, and
  // the body follows it.
  std::string response(nodeproto::kResponseBodyOffset, '\0');
  response[0] = static_cast<char>(answer.code);
  return response + answer.body;
}

}  // namespace nodeservice
