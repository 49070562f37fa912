#include "grid/text_writer.h"

#include <cerrno>

namespace varnelo {

TextWriter::TextWriter(std::string fileName, std::size_t bufferBytes)
    : TextBuffer(bufferBytes), fileName_(std::move(fileName)), temporary_(fileName_) {
  file_ = std::fopen(temporary_.name().c_str(), "wb");
  if (!file_) throwWriteError(fileName_, errno);
}

TextWriter::~TextWriter() {
  if (file_) std::fclose(file_);  // the temporary is removed by its owner
}

void TextWriter::makeRoom(std::size_t bytes) {
  flush();
  if (capacity() < bytes) grow(bytes);
}

void TextWriter::flush() {
  if (file_ && size() > 0 && std::fwrite(data(), 1, size(), file_) != size() && error_ == 0)
    error_ = errno ? errno : EIO;
  clear();
}

void TextWriter::write(const char* data, std::size_t length) {
  if (length < capacity() / 4) {
    append(data, length);
    return;
  }
  flush();
  if (file_ && length > 0 && std::fwrite(data, 1, length, file_) != length && error_ == 0) error_ = errno ? errno : EIO;
}

void TextWriter::commit() {
  if (!file_) throwWriteError(fileName_, error_);
  flush();
  // A full disk often shows only here, when the C library hands its last block to the system.
  errno = 0;
  if (std::fclose(file_) != 0 && error_ == 0) error_ = errno ? errno : EIO;
  file_ = nullptr;
  if (error_ != 0) {
    temporary_.discard();
    throwWriteError(fileName_, error_);
  }
  temporary_.commit();
}

}  // namespace varnelo
