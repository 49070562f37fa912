// The parallel building blocks of the patch indexes: every chunk runs once, errors reach the
// caller, and the count-then-fill grid equals a serial build for any number of workers; and the
// patch index itself: its clamped cell lookup, its buckets against a brute-force listing, its
// independence of the worker count and its capacity.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "grid/error.h"
#include "surface/auxiliary_grid_size.h"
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

// Five cells of 0.5 centred on -2, -1.5, ..., 0: each takes the coordinates within a quarter
// of its centre (a half-way point goes up), the border cells also everything beyond.
TEST(PatchLattice, CellIsTheNearestCentreClampedAtBothEnds) {
  const int axes[3] = {2, 0, 1};
  const double centre[3] = {7, 8, -1};
  const PatchLattice lattice = centredLattice(3, axes, centre, 2.0, 5);
  EXPECT_EQ(lattice.axes[0], 2);
  EXPECT_DOUBLE_EQ(lattice.origin[0], -2);
  EXPECT_DOUBLE_EQ(lattice.origin[1], 6);
  EXPECT_DOUBLE_EQ(lattice.side, 0.5);
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double q;
    int cell;
  } cases[] = {{-2, 0},     {-2.2, 0}, {-2.25, 0}, {-2.3, 0}, {-1e300, 0}, {-inf, 0},
               {std::nan(""), 0},     {-1.76, 0}, {-1.75, 1}, {-1.74, 1}, {-1.5, 1}, {-0.26, 3},
               {-0.25, 4}, {0, 4},    {0.3, 4},   {1e300, 4}, {inf, 4}};
  for (const auto& c : cases) EXPECT_EQ(lattice.cell(0, c.q), c.cell) << c.q;
  // A point is looked up by its coordinates on the lattice's axes, the first slowest.
  const double point[3] = {6.5, 100, -1.5};  // x -> axis 1, y -> axis 2 (clamped), z -> axis 0
  EXPECT_EQ(lattice.bucketOf(point), lattice.bucket(1, 1, 4));
  EXPECT_EQ(lattice.bucket(1, 1, 4), (1 * 5 + 1) * 5 + 4u);
}

// Items are balls, some reaching beyond the lattice or lying wholly outside it. The entry of an
// item in a cell records the cell, so the test also sees that make() is told the right one.
struct BallIndexCase {
  PatchLattice lattice;
  std::vector<std::array<double, 4>> balls;  // centre, radius
};

BallIndexCase ballCase(int dims, std::size_t count) {
  BallIndexCase c;
  const int axes[3] = {1, 2, 0};
  const double centre[3] = {1, -2, 3};
  c.lattice = centredLattice(dims, axes, centre, 1 / 1.5, 7);
  if (dims == 3) c.lattice.cells[2] = 4;  // not cubic, so that a swapped axis shows
  std::mt19937 random(11);
  std::uniform_real_distribution<double> where(-9, 9), size(0, 2.5);
  c.balls.resize(count);
  for (auto& b : c.balls) b = {centre[0] + where(random), centre[1] + where(random), centre[2] + where(random), size(random)};
  return c;
}

struct CellEntry {
  int item = -1, i = -1, j = -1, k = -1;
};

// Per-run counters past this budget send the build by slabs of the first axis.
const std::size_t kDefaultBudget = PatchIndex<CellEntry>().runCounterBudget;

void buildBalls(PatchIndex<CellEntry>& index, const BallIndexCase& c, int workers, std::size_t capacity,
                std::size_t* reserved = nullptr, std::size_t budget = kDefaultBudget) {
  index.lattice = c.lattice;
  index.runCounterBudget = budget;
  const PatchLattice& l = index.lattice;
  index.build(
      workers, c.balls.size(), capacity, "bucket full",
      [&](std::size_t item, int low[3], int high[3]) {
        const auto& b = c.balls[item];
        for (int n = 0; n < l.dims; ++n) {
          low[n] = l.cell(n, b[l.axes[n]] - b[3]);
          high[n] = l.cell(n, b[l.axes[n]] + b[3]);
        }
        return item % 7 != 3;  // every seventh item from the fourth is listed nowhere
      },
      [](std::size_t item, const int* at, std::size_t) { return CellEntry{static_cast<int>(item), at[0], at[1], at[2]}; },
      [&](std::size_t total) {
        if (reserved) *reserved = total;
      });
}

