#ifndef VARNELO_GRID_TEXT_BUFFER_H
#define VARNELO_GRID_TEXT_BUFFER_H

// Text formatted into memory. Numbers come out exactly as printf's "%d" and "%f" would, without
// going through the C stream machinery for every value. A plain TextBuffer grows as it fills; a
// TextWriter (grid/text_writer.h) is one whose full buffer goes to its file instead, so the same
// formatting code serves a file and a block of text formatted ahead on a worker.

#include <cstddef>
#include <memory>
#include <string>

namespace varnelo {

class TextBuffer {
 public:
  // Not zero-filled: small outputs touch only the pages they use.
  explicit TextBuffer(std::size_t initialBytes = 1 << 16);
  virtual ~TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  TextBuffer(TextBuffer&&) = default;
  TextBuffer& operator=(TextBuffer&&) = default;

  void put(char c) {
    if (used_ == capacity_) makeRoom(1);
    buffer_[used_++] = c;
  }
  void put(const char* text);
  void put(const std::string& text) { append(text.data(), text.size()); }
  void append(const char* data, std::size_t length);
  void putInt(long long value);                   // "%d"
  void putFixed(double value, int decimals = 6);  // "%.Nf"; "%f" is six decimals

  // Direct access for hot loops: room for at least `bytes` characters at the returned pointer;
  // hand the end of what was written back through release().
  char* claim(std::size_t bytes) {
    if (capacity_ - used_ < bytes) makeRoom(bytes);
    return buffer_.get() + used_;
  }
  void release(const char* end) { used_ = static_cast<std::size_t>(end - buffer_.get()); }

  // What is held (for a plain buffer: everything put since the last clear).
  const char* data() const { return buffer_.get(); }
  std::size_t size() const { return used_; }
  void clear() { used_ = 0; }

 protected:
  // Called when fewer than `bytes` characters are free; afterwards at least `bytes` are. A plain
  // buffer grows (at least doubling, so that appending stays linear).
  virtual void makeRoom(std::size_t bytes);
  void grow(std::size_t bytes);
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

}  // namespace varnelo

#endif
