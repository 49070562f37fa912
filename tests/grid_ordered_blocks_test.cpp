// Files formatted in blocks on workers: the bytes are those of one thread formatting block after
// block, for any number of workers and blocks, and a failing block stops the write.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "grid/ordered_blocks.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::readFile;
using test::ScratchDirectory;

// Block b writes a run of numbers whose length varies with b (some blocks are empty) to the
// first file, and every third block a line to the second.
void formatBlock(std::size_t block, const std::vector<TextBuffer*>& texts) {
  for (std::size_t n = 0; n < (block * 7919) % 300; ++n) {
    texts[0]->putInt(static_cast<long long>(block * 1000 + n));
    texts[0]->put(' ');
  }
  if (block % 3 == 0) {
    texts[1]->putFixed(block / 8.0);
    texts[1]->put('\n');
  }
}

TEST(OrderedBlocks, SameBytesAsOneThreadForAnyWorkerCount) {
  ScratchDirectory scratch;
  for (std::size_t blocks : {0u, 1u, 5u, 97u}) {
    std::string expected[2];
    for (std::size_t b = 0; b < blocks; ++b) {
      TextBuffer first, second;
      formatBlock(b, {&first, &second});
      expected[0].append(first.data(), first.size());
      expected[1].append(second.data(), second.size());
    }
    for (int threads : {1, 2, 3, 8}) {
      {
        TextWriter a("a.txt", 4096), b("b.txt", 4096);  // small buffers: blocks go straight through
        a.put("head\n");
        writeBlocksInOrder({&a, &b}, blocks, threads, formatBlock);
        a.commit();
        b.commit();
      }
      EXPECT_EQ(readFile("a.txt"), "head\n" + expected[0]) << blocks << " blocks, " << threads << " threads";
      EXPECT_EQ(readFile("b.txt"), expected[1]) << blocks << " blocks, " << threads << " threads";
    }
  }
}

TEST(OrderedBlocks, AFailingBlockStopsTheWriteAndIsRethrown) {
  ScratchDirectory scratch;
  for (int threads : {1, 4}) {
    std::atomic<int> formatted{0};
    TextWriter out("out.txt");
    EXPECT_THROW(writeBlocksInOrder({&out}, 1000, threads,
                                    [&](std::size_t block, const std::vector<TextBuffer*>& texts) {
                                      if (block == 40) throw std::runtime_error("block 40");
                                      texts[0]->putInt(static_cast<long long>(block));
                                      ++formatted;
                                    }),
                 std::runtime_error);
    // The workers stop within a window of the failure instead of formatting the rest.
    EXPECT_LT(formatted.load(), 100) << threads << " threads";
  }
  EXPECT_THROW(writeFilesConcurrently(3, 6,
                                      [](int file, int) {
                                        if (file == 2) throw std::runtime_error("file 2");
                                      }),
               std::runtime_error);
}

}  // namespace
}  // namespace varnelo
