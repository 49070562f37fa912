// The parallel building blocks of the patch indexes: every chunk runs once, errors reach the
// caller, and the count-then-fill grid equals a serial build for any number of workers.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>

#include "grid/error.h"
#include "surface/patch_index.h"

namespace varnelo {
namespace {

TEST(ParallelChunks, CoversEveryItemOnceAndRethrows) {
  for (int workers : {1, 3, 8}) {
    std::vector<std::atomic<int>> seen(1001);
    parallelChunks(workers, seen.size(), 17, [&](int worker, std::size_t first, std::size_t end) {
      EXPECT_GE(worker, 0);
      EXPECT_LT(worker, workers);
      EXPECT_LE(end - first, 17u);
      for (std::size_t i = first; i < end; ++i) ++seen[i];
    });
    for (const auto& n : seen) EXPECT_EQ(n.load(), 1);
    EXPECT_THROW(parallelChunks(workers, 100, 1,
                                [](int, std::size_t first, std::size_t) {
                                  if (first == 57) throw Error("chunk 57");
                                }),
                 Error);
  }
  parallelChunks(4, 0, 8, [](int, std::size_t, std::size_t) { FAIL() << "no items, no chunk"; });
}

// Items are boxes of buckets on a 23 x 7 grid (slab = row); each bucket lists the items whose
// box covers it, in increasing item order.
TEST(CountThenFill, EqualsTheSerialListsForAnyWorkerCount) {
  constexpr std::size_t rows = 23, columns = 7;
  struct Box {
    int row0, row1, col0, col1;
  };
  std::mt19937 random(5);
  std::vector<Box> boxes(500);
  for (Box& b : boxes) {
    b.row0 = static_cast<int>(random() % rows);
    b.row1 = std::min<int>(rows - 1, b.row0 + static_cast<int>(random() % 4));
    b.col0 = static_cast<int>(random() % columns);
    b.col1 = std::min<int>(columns - 1, b.col0 + static_cast<int>(random() % 3));
  }
  std::vector<std::vector<int>> expected(rows * columns);
  for (std::size_t i = 0; i < boxes.size(); ++i)
    for (int r = boxes[i].row0; r <= boxes[i].row1; ++r)
      for (int c = boxes[i].col0; c <= boxes[i].col1; ++c) expected[r * columns + c].push_back(static_cast<int>(i));
  std::size_t fullest = 0;
  for (const auto& list : expected) fullest = std::max(fullest, list.size());

  auto visit = [&](std::size_t i, std::size_t low, std::size_t high, auto&& emit) {
    const int r0 = std::max(boxes[i].row0, static_cast<int>(low)), r1 = std::min(boxes[i].row1, static_cast<int>(high));
    for (int r = r0; r <= r1; ++r)
      for (int c = boxes[i].col0; c <= boxes[i].col1; ++c) emit(static_cast<std::size_t>(r) * columns + c);
  };
  for (int workers : {1, 2, 5, 16}) {
    std::vector<std::size_t> offsets;
    std::vector<int> entries;
    countThenFill(
        workers, rows, columns, boxes.size(), fullest, "full", offsets, visit,
        [&](std::size_t total) {
          entries.assign(total, -1);
          return true;
        },
        [&](std::size_t position, std::size_t i) { entries[position] = static_cast<int>(i); });
    ASSERT_EQ(offsets.size(), rows * columns + 1);
    for (std::size_t b = 0; b < rows * columns; ++b)
      EXPECT_EQ(std::vector<int>(entries.begin() + offsets[b], entries.begin() + offsets[b + 1]), expected[b])
          << "bucket " << b << ", " << workers << " workers";
    // One entry less of capacity than the fullest bucket needs.
    try {
      countThenFill(
          workers, rows, columns, boxes.size(), fullest - 1, "bucket full", offsets, visit,
          [](std::size_t) { return true; }, [](std::size_t, std::size_t) {});
      ADD_FAILURE() << "no overflow with " << workers << " workers";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "bucket full");
    }
  }
}

}  // namespace
}  // namespace varnelo
