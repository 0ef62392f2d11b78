// Placing text values into statement texts.
//
// The broker builds its statements as texts with the values in them (the ODBC layer offers no
// parameters). A text value goes between single quotes with every embedded single quote doubled,
// so that no value can end the literal and change what the statement does. That is the whole of
// the quoting only while the server treats backslashes in literals as ordinary characters
// (standard_conforming_strings = on, which the schema sets for the broker's role).
#pragma once

#include <cstddef>

namespace db {

// The longest text value the broker places into a statement: host names, node error texts and
// request identifiers all fit.
constexpr size_t kMaxSqlTextValue = 255;
// Room for the longest value with every character doubled, and its terminator.
constexpr size_t kEscapedTextSize = 2 * kMaxSqlTextValue + 1;

// Writes text (cut to kMaxSqlTextValue characters; null counts as empty) with every single quote
// doubled into out (kEscapedTextSize bytes), for use between the single quotes of a statement.
void EscapeSqlText(const char* text, char (&out)[kEscapedTextSize]);

}  // namespace db
