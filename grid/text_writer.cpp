#include "grid/text_writer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace varnelo {

TextWriter::TextWriter(std::string fileName, std::size_t bufferBytes)
    : fileName_(std::move(fileName)),
      temporary_(fileName_),
      buffer_(new char[bufferBytes < 4096 ? 4096 : bufferBytes]),
      capacity_(bufferBytes < 4096 ? 4096 : bufferBytes) {
  file_ = std::fopen(temporary_.name().c_str(), "wb");
  if (!file_) throwWriteError(fileName_, errno);
}

TextWriter::~TextWriter() {
  if (file_) std::fclose(file_);  // the temporary is removed by its owner
}

void TextWriter::grow(std::size_t bytes) {
  std::unique_ptr<char[]> larger(new char[bytes]);
  std::copy(buffer_.get(), buffer_.get() + used_, larger.get());
  buffer_.swap(larger);
  capacity_ = bytes;
}

void TextWriter::flush() {
  if (!file_ || used_ == 0) {
    used_ = 0;
    return;
  }
  if (std::fwrite(buffer_.get(), 1, used_, file_) != used_ && error_ == 0) error_ = errno ? errno : EIO;
  used_ = 0;
}

void TextWriter::put(const char* text) {
  const std::size_t length = std::strlen(text);
  if (length > capacity_) {
    flush();
    if (file_ && std::fwrite(text, 1, length, file_) != length && error_ == 0) error_ = errno ? errno : EIO;
    return;
  }
  reserve(length);
  std::memcpy(buffer_.get() + used_, text, length);
  used_ += length;
}

void TextWriter::putInt(long long value) {
  if (value >= 0 && value < 10) {  // most map entries
    put(static_cast<char>('0' + value));
    return;
  }
  reserve(24);
  const auto result = std::to_chars(buffer_.get() + used_, buffer_.get() + used_ + 24, value);
  used_ = static_cast<std::size_t>(result.ptr - buffer_.get());
}

void TextWriter::putFixed(double value, int decimals) {
  if (!std::isfinite(value) || std::fabs(value) >= 1e300) {
    char text[512];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    put(text);
    return;
  }
  reserve(400);
  const auto result = std::to_chars(buffer_.get() + used_, buffer_.get() + capacity_, value,
                                    std::chars_format::fixed, decimals);
  used_ = static_cast<std::size_t>(result.ptr - buffer_.get());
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
