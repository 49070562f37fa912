#include "app/config_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <locale>

namespace varnelo {

namespace {
constexpr const char* kWhitespace = " \n\t\v\r\f";

std::string cutComment(const std::string& line, const std::string& comment) {
  return line.substr(0, line.find(comment));
}
}  // namespace

ConfigFile::ConfigFile(const std::string& fileName, std::string delimiterText, std::string commentText,
                       std::string endMarkerText)
    : delimiter(std::move(delimiterText)), comment(std::move(commentText)), endMarker(std::move(endMarkerText)) {
  std::ifstream in(fileName);
  if (!in.is_open()) throw file_not_found{fileName};
  parse(in);
}

void ConfigFile::trim(std::string& text) {
  const std::size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  const std::size_t last = text.find_last_not_of(kWhitespace);
  text = text.substr(first, last - first + 1);
}

void ConfigFile::parse(std::istream& in) {
  std::string lookAhead;
  while (!in.fail() || !lookAhead.empty()) {
    std::string line;
    if (!lookAhead.empty()) {
      line.swap(lookAhead);
    } else {
      std::getline(in, line);
    }
    line = cutComment(line, comment);
    if (!endMarker.empty() && line.find(endMarker) != std::string::npos) return;
    const std::size_t at = line.find(delimiter);
    if (at == std::string::npos) continue;
    std::string key = line.substr(0, at);
    std::string value = line.substr(at + delimiter.size());

    // Following lines without a delimiter continue the value, up to a blank line.
    while (in.good()) {
      std::getline(in, lookAhead);
      std::string trimmed = lookAhead;
      trim(trimmed);
      if (trimmed.empty()) break;
      const std::string uncommented = cutComment(lookAhead, comment);
      if (uncommented.find(delimiter) != std::string::npos) break;
      if (!endMarker.empty() && uncommented.find(endMarker) != std::string::npos) break;
      trimmed = uncommented;
      trim(trimmed);
      if (!trimmed.empty()) value += "\n";
      value += uncommented;
      lookAhead.clear();
    }
    trim(key);
    trim(value);
    contents[key] = value;
  }
}

std::string ConfigFile::read(const std::string& key) const {
  const auto it = contents.find(key);
  if (it == contents.end()) throw key_not_found{key};
  return it->second;
}

std::string ConfigFile::read(const std::string& key, const std::string& defaultValue) const {
  const auto it = contents.find(key);
  return it == contents.end() ? defaultValue : it->second;
}

bool ConfigFile::read(const std::string& key, bool defaultValue) const {
  const auto it = contents.find(key);
  if (it == contents.end()) return defaultValue;
  std::string upper = it->second;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static const char* const falseWords[] = {"FALSE", "F", "NO", "N", "0", "NONE"};
  for (const char* word : falseWords)
    if (upper == word) return false;
  return true;
}

template <class T>
T ConfigFile::readNumber(const std::string& key, T defaultValue) const {
  const auto it = contents.find(key);
  if (it == contents.end()) return defaultValue;
  std::istringstream in(it->second);
  in.imbue(std::locale::classic());
  T value{};
  in >> value;
  if (in.fail()) throw bad_value{key, it->second};
  return value;
}

double ConfigFile::read(const std::string& key, double defaultValue) const { return readNumber(key, defaultValue); }
int ConfigFile::read(const std::string& key, int defaultValue) const { return readNumber(key, defaultValue); }

unsigned ConfigFile::read(const std::string& key, unsigned defaultValue) const {
  // Stream input would wrap a negative value around to a huge capacity; refuse it instead.
  const auto it = contents.find(key);
  if (it != contents.end() && it->second.find('-') != std::string::npos &&
      it->second.find('-') < it->second.find_first_of("0123456789"))
    throw bad_value{key, it->second};
  return readNumber(key, defaultValue);
}

}  // namespace varnelo
