/*
 * Loads a parameter file into a map of trimmed text keys and values, and converts a value only
 * when a typed read asks for it. The constructor reads the whole file and hands it to parse; set
 * can then replace entries before the reads. A malformed number is therefore reported at its read,
 * not at loading, while a malformed line stops the loading. Failures are thrown as Error.
 */
#include "app/config_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>

#include "grid/error.h"

namespace varnelo {

namespace {
constexpr const char* kWhitespace = " \n\t\v\r\f";
}  // namespace

ConfigFile::ConfigFile(const std::string& fileName, std::string delimiterText, std::string commentText,
                       std::string endMarkerText)
    : name(fileName),
      delimiter(std::move(delimiterText)),
      comment(std::move(commentText)),
      endMarker(std::move(endMarkerText)) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in.is_open()) throw Error("Cannot read " + fileName);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error("Cannot read " + fileName);
  parse(text);
}

// The private default constructor leaves the in-class delimiter, comment and end marker in place;
// no file is opened.
ConfigFile ConfigFile::empty(const std::string& name) {
  ConfigFile config;
  config.name = name;
  return config;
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

// Works line by line; the binary read leaves '\r' on lines ending in "\r\n", and trimming removes
// it.
void ConfigFile::parse(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::size_t lineNumber = 0;
  while (std::getline(in, line)) {
    // Counts blank and comment lines too, so the number in an error matches the one an editor
    // shows.
    ++lineNumber;
    // Editors on some systems start UTF-8 files with a byte-order mark.
    if (lineNumber == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    // Comments are cut before the end marker is looked for, so a commented-out marker does not end
    // the file. A value cannot hold the comment text either: "a#b" is stored as "a".
    if (!comment.empty()) line = line.substr(0, line.find(comment));
    // The marker counts anywhere in the line, and the rest of the file is not even checked for
    // errors.
    if (!endMarker.empty() && line.find(endMarker) != std::string::npos) return;
    const std::size_t at = line.find(delimiter);
    if (at == std::string::npos) {
      std::string rest = line;
      trim(rest);
      if (rest.empty()) continue;
      throw Error("Line " + std::to_string(lineNumber) + " of " + name + " is not KEY " + delimiter + " VALUE: \"" +
                      rest + "\"",
                  {"Each setting takes one line; " + comment + " starts a comment"});
    }
    std::string key = line.substr(0, at);
    std::string value = line.substr(at + delimiter.size());
    trim(key);
    trim(value);
    // A repeated key keeps its last value.
    contents[key] = value;
  }
}

// Trims like parse but cuts no comment, so a value set this way may contain '#'.
void ConfigFile::set(const std::string& key, const std::string& value) {
  std::string k = key;
  std::string v = value;
  trim(k);
  trim(v);
  contents[k] = v;
}

void ConfigFile::badValue(const std::string& key, const std::string& value) const {
  throw Error("Cannot read value \"" + value + "\" of key " + key + " in " + name);
}

std::string ConfigFile::read(const std::string& key) const {
  const auto it = contents.find(key);
  if (it == contents.end()) throw Error("Missing required key " + key + " in " + name);
  return it->second;
}

std::string ConfigFile::read(const std::string& key, const std::string& defaultValue) const {
  const auto it = contents.find(key);
  return it == contents.end() ? defaultValue : it->second;
}

// An unrecognised word, or a key present with an empty value, reads as true.
bool ConfigFile::read(const std::string& key, bool defaultValue) const {
  const auto it = contents.find(key);
  if (it == contents.end()) return defaultValue;
  std::string upper = it->second;
  // toupper needs an unsigned char value, since a negative char would be undefined behaviour.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static const char* const falseWords[] = {"FALSE", "F", "NO", "N", "0", "NONE", "OFF"};
  for (const char* word : falseWords)
    if (upper == word) return false;
  return true;
}

// Used by the double, int and unsigned reads. A present but empty or out-of-range value throws
// instead of falling back to the default.
template <class T>
T ConfigFile::readNumber(const std::string& key, T defaultValue) const {
  const auto it = contents.find(key);
  if (it == contents.end()) return defaultValue;
  std::istringstream in(it->second);
  // The classic locale keeps '.' as the decimal point whatever the global locale is.
  in.imbue(std::locale::classic());
  T value{};
  in >> value;
  // The number must be the whole value: "2,5" would otherwise be read as 2.
  if (in.fail() || !(in >> std::ws).eof()) badValue(key, it->second);
  return value;
}

double ConfigFile::read(const std::string& key, double defaultValue) const { return readNumber(key, defaultValue); }
int ConfigFile::read(const std::string& key, int defaultValue) const { return readNumber(key, defaultValue); }

unsigned ConfigFile::read(const std::string& key, unsigned defaultValue) const {
  // Stream input would wrap a negative value around to a huge capacity; refuse it instead.
  const auto it = contents.find(key);
  // Only a '-' ahead of the first digit is caught here: "-5" has them at 0 and 1. In "5-3" it
  // comes later, and readNumber refuses the leftover text.
  if (it != contents.end() && it->second.find('-') != std::string::npos &&
      it->second.find('-') < it->second.find_first_of("0123456789"))
    badValue(key, it->second);
  return readNumber(key, defaultValue);
}

}  // namespace varnelo
