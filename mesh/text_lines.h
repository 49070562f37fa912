#ifndef VARNELO_MESH_TEXT_LINES_H
#define VARNELO_MESH_TEXT_LINES_H

// Line-oriented reading of the text mesh formats (OFF, MSMS) and the number parsing they share.

#include <cstdio>
#include <memory>
#include <string>

namespace varnelo {

class TextLines {
 public:
  explicit TextLines(const std::string& fileName);
  bool isOpen() const { return file_ != nullptr; }

  // Next line without its line end, at most 1023 characters (the rest of a longer line comes
  // back as the following line). False at the end of the file.
  bool next(std::string& line);
  // Next line that holds anything but white space; false at the end of the file.
  bool nextNonBlank(std::string& line);

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
};

bool isBlank(const std::string& line);

// Parse the first `count` white-space separated numbers of `text`; false when one is missing or
// not a number. Floats are read in single precision, as the text formats hold them, and must be
// finite.
bool parseFloats(const char* text, int count, float* values);
bool parseInts(const char* text, int count, int* values);

}  // namespace varnelo

#endif
