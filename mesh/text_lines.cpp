#include "mesh/text_lines.h"

#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace varnelo {

TextLines::TextLines(const std::string& fileName) : file_(std::fopen(fileName.c_str(), "r")) {}

bool TextLines::next(std::string& line) {
  line.clear();
  if (!file_) return false;
  char buffer[1024];
  if (!std::fgets(buffer, sizeof buffer, file_.get())) return false;
  line.assign(buffer);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

bool TextLines::nextNonBlank(std::string& line) {
  while (next(line)) {
    if (!isBlank(line)) return true;
  }
  return false;
}

bool isBlank(const std::string& line) {
  for (char c : line) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

namespace {

// The white space strtof and strtol skip before a number (isspace in the C locale).
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The end of the text's first word: a number never spans white space, so from_chars needs to
// see no further, and a long line is not measured once per number.
inline const char* tokenEnd(const char* p) {
  while (*p != '\0' && !isSpace(*p)) ++p;
  return p;
}

// One float read as std::strtof would read it, on the quicker std::from_chars where the two agree
// (plain decimal text, correctly rounded by both); hexadecimal text, a leading '+', a value out
// of range and anything from_chars refuses go to strtof itself. Returns the end of the number, or
// nullptr when there is none.
const char* readFloat(const char* cursor, float& value) {
  const char* p = cursor;
  while (isSpace(*p)) ++p;
  if ((*p >= '0' && *p <= '9') || *p == '-' || *p == '.') {
    const std::from_chars_result result = std::from_chars(p, tokenEnd(p), value);
    if (result.ec == std::errc() && *result.ptr != 'x' && *result.ptr != 'X') return result.ptr;
  }
  char* stop = nullptr;
  value = std::strtof(cursor, &stop);
  return stop == cursor ? nullptr : stop;
}

}  // namespace

bool parseFloats(const char* text, int count, float* values) {
  const char* cursor = text;
  for (int n = 0; n < count; ++n) {
    float value = 0;
    const char* end = readFloat(cursor, value);
    if (!end || !std::isfinite(value)) return false;
    values[n] = value;
    cursor = end;
  }
  return true;
}

bool parseInts(const char* text, int count, int* values) {
  const char* cursor = text;
  for (int n = 0; n < count; ++n) {
    // strtol's reading: white space, an optional sign, decimal digits; out of the int range fails.
    const char* p = cursor;
    while (isSpace(*p)) ++p;
    if (*p == '+' && p[1] >= '0' && p[1] <= '9') ++p;
    int value = 0;
    const std::from_chars_result result = std::from_chars(p, tokenEnd(p), value);
    if (result.ec != std::errc()) return false;
    values[n] = value;
    cursor = result.ptr;
  }
  return true;
}

}  // namespace varnelo
