/*
 * Formats text and numbers into one growing character array. append and the number formatters
 * claim enough room, write at the returned pointer and release the actual end. A claim may
 * reallocate the array, so pointers from earlier claims or data() must not be used after it.
 */
#include "grid/text_buffer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace varnelo {

TextBuffer::TextBuffer(std::size_t initialBytes)
    : buffer_(new char[std::max<std::size_t>(initialBytes, 4096)]),
      capacity_(std::max<std::size_t>(initialBytes, 4096)) {}

void TextBuffer::grow(std::size_t bytes) {
  if (bytes <= capacity_) return;
  std::unique_ptr<char[]> larger(new char[bytes]);
  std::copy(buffer_.get(), buffer_.get() + used_, larger.get());
  buffer_.swap(larger);
  capacity_ = bytes;
}

// With 4096 bytes of capacity and 4000 used, a claim of 200 needs 4200 and gets 8192.
void TextBuffer::makeRoom(std::size_t bytes) { grow(std::max(used_ + bytes, 2 * capacity_)); }

void TextBuffer::append(const char* data, std::size_t length) {
  char* cursor = claim(length);
  std::memcpy(cursor, data, length);
  release(cursor + length);
}

void TextBuffer::put(const char* text) { append(text, std::strlen(text)); }

void TextBuffer::putInt(long long value) {
  if (value >= 0 && value < 10) {  // most map entries
    put(static_cast<char>('0' + value));
    return;
  }
  // A 64-bit value needs at most 19 digits and a sign, so 24 characters suffice.
  char* cursor = claim(24);
  release(std::to_chars(cursor, cursor + 24, value).ptr);
}

void TextBuffer::putFixed(double value, int decimals) {
  if (!std::isfinite(value) || std::fabs(value) >= 1e300) {
    char text[512];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    put(text);
    return;
  }
  // Below 1e300 in magnitude "%.Nf" needs at most 301 digits, a sign, a point and the decimals.
  const std::size_t room = 320 + static_cast<std::size_t>(std::max(decimals, 0));
  char* cursor = claim(room);
  release(std::to_chars(cursor, cursor + room, value, std::chars_format::fixed, decimals).ptr);
}

}  // namespace varnelo
