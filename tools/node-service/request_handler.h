// The answers of the Node Service: one request message in, one response message out.
//
// A request is the 138-byte request header (code, D_ID, O_ID, threshold, option, eye positions)
// and its body; a response is a 138-byte head whose first byte is the answer code, followed by
// what that code carries (see nodeproto/node_messages.h). What the requests mean here:
// - Enroll (140): files the image's template under (D_ID, O_ID); 170 for a new entry, 176 when
//   it replaced the template already filed under that pair. D_ID and O_ID must have 1 to 49
//   characters and no comma, since they travel in the comma-separated hit text.
// - Verify (141): 171 with the match flag (score >= threshold) and the score against the template
//   filed under (D_ID, O_ID); 255 when there is none.
// Every image is a face: the largest face found in it, or the face around the eye positions the
// request carries (face_engine.h); scores follow descriptor.h. An image without a face, or whose
// face cannot be analysed, answers 255 "Failed extracting template from image. <why>" for every
// request kind, never an empty hit list.
// - Delete (142): 172, also when nothing was filed under the pair (so a delete can be repeated).
// - Search (143) and SearchVariantA (150): the whole gallery. SearchVariantB (151): only the
//   templates filed under the request's D_ID. SearchAgainstList (152): only the templates whose
//   O_ID is in the request's list (O_IDs separated by commas, blanks around them ignored).
//   All answer 173: hits with score >= threshold, best first, at most 255, as "D_ID,O_ID,score,".
// - HowMany (144): 174 with the number of templates as decimal text.
// - Compare (145): 175 with the score of the two images.
// With a record table (record_table.h), enrolments and deletions go through it, so that
// Z7_FR_Record lists the pairs this node holds; an enrolment of a pair listed under another
// node's bucket, and any enrolment or deletion while the table cannot be reached, answer 255.
// Failures answer 255 with one line of text; an image that cannot be decoded gives a text that
// begins "Failed extracting template from image". The option byte is not used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/node-service/face_engine.h"
#include "tools/node-service/gallery.h"
#include "tools/node-service/record_table.h"

namespace nodeservice {

// What one request was and how it was answered, for the request log.
struct RequestSummary {
  int code = -1;  // -1 when the message was too short to carry one
  std::string dId;
  std::string oId;
  uint8_t answer = 0;
  std::string detail;
};

// records may be null: the gallery alone, no table kept.
std::string HandleRequest(const uint8_t* message, size_t length, Gallery& gallery,
                          RecordTable* records, FaceEngine& faces, RequestSummary* summary);

}  // namespace nodeservice
