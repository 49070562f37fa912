#ifndef VARNELO_GRID_TEXT_WRITER_H
#define VARNELO_GRID_TEXT_WRITER_H

// Buffered text output for large map files. Numbers are formatted exactly as printf's "%d" and
// "%f" would, without going through the C stream machinery for every value.
//
// The file is written under a temporary name and renamed into place by commit(), so a run that
// dies half-way never leaves a truncated file under the final name. A file that cannot be created
// or written throws Error naming it: a failed write fails the run.

#include <cstdio>
#include <string>
#include <memory>

#include "grid/temporary_files.h"

namespace varnelo {

class TextWriter {
 public:
  // Creates the temporary file; throws Error when it cannot be created.
  explicit TextWriter(std::string fileName, std::size_t bufferBytes = 1 << 22);
  ~TextWriter();  // discards the temporary file unless commit() succeeded
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  bool isOpen() const { return file_ != nullptr; }
  const std::string& fileName() const { return fileName_; }

  void put(char c) {
    if (used_ == capacity_) flush();
    buffer_[used_++] = c;
  }
  void put(const char* text);
  void put(const std::string& text) { put(text.c_str()); }
  void putInt(long long value);  // "%d"
  void putFixed(double value, int decimals = 6);  // "%.Nf"; "%f" is six decimals

  // Direct access for hot loops: room for at least `bytes` characters at the returned pointer;
  // hand the end of what was written back through release().
  char* claim(std::size_t bytes) {
    reserve(bytes);
    return buffer_.get() + used_;
  }
  void release(const char* end) { used_ = static_cast<std::size_t>(end - buffer_.get()); }

  // Flushes, closes and renames the file into place. Any failed write, close or rename throws
  // Error naming the file (the temporary is removed).
  void commit();

 private:
  void flush();
  void reserve(std::size_t bytes) {
    if (capacity_ - used_ < bytes) flush();
    if (capacity_ < bytes) grow(bytes);
  }
  void grow(std::size_t bytes);

  std::string fileName_;
  TemporaryFile temporary_;
  std::FILE* file_ = nullptr;
  // Not zero-filled: small files touch only the pages they use.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  int error_ = 0;  // errno of the first failed write
};

}  // namespace varnelo

#endif