// A cell's extent on lattice axis n: a side around its centre, unbounded outwards at the borders.
bool overlaps(const PatchLattice& l, int n, int cell, double lo, double hi) {
  const double from = cell == 0 ? -HUGE_VAL : l.centre(n, cell) - l.side / 2;
  const double to = cell == l.cells[n] - 1 ? HUGE_VAL : l.centre(n, cell) + l.side / 2;
  return lo < to && hi >= from;
}

TEST(PatchIndex, BucketsListWhatOverlapsThemInItemOrderForAnyWorkerCount) {
  // In 3D enough balls that several workers split them into runs, unless the counter budget is
  // too small, when the balls are first sorted out to the slab tasks (some reach several); in 2D
  // so few that the workers take slabs of rows in any case.
  for (const auto& setup : {std::make_pair(2, kDefaultBudget), std::make_pair(3, kDefaultBudget), std::make_pair(3, std::size_t{0})}) {
    const int dims = setup.first;
    const BallIndexCase c = ballCase(dims, dims == 3 ? 20000 : 400);
    const PatchLattice& l = c.lattice;
    ASSERT_EQ(l.bucketCount(), dims == 3 ? 7u * 7 * 4 : 7u * 7);
    // Brute force: every bucket against every ball's box.
    std::vector<std::vector<int>> expected(l.bucketCount());
    for (int i = 0; i < l.cells[0]; ++i)
      for (int j = 0; j < l.cells[1]; ++j)
        for (int k = 0; k < l.cells[2]; ++k) {
          const int at[3] = {i, j, k};
          for (std::size_t item = 0; item < c.balls.size(); ++item) {
            bool in = item % 7 != 3;
            for (int n = 0; n < dims && in; ++n) {
              const double x = c.balls[item][l.axes[n]], r = c.balls[item][3];
              in = overlaps(l, n, at[n], x - r, x + r);
            }
            if (in) expected[l.bucket(i, j, k)].push_back(static_cast<int>(item));
          }
        }
    std::size_t fullest = 0, total = 0;
    for (const auto& list : expected) {
      fullest = std::max(fullest, list.size());
      total += list.size();
    }
    ASSERT_GT(fullest, 5u);
    std::vector<CellEntry> serial;
    for (int workers : {1, 3, 8}) {
      PatchIndex<CellEntry> index;
      std::size_t reserved = 0;
      buildBalls(index, c, workers, bucketCapacity(UNLIMITED_CELL_CAPACITY), &reserved, setup.second);
      EXPECT_EQ(reserved, total);
      ASSERT_EQ(index.bucketCount(), l.bucketCount());
      EXPECT_EQ(index.largestBucket(), fullest);
      for (std::size_t b = 0; b < l.bucketCount(); ++b) {
        std::vector<int> listed;
        for (const CellEntry& e : index.bucket(b)) {
          listed.push_back(e.item);
          EXPECT_EQ(l.bucket(e.i, e.j, dims == 3 ? e.k : 0), b);
          if (dims == 2) {
            EXPECT_EQ(e.k, 0);
          }
        }
        EXPECT_EQ(listed, expected[b]) << dims << "D bucket " << b << ", " << workers << " workers";
      }
      // Every point of a listed ball's box finds the ball in the bucket it is looked up in.
      std::mt19937 random(3);
      std::uniform_real_distribution<double> unit(-1, 1);
      for (std::size_t item = 0; item < c.balls.size(); item += 5) {
        if (item % 7 == 3) continue;
        const auto& ball = c.balls[item];
        const double point[3] = {ball[0] + ball[3] * unit(random), ball[1] + ball[3] * unit(random),
                                 ball[2] + ball[3] * unit(random)};
        bool found = false;
        for (const CellEntry& e : index.bucketAt(point)) found = found || e.item == static_cast<int>(item);
        EXPECT_TRUE(found) << item;
      }
      if (workers == 1) {
        serial.assign(index.entries.begin(), index.entries.end());
      } else {
        ASSERT_EQ(index.entries.size(), serial.size());
        for (std::size_t e = 0; e < serial.size(); ++e) EXPECT_EQ(index.entries[e].item, serial[e].item);
      }
    }
  }
}

