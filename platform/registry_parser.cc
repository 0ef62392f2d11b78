/*
 * Turns REGEDIT4 text into a ParsedRegistry: a map from lower-cased key path to that key's values,
 * each held as a type and raw bytes. ParseRegistryText walks the text line by line, skipping
 * blanks and comments, joining continuation lines and requiring the header first. It then hands
 * key lines to ParseKeyLine, and value lines to ParseValueLine, which splits off the name and lets
 * ParseData decide the type. The first problem stops the parse and fills the RegistryParseError
 * with the line where that entry began and a short reason; keys stored before that point stay in
 * the map.
 */
#include "platform/registry_parser.h"

#include <cctype>
#include <sstream>

namespace platform {
namespace {

// Compared against the lower-cased key name, so the root matches in any letter case.
constexpr const char* kLocalMachine = "hkey_local_machine";

std::string Trim(const std::string& text) {
  // Blanks are spaces, tabs and carriage returns, so files with CRLF line ends parse like files
  // with LF.
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Appends text without its leading and trailing blanks.
void AppendTrimmed(const std::string& text, std::string* out) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return;
  size_t end = text.find_last_not_of(" \t\r");
  out->append(text, begin, end - begin + 1);
}

// Reads a quoted text starting at text[pos] == '"', with \" and \\ escapes. Leaves pos after the
// closing quote.
bool ReadQuoted(const std::string& text, size_t* pos, std::string* out) {
  if (*pos >= text.size() || text[*pos] != '"') return false;
  out->clear();
  // A backslash takes the next character literally, so a doubled backslash yields one backslash
  // and backslash-quote yields a quote; a backslash at the very end or a missing closing quote
  // fails.
  for (size_t i = *pos + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) return false;
      out->push_back(text[++i]);
    } else if (c == '"') {
      *pos = i + 1;
      return true;
    } else {
      out->push_back(c);
    }
  }
  return false;
}

bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  std::stringstream stream(text);
  std::string item;
  // Items are separated by commas; empty text yields no items and so a valid, empty byte list.
  while (std::getline(stream, item, ',')) {
    item = Trim(item);
    if (item.empty() && stream.eof() && !bytes->empty()) break;  // a trailing comma
    // Each item must be one or two hex digits: "a" and "0A" both give 10, while "100" fails.
    if (item.size() < 1 || item.size() > 2) return false;
    for (char c : item) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    bytes->push_back(static_cast<uint8_t>(std::stoul(item, nullptr, 16)));
  }
  return true;
}

bool ParseData(const std::string& data, RegValue* value, std::string* what) {
  if (!data.empty() && data[0] == '"') {
    size_t pos = 0;
    std::string text;
    // Only blanks may follow the closing quote.
    if (!ReadQuoted(data, &pos, &text) || !Trim(data.substr(pos)).empty()) {
      *what = "bad string value";
      return false;
    }
    value->type = RegType::kSz;
    value->data.assign(text.begin(), text.end());
    // A terminating zero is stored, so "abc" becomes 4 bytes.
    value->data.push_back(0);
    return true;
  }
  std::string lower = LowerCase(data);
  if (lower.rfind("dword:", 0) == 0) {
    std::string digits = Trim(data.substr(6));
    // At most 8 hex digits fit in 32 bits, so the number from stoul always fits the cast.
    if (digits.empty() || digits.size() > 8) {
      *what = "bad dword value";
      return false;
    }
    for (char c : digits) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        *what = "bad dword value";
        return false;
      }
    }
    uint32_t number = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
    value->type = RegType::kDword;
    // Stored little-endian: dword:00000102 gives the bytes 02 01 00 00.
    value->data = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                   static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
    return true;
  }
  if (lower.rfind("hex(b):", 0) == 0) {
    // hex(b) is the 64-bit type and must give exactly 8 bytes.
    if (!ParseHexBytes(data.substr(7), &value->data) || value->data.size() != 8) {
      *what = "bad hex(b) value (8 bytes expected)";
      return false;
    }
    value->type = RegType::kQword;
    return true;
  }
  if (lower.rfind("hex:", 0) == 0) {
    if (!ParseHexBytes(data.substr(4), &value->data)) {
      *what = "bad hex value";
      return false;
    }
    value->type = RegType::kBinary;
    return true;
  }
  *what = "unknown value type";
  return false;
}

