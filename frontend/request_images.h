// The image checks of a whole request body, in the order request processing runs them.
#pragma once

#include <cstdint>

namespace frontend {

// Checks the images of a body (its MsgCode at byte 0) by its kind's image check
// (frontend/request_kinds.h): the one image of a BMP-or-JPEG kind, both images of a Compare (each a
// BMP, or else passing the image-buffer checks). The length fields that a check reads are first
// checked to lie inside the body. Other kinds pass. A JPEG's damaged end marker is mended in place.
// On failure writes a text (at most size - 1 characters) and returns false.
bool CheckRequestImages(uint8_t* body, uint32_t length, char* error, int32_t size);

}  // namespace frontend
