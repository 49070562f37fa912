#include "grid/console.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <streambuf>

#include "grid/run_record.h"

namespace varnelo {

namespace {

// The log's stream buffer: forwards everything to the open file (or to standard error) and counts
// the WARNING tags that pass, so every warning written to the log is counted wherever it comes
// from. The tag is found with a rolling window of its length over the characters written.
class CountingBuffer : public std::streambuf {
 public:
  void setTarget(std::streambuf* target) { target_ = target; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    see(ch);
    return target_->sputc(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) see(s[i]);
    return target_->sputn(s, n);
  }
  int sync() override { return target_->pubsync(); }

 private:
  static constexpr const char kTag[] = "<<WARNING>>";
  static constexpr std::size_t kTagLength = sizeof kTag - 1;

  void see(char c) {
    std::memmove(window_, window_ + 1, kTagLength - 1);
    window_[kTagLength - 1] = c;
    if (c == '>' && std::memcmp(window_, kTag, kTagLength) == 0) recordCount("warnings");
  }

  std::streambuf* target_ = std::cerr.rdbuf();
  char window_[kTagLength] = {};
};

struct Log {
  CountingBuffer buffer;
  std::ostream stream{&buffer};
  std::unique_ptr<std::ofstream> file;
  std::string name;
};

Log& log() {
  static Log l;
  return l;
}

}  // namespace

std::ostream& errorLog() { return log().stream; }

bool openErrorLog(const std::string& fileName) {
  auto file = std::make_unique<std::ofstream>(fileName, std::ios::out | std::ios::trunc);
  if (!file->is_open()) return false;
  Log& l = log();
  l.stream.flush();
  l.buffer.setTarget(file->rdbuf());
  l.file = std::move(file);
  l.name = fileName;
  return true;
}

void closeErrorLog() {
  Log& l = log();
  l.stream.flush();
  l.buffer.setTarget(std::cerr.rdbuf());
  if (l.file) l.file->close();
  l.file.reset();
  l.name.clear();
}

const std::string& errorLogName() { return log().name; }

std::ostream& logWarning() { return errorLog() << WARNING; }

}  // namespace varnelo
