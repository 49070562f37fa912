// The parallel block reader of the text mesh formats against the line reader it stands for.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mesh/text_lines.h"

namespace varnelo {
namespace {

// Each test gets its own temporary directory with one text file. write() fills it, and serial()
// reads it back through a fresh TextLines to give the list that visitNonBlank must reproduce, so
// write() has to run first.
class TextLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/varnelo-text-lines-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/t.txt";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    std::remove(dir_.c_str());
  }
  // The temporary stream is closed at the end of the statement, so the text is on file before a
  // reader opens it.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // The non-blank lines as repeated nextNonBlank calls give them.
  std::vector<std::string> serial() {
    TextLines lines(path_);
    std::vector<std::string> all;
    std::string line;
    while (lines.nextNonBlank(line)) all.push_back(line);
    return all;
  }
  std::string dir_, path_;
};

// Text with every case the line reader cuts in its own way: lines of 1022, 1023, 1024 and 2047
// characters, NUL bytes, CR LF ends, blank and white-space lines, no final newline.
std::string awkwardText() {
  std::string text = "header\n";
  for (int i = 0; i < 400; ++i) {
    text += std::to_string(i) + " " + std::to_string(i * 0.25) + " -7e-3";
    switch (i % 9) {
      case 0: text += "\r\n"; break;
      case 1: text += "\n\n   \t \n"; break;
      case 2: text += " " + std::string(1022 - 1 - std::to_string(i).size(), 'x') + "\n"; break;
      case 3: text += std::string(1023, 'y') + "\n"; break;
      case 4: text += std::string(2047, 'z') + "\n"; break;
      // The explicit length of 5 keeps the NUL and what follows; built from the bare literal, the
      // string would end after the a.
      case 5: text += std::string("a\0b c", 5) + "\n"; break;
      case 6: text += std::string(1023 - 3, ' ') + "\n"; break;
      default: text += "\n";
    }
  }
  return text + "last line without newline";
}

TEST_F(TextLinesTest, BlocksGiveTheLinesOfTheLineReaderForAnyBlockSizeAndWorkers) {
  write(awkwardText());
  const std::vector<std::string> expected = serial();
  // Counted by newlines the text has only 402 non-blank lines: the header, 400 numbered ones and
  // the last. More than 500 entries therefore means that the reader cut long lines into pieces.
  ASSERT_GT(expected.size(), 500u);
  for (std::size_t block : {std::size_t(1), std::size_t(100), std::size_t(1500), std::size_t(1) << 16,
                            std::size_t(0)}) {
    for (int workers : {1, 3}) {
      for (std::size_t count : {expected.size(), expected.size() - 5, expected.size() + 7}) {
        TextLines lines(path_);
        std::vector<std::string> got;
        // The first callback must have grown got before a line with that index arrives, and must
        // not run while a worker stores, since resize may move the strings. The workers need no
        // lock as long as they store at different indices.
        const TextLines::Scan scan = lines.visitNonBlank(
            count, workers, [&](std::size_t end) { got.resize(end); },
            [&](std::size_t index, const char* line) {
              got[index] = line;
              return true;
            },
            block);
        const std::size_t n = std::min(count, expected.size());
        EXPECT_FALSE(scan.refused);
        ASSERT_EQ(scan.visited, n) << "block " << block << " workers " << workers;
        ASSERT_EQ(got.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], expected[i]) << "line " << i << " block " << block;
      }
    }
  }
}

TEST_F(TextLinesTest, ReportsTheFirstRefusedLineAndContinuesAfterARealHeader) {
  write(awkwardText());
  std::vector<std::string> expected = serial();
  // Scan indices start at the line after the header, so dropping it here makes expected[index]
  // line up.
  expected.erase(expected.begin());  // the header, read first with next()
  for (int workers : {1, 4}) {
    for (std::size_t block : {std::size_t(97), std::size_t(0)}) {
      TextLines lines(path_);
      std::string header;
      ASSERT_TRUE(lines.next(header));
      ASSERT_EQ(header, "header");
      std::mutex seen;
      const TextLines::Scan scan = lines.visitNonBlank(
          expected.size(), workers, [](std::size_t) {},
          [&](std::size_t index, const char* line) {
            std::lock_guard<std::mutex> lock(seen);
            EXPECT_EQ(line, expected[index]);
            return index != 555 && index != 500 && index != 501;  // the first refused is 500
          },
          block);
      EXPECT_TRUE(scan.refused);
      EXPECT_EQ(scan.visited, 500u);
      EXPECT_EQ(scan.refusedLine, expected[500]);
    }
  }
}

}  // namespace
}  // namespace varnelo
