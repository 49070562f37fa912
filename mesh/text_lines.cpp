#include "mesh/text_lines.h"

#include <cctype>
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

bool parseFloats(const char* text, int count, float* values) {
  const char* cursor = text;
  for (int n = 0; n < count; ++n) {
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(cursor, &end);
    if (end == cursor || !std::isfinite(value)) return false;
    values[n] = value;
    cursor = end;
  }
  return true;
}

bool parseInts(const char* text, int count, int* values) {
  const char* cursor = text;
  for (int n = 0; n < count; ++n) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(cursor, &end, 10);
    if (end == cursor || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    values[n] = static_cast<int>(value);
    cursor = end;
  }
  return true;
}

}  // namespace varnelo
