#include "grid/output_file.h"

#include <cerrno>

#include "grid/error.h"

namespace varnelo {

OutputFile::OutputFile() : std::ostream(nullptr) {
  // Without a buffer every insertion sets badbit and is dropped, which is what a scene that was
  // not asked for wants.
}

OutputFile::OutputFile(const std::string& fileName) : OutputFile() { open(fileName); }

OutputFile::~OutputFile() {
  if (buffer_.is_open()) buffer_.close();
  // temporary_ removes the file unless it was committed.
}

void OutputFile::open(const std::string& fileName) {
  if (temporary_) throw Error("Output file " + temporary_->finalName() + " is already open");
  auto temporary = std::make_unique<TemporaryFile>(fileName);
  errno = 0;
  if (!buffer_.open(temporary->name(), std::ios::out | std::ios::trunc | std::ios::binary))
    throwWriteError(fileName, errno);
  temporary_ = std::move(temporary);
  rdbuf(&buffer_);
  clear();
}

void OutputFile::commit() {
  if (!temporary_) throw Error("Cannot write file: no file open");
  // The reason of a failure seen by an earlier insertion is gone (the stream keeps no errno);
  // a failure seen here, usually a full disk, keeps its own.
  errno = 0;
  flush();
  bool failed = fail();
  int error = errno;
  if (buffer_.close() == nullptr) {
    failed = true;
    if (error == 0) error = errno;
  }
  rdbuf(nullptr);
  std::unique_ptr<TemporaryFile> temporary = std::move(temporary_);
  if (failed) {
    const std::string name = temporary->finalName();
    temporary->discard();
    throwWriteError(name, error);
  }
  temporary->commit();
}

}  // namespace varnelo