bool ParseKeyLine(const std::string& line, std::string* path, std::string* what) {
  // Called only for a trimmed line that starts with '[', so the line is never empty and back() is
  // defined.
  if (line.back() != ']') {
    *what = "key line without closing bracket";
    return false;
  }
  std::string name = LowerCase(line.substr(1, line.size() - 2));
  if (name.rfind(kLocalMachine, 0) != 0) {
    path->assign("\x01");  // a key of another root: its values are read and ignored
    return true;
  }
  // Only the end of the name or a backslash may follow the root, so "hkey_local_machinex" fails,
  // while "hkey_local_machine" alone is the root path "".
  std::string rest = name.substr(std::string(kLocalMachine).size());
  if (!rest.empty() && rest[0] != '\\') {
    *what = "unknown root key";
    return false;
  }
  *path = rest.empty() ? "" : rest.substr(1);
  return true;
}

bool ParseValueLine(const std::string& line, std::string* name, RegValue* value,
                    std::string* what) {
  size_t pos = 0;
  // '@' names the default value, which is stored under the empty name.
  if (line[0] == '@') {
    name->clear();
    pos = 1;
  } else if (!ReadQuoted(line, &pos, name)) {
    *what = "bad value name";
    return false;
  }
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  if (pos >= line.size() || line[pos] != '=') {
    *what = "value without '='";
    return false;
  }
  // Blanks after '=' and around the data are dropped before ParseData looks at the first
  // character.
  return ParseData(Trim(line.substr(pos + 1)), value, what);
}

}  // namespace

// Each char is cast to unsigned char before tolower, because tolower needs a value representable
// as unsigned char.
std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool ParseRegistryText(const std::string& text, ParsedRegistry* registry,
                       RegistryParseError* error) {
  registry->keys.clear();
  std::stringstream stream(text);
  std::string raw;
  int lineNumber = 0;
  bool sawHeader = false;
  std::string currentKey;
  bool inKey = false;
  auto fail = [&](int line, const std::string& what) {
    error->line = line;
    error->what = what;
    return false;
  };
  while (std::getline(stream, raw)) {
    ++lineNumber;
    // Errors report the line where an entry began, not the line where its continuation ended.
    int firstLine = lineNumber;
    std::string line = Trim(raw);
    // A comment ends at its line, whatever its last character.
    if (line.empty() || line[0] == ';') continue;
    // A value may continue on the next lines after a trailing backslash (long hex data); each
    // next line is appended in place, so joining stays linear in the length of the value.
    while (!line.empty() && line.back() == '\\' && line[0] != '[') {
      std::string next;
      // A trailing backslash on the last line of the file is an error.
      if (!std::getline(stream, next)) return fail(lineNumber, "continuation at end of file");
      ++lineNumber;
      // The backslash is dropped and the next line is appended without its blanks, so "hex:01,\"
      // followed by "  02" gives "hex:01,02".
      line.pop_back();
      AppendTrimmed(next, &line);
    }
    // A lone backslash joined to an empty line ends up empty and is skipped.
    if (line.empty()) continue;
    if (!sawHeader) {
      // The first line that is not blank and not a comment must be one of the two header forms.
      if (line != "REGEDIT4" && line != "Windows Registry Editor Version 5.00") {
        return fail(firstLine, "missing REGEDIT4 header");
      }
      sawHeader = true;
      continue;
    }
    if (line[0] == '[') {
      std::string what;
      if (!ParseKeyLine(line, &currentKey, &what)) return fail(firstLine, what);
      // operator[] creates the key even when it has no values, so an empty section still exists,
      // and a later section with the same path adds to it.
      if (currentKey != "\x01") registry->keys[currentKey];
      inKey = true;
      continue;
    }
    // Values that come before the first key line are refused.
    if (!inKey) return fail(firstLine, "value outside a key");
    std::string name, what;
    RegValue value;
    if (!ParseValueLine(line, &name, &value, &what)) return fail(firstLine, what);
    // Value names are lower-cased, so they compare without regard to letter case; a repeated name
    // keeps its last value.
    if (currentKey != "\x01") registry->keys[currentKey].values[LowerCase(name)] = value;
  }
  if (!sawHeader && lineNumber > 0) return fail(1, "missing REGEDIT4 header");
  return true;
}

}  // namespace platform
