// Reading the hit text of a search answer into SearchHit records.
//
// The text lists the hits as comma-separated fields, three per hit: the D_ID, the O_ID and the
// score, for example "A1,B1,87,A2,B2,75," . A run of commas is one separator and commas at the
// start are skipped, so empty fields do not exist. The fields are taken three at a time while the
// hit index is below hitCount (and below capacity); a hit that lacks its second or third field is
// not stored. Identifiers are cut to 49 characters; the score converts like a decimal integer
// (leading blanks and a sign allowed, conversion stops at the first other character, no digits
// give 0, values beyond 32 bits saturate).
#pragma once

#include <cstdint>

#include "nodeproto/node_messages.h"

namespace nodeproto {

// Zero-fills the first min(hitCount, capacity) records, then reads the text into them. The caller
// keeps hitCount as the result's count even when fewer hits were read; the missing records stay
// zero. Returns the count of hits read. A null text reads as empty.
int32_t ReadSearchHits(const char* text, int32_t hitCount, SearchHit* hits, int capacity);

}  // namespace nodeproto
