// Taking the fields of a received request body out, with every field checked to lie inside it.
//
// The receive buffer holds the body and one zero byte after it, so that an ObjectFilterList that
// runs to the end of the body is terminated there. No function here reads a byte outside the body.
#pragma once

#include <cstdint>

#include "frontend/client_protocol.h"

namespace frontend {

struct RequestFields {
  uint8_t msgCode = 0;
  char D_ID[kIdentifierSize] = {};  // copies, cut to 49 characters and zero-terminated
  char O_ID[kIdentifierSize] = {};
  EyePositions eyes;   // of the (first) image; zeros for kinds without them
  EyePositions eyes2;  // of the second image of CompareWithEyes
  uint8_t* image = nullptr;
  int32_t imageLength = 0;
  uint8_t* image2 = nullptr;
  int32_t image2Length = 0;
  const char* objectFilterList = nullptr;
};

// The fields that the image checks read before anything else (the first image length, and the
// EyePositions in front of it) lie inside the body. On failure writes a text and returns false.
bool FirstLengthInside(const uint8_t* body, uint32_t bodyLength, char* error, int32_t size);

// The second image's length field of a Compare (at body offset 105 + L1) lies inside the body.
// Call after the first image has passed its check.
bool CompareSecondLengthInside(const uint8_t* body, uint32_t bodyLength, char* error, int32_t size);

// Checks every fixed field and every declared image length of the body's kind against the body
// and fills fields. Kinds outside 120..135 only get their MsgCode. On failure writes a text of
// its own and returns false.
bool TakeRequestFields(uint8_t* body, uint32_t bodyLength, RequestFields* fields, char* error,
                       int32_t size);

}  // namespace frontend
