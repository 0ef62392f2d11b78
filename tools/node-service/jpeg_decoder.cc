// JPEG decoding through libjpeg. libjpeg reports fatal errors through an error_exit callback that
// must not return; it jumps back to the setjmp of the step that called the library. Those frames
// hold no object with a destructor, and the caller owns every allocation, so the jump skips no
// clean-up. The image buffer is allocated between the two steps, outside any setjmp.
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
// After jpeglib.h: the message codes.
#include <jerror.h>

#include "tools/node-service/image_decoder.h"

namespace nodeservice {
namespace {

// Bounds on what one image may make the library do.
constexpr long kMaxLibraryMemory = 256L * 1024 * 1024;
constexpr int kMaxScans = 1000;

struct DecoderState {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  jmp_buf jump;
  bool dataEnded = false;  // the data ended before the end-of-image marker
  char message[JMSG_LENGTH_MAX] = {};
};

DecoderState* StateOf(j_common_ptr info) {
  return static_cast<DecoderState*>(info->client_data);
}

void ExitOnError(j_common_ptr info) {
  DecoderState* state = StateOf(info);
  info->err->format_message(info, state->message);
  longjmp(state->jump, 1);
}

// Warnings are not printed; only running out of data matters.
void NoteMessage(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) StateOf(info)->dataEnded = true;
}

// Stops progressive images with an absurd number of scans, which cost time out of proportion.
void LimitScans(j_common_ptr info) {
  j_decompress_ptr decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > kMaxScans) {
    DecoderState* state = StateOf(info);
    snprintf(state->message, sizeof state->message, "more than %d scans", kMaxScans);
    longjmp(state->jump, 1);
  }
}

// The two steps below each hold a setjmp; no object with a destructor lives in their frames, and
// on a library error each destroys the decompressor and returns false.
bool ReadHeader(DecoderState* state, const uint8_t* data, size_t length) {
  jpeg_decompress_struct* info = &state->info;
  info->err = jpeg_std_error(&state->errors);
  state->errors.error_exit = ExitOnError;
  state->errors.emit_message = NoteMessage;
  state->progress.progress_monitor = LimitScans;
  info->client_data = state;
  if (setjmp(state->jump) != 0) {
    jpeg_destroy_decompress(info);
    return false;
  }
  jpeg_create_decompress(info);
  info->mem->max_memory_to_use = kMaxLibraryMemory;
  info->progress = &state->progress;
  jpeg_mem_src(info, data, static_cast<unsigned long>(length));
  jpeg_read_header(info, TRUE);
  info->out_color_space = JCS_RGB;
  return true;
}

bool ReadRows(DecoderState* state, uint8_t* pixels) {
  jpeg_decompress_struct* info = &state->info;
  if (setjmp(state->jump) != 0) {
    jpeg_destroy_decompress(info);
    return false;
  }
  jpeg_start_decompress(info);
  while (info->output_scanline < info->output_height) {
    JSAMPROW row = pixels + static_cast<size_t>(info->output_scanline) * info->output_width * 3;
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
  jpeg_destroy_decompress(info);
  return true;
}

}  // namespace

bool DecodeJpeg(const uint8_t* data, size_t length, RgbImage* image, std::string* error) {
  if (length < 4 || data[0] != 0xFF || data[1] != 0xD8) {
    *error = "not a JPEG image";
    return false;
  }
  auto state = std::make_unique<DecoderState>();
  if (!ReadHeader(state.get(), data, length)) {
    *error = std::string("JPEG decoding failed: ") + state->message;
    return false;
  }
  // The output keeps the stored size: three bytes per pixel.
  JDIMENSION width = state->info.image_width;
  JDIMENSION height = state->info.image_height;
  if (!ImageSizeAllowed(width, height)) {
    jpeg_destroy_decompress(&state->info);
    *error =
        "JPEG size " + std::to_string(width) + "x" + std::to_string(height) + " is not allowed";
    return false;
  }
  image->width = static_cast<int>(width);
  image->height = static_cast<int>(height);
  image->rgb.assign(static_cast<size_t>(width) * height * 3, 0);
  if (!ReadRows(state.get(), image->rgb.data())) {
    *error = std::string("JPEG decoding failed: ") + state->message;
    return false;
  }
  if (state->dataEnded) {
    *error = "JPEG data ends before the end of the image";
    return false;
  }
  return true;
}

bool DecodeImage(const uint8_t* data, size_t length, RgbImage* image, std::string* error) {
  if (length >= 2 && data[0] == 'B' && data[1] == 'M') return DecodeBmp(data, length, image, error);
  if (length >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
    return DecodeJpeg(data, length, image, error);
  }
  *error = "the image is neither a BMP nor a JPEG";
  return false;
}

}  // namespace nodeservice
