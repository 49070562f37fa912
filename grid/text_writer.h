#ifndef VARNELO_GRID_TEXT_WRITER_H
#define VARNELO_GRID_TEXT_WRITER_H

// Buffered text output for large map files: the formatting of grid/text_buffer.h, with a full
// buffer going to the file.
//
// The file is written under a temporary name and renamed into place by commit(), so a run that
// dies half-way never leaves a truncated file under the final name. A file that cannot be created
// or written throws Error naming it: a failed write fails the run.

#include <cstdio>
#include <string>

#include "grid/temporary_files.h"
#include "grid/text_buffer.h"

namespace varnelo {

class TextWriter : public TextBuffer {
 public:
  // Creates the temporary file; throws Error when it cannot be created.
  explicit TextWriter(std::string fileName, std::size_t bufferBytes = 1 << 22);
  ~TextWriter() override;  // discards the temporary file unless commit() succeeded

  bool isOpen() const { return file_ != nullptr; }
  const std::string& fileName() const { return fileName_; }

  // Appends `length` characters; a long run goes to the file straight from `data`, after what
  // the buffer holds, instead of being copied through the buffer.
  void write(const char* data, std::size_t length);

  // Flushes, closes and renames the file into place. Any failed write, close or rename throws
  // Error naming the file (the temporary is removed).
  void commit();

 private:
  // The buffer goes to the file first; it grows only for a claim larger than itself.
  void makeRoom(std::size_t bytes) override;
  void flush();

  std::string fileName_;
  TemporaryFile temporary_;
  std::FILE* file_ = nullptr;
  int error_ = 0;  // errno of the first failed write
};

}  // namespace varnelo

#endif
