#ifndef VARNELO_APP_CONFIG_FILE_H
#define VARNELO_APP_CONFIG_FILE_H

// The parameter file: "key = value" lines with "#" comments, values continued over following
// lines, and an end marker after which nothing is read.

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace varnelo {

class ConfigFile {
 public:
  struct file_not_found {
    std::string filename;
  };
  struct key_not_found {
    std::string key;
  };
  // A present value that does not start with a number of the requested type.
  struct bad_value {
    std::string key;
    std::string value;
  };

  ConfigFile(const std::string& fileName, std::string delimiter = "=", std::string comment = "#",
             std::string endMarker = "EndConfigFile");

  // Typed lookups: the default when the key is absent, otherwise the converted value.
  std::string read(const std::string& key, const std::string& defaultValue) const;
  std::string read(const std::string& key, const char* defaultValue) const {
    return read(key, std::string(defaultValue));
  }
  bool read(const std::string& key, bool defaultValue) const;
  double read(const std::string& key, double defaultValue) const;
  unsigned read(const std::string& key, unsigned defaultValue) const;
  int read(const std::string& key, int defaultValue) const;
  // Text lookup without a default: throws key_not_found when the key is absent.
  std::string read(const std::string& key) const;

  // Sets a key as if the file held it (--set on the command line); the value is used as given.
  void set(const std::string& key, const std::string& value) { contents[key] = value; }

  bool keyExists(const std::string& key) const { return contents.count(key) > 0; }
  // Every key read from the file, in sorted order.
  std::vector<std::string> keys() const {
    std::vector<std::string> all;
    for (const auto& entry : contents) all.push_back(entry.first);
    return all;
  }
  static void trim(std::string& text);

 private:
  void parse(std::istream& in);
  template <class T>
  T readNumber(const std::string& key, T defaultValue) const;

  std::string delimiter;
  std::string comment;
  std::string endMarker;
  std::map<std::string, std::string> contents;
};

}  // namespace varnelo

#endif
