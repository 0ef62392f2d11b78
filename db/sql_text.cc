/*
 * Copies at most 255 characters, doubling single quotes; 255 quotes fill out with 510 plus the
 * terminator.
 */
#include "db/sql_text.h"

namespace db {

void EscapeSqlText(const char* text, char (&out)[kEscapedTextSize]) {
  size_t length = 0;
  for (size_t i = 0; text != nullptr && text[i] != 0 && i < kMaxSqlTextValue; ++i) {
    if (text[i] == '\'') out[length++] = '\'';
    out[length++] = text[i];
  }
  out[length] = 0;
}

}  // namespace db
