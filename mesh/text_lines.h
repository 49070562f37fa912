#ifndef VARNELO_MESH_TEXT_LINES_H
#define VARNELO_MESH_TEXT_LINES_H

// Line-oriented reading of the text mesh formats (OFF, MSMS) and the number parsing they share.

#include <cstddef>
#include <cstdio>
#include <functional>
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

  // What visitNonBlank did.
  struct Scan {
    std::size_t visited = 0;  // lines visited and accepted, in index order
    bool refused = false;     // visit refused line `visited` (else the file ended, or all were read)
    std::string refusedLine;  // that line, as next() would return it
  };
  // Hands the next `count` non-blank lines, exactly as repeated nextNonBlank calls would return
  // them, to visit(index, line) (index 0..count-1, line NUL-terminated without its line end) on
  // up to `workers` threads. The file is read in blocks; before each block, grow(end) is called
  // on the calling thread with the end of the block's index range, so that the caller can make
  // room for what it holds: a count announced by a header is never trusted with memory. visit
  // may run for several lines at once and must write only what belongs to its index; it returns
  // false to refuse a line, and the scan then reports the first refused line in index order
  // (lines after it may have been visited too). The lines after the last one counted stay unread
  // by this object: next() is not meant to be called after a scan. blockBytes (0 = 8 MB) is the
  // read size; a block is cut into slices of whole lines for the workers.
  Scan visitNonBlank(std::size_t count, int workers, const std::function<void(std::size_t end)>& grow,
                     const std::function<bool(std::size_t index, const char* line)>& visit,
                     std::size_t blockBytes = 0);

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
