// Image checks of a request before it reaches the Node Services.
//
// A check works on a view of the receive buffer: the image's 32-bit little-endian length L stands
// at view offset 101 and the image data begins at view offset 105. The caller guarantees that the
// length field itself lies inside the message; the checks verify that the image does
// (105 + L <= messageLength). A failing check writes its text into the error buffer (at most
// size - 1 characters) and returns false; a passing check leaves the buffer alone.
#pragma once

#include <cstdint>

#include "store/broker_store.h"

namespace frontend {

// True when the image lies inside the message, L >= 4, and it begins with 'B' 'M'.
bool ValidateBitmapBuffer(const uint8_t* view, uint32_t messageLength, char* error, int32_t size);

// True when the image lies inside the message, L >= 4 and it begins with FF D8. A missing or
// damaged end-of-image marker is mended in place (the last two bytes become FF D9).
bool ValidateImageBuffer(uint8_t* view, uint32_t messageLength, char* error, int32_t size);

// The JPEG checks of request processing: as ValidateImageBuffer with L >= 3 and the JPG texts.
bool ValidateJpegBuffer(uint8_t* view, uint32_t messageLength, char* error, int32_t size);

// Whether an error text reports a bad image; shared with the store's fault recording.
using store::IsImageExtractionError;

}  // namespace frontend