// A capacity only binds when set: the fullest bucket fits exactly, one less throws the kind's
// message whatever the worker count, and an unset capacity takes any number.
TEST(PatchIndex, OverflowsOnlyPastASetCapacity) {
  const BallIndexCase c = ballCase(3, 20000);
  PatchIndex<CellEntry> probe;
  buildBalls(probe, c, 1, bucketCapacity(UNLIMITED_CELL_CAPACITY));
  const std::size_t fullest = probe.largestBucket();
  for (int workers : {1, 3}) {
    PatchIndex<CellEntry> index;
    EXPECT_NO_THROW(buildBalls(index, c, workers, bucketCapacity(static_cast<unsigned>(fullest))));
    EXPECT_EQ(index.entries.size(), probe.entries.size());
    try {
      buildBalls(index, c, workers, bucketCapacity(static_cast<unsigned>(fullest - 1)));
      ADD_FAILURE() << "no overflow with " << workers << " workers";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "bucket full");
      EXPECT_FALSE(index.built());  // nothing half counted is left to look up
    }
  }
  EXPECT_EQ(bucketCapacity(UNLIMITED_CELL_CAPACITY), std::numeric_limits<std::size_t>::max());
  // An index of no items still answers every lookup, with nothing.
  PatchIndex<CellEntry> empty;
  empty.lattice = c.lattice;
  const double far[3] = {1e9, -1e9, 0};
  EXPECT_TRUE(empty.bucketAt(far).empty());
  empty.buildEmpty();
  EXPECT_TRUE(empty.built());
  EXPECT_TRUE(empty.bucketAt(far).empty());
  EXPECT_EQ(empty.largestBucket(), 0u);
}

// A build into the memory of a larger or a smaller last one lists what a fresh index lists, by
// runs and by slabs: nothing of the last build's counts or entries is left over.
TEST(PatchIndex, ARebuildInTheLastOnesMemoryEqualsAFreshBuild) {
  for (std::size_t budget : {kDefaultBudget, std::size_t{0}})
    for (int workers : {1, 3}) {
      PatchIndex<CellEntry> reused;
      for (std::size_t count : {20000, 3000, 12000}) {
        const BallIndexCase c = ballCase(3, count);
        buildBalls(reused, c, workers, bucketCapacity(UNLIMITED_CELL_CAPACITY), nullptr, budget);
        PatchIndex<CellEntry> fresh;
        buildBalls(fresh, c, workers, bucketCapacity(UNLIMITED_CELL_CAPACITY), nullptr, budget);
        ASSERT_EQ(reused.offsets.size(), fresh.offsets.size());
        EXPECT_TRUE(std::equal(fresh.offsets.begin(), fresh.offsets.end(), reused.offsets.begin()))
            << count << " balls, " << workers << " workers, budget " << budget;
        ASSERT_EQ(reused.entries.size(), fresh.entries.size());
        for (std::size_t e = 0; e < fresh.entries.size(); ++e)
          ASSERT_EQ(reused.entries[e].item, fresh.entries[e].item) << count << " balls, entry " << e;
      }
    }
}

}  // namespace
}  // namespace varnelo
