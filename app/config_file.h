#ifndef VARNELO_APP_CONFIG_FILE_H
#define VARNELO_APP_CONFIG_FILE_H

// The parameter file: one "key = value" a line, "#" starts a comment, blank lines are skipped and
// a line holding the end marker ends the file. Any other line is an error naming it. Errors are
// varnelo::Error with the console message.

#include <map>
#include <string>
#include <vector>

namespace varnelo {

class ConfigFile {
 public:
  // Reads the file; throws Error("Cannot read FILE") when it cannot be opened, and an Error naming
  // the line of a line that is not "key = value".
  ConfigFile(const std::string& fileName, std::string delimiter = "=", std::string comment = "#",
             std::string endMarker = "EndConfigFile");
  // An empty set of keys (defaults only); `name` names it in messages.
  static ConfigFile empty(const std::string& name);

  // Typed lookups: the default when the key is absent, otherwise the converted value. A number
  // must be the whole value: "2,5" or "2.5 A" throws Error("Cannot read value ... of key ...").
  std::string read(const std::string& key, const std::string& defaultValue) const;
  std::string read(const std::string& key, const char* defaultValue) const {
    return read(key, std::string(defaultValue));
  }
  // false, f, no, n, 0, none and off (any case) are false; any other value is true.
  bool read(const std::string& key, bool defaultValue) const;
  double read(const std::string& key, double defaultValue) const;
  unsigned read(const std::string& key, unsigned defaultValue) const;
  int read(const std::string& key, int defaultValue) const;
  // Text lookup without a default: throws Error("Missing required key KEY in FILE").
  std::string read(const std::string& key) const;

  // Sets a key as if the file held "key = value" (command-line overrides).
  void set(const std::string& key, const std::string& value);

  bool keyExists(const std::string& key) const { return contents.count(key) > 0; }
  // Every key read from the file, in sorted order.
  std::vector<std::string> keys() const {
    std::vector<std::string> all;
    for (const auto& entry : contents) all.push_back(entry.first);
    return all;
  }
  const std::string& fileName() const { return name; }
  static void trim(std::string& text);

 private:
  ConfigFile() = default;
  void parse(const std::string& text);
  [[noreturn]] void badValue(const std::string& key, const std::string& value) const;
  template <class T>
  T readNumber(const std::string& key, T defaultValue) const;

  std::string name;
  std::string delimiter = "=";
  std::string comment = "#";
  std::string endMarker = "EndConfigFile";
  std::map<std::string, std::string> contents;
};

}  // namespace varnelo

#endif
