#include "store/broker_store.h"

#include <cstring>

namespace store {

// Recognises, by prefix, node error texts that report an unreadable image. A null text matches
// neither phrase, so the result is false.
bool IsImageExtractionError(const char* text) {
  static constexpr const char* kPhrases[] = {"Failed extracting template from image",
                                             "Error creating bitmap from JPG image"};
  for (const char* phrase : kPhrases) {
    if (text != nullptr && strncmp(text, phrase, strlen(phrase)) == 0) return true;
  }
  return false;
}

}  // namespace store
