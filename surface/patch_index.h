#ifndef VARNELO_SURFACE_PATCH_INDEX_H
#define VARNELO_SURFACE_PATCH_INDEX_H

// Parallel building blocks of the surface models and the one patch index every surface kind
// looks its patches up in: a dynamically scheduled loop over chunks of items, the count-then-fill
// construction of a bucket grid split by slabs of its first axis (every worker writes only its
// own buckets and each bucket lists its items in increasing order whatever the number of
// workers), and PatchIndex, a lattice of cubic cells with a compact list of entries per cell.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <thread>
#include <vector>

#include "grid/error.h"
#include "grid/memory.h"
#include "grid/numeric.h"
#include "grid/worker_pool.h"

namespace varnelo {

// Workers for a requested thread count (-1 or below 1: one per core).
inline int modelWorkers(int requested) {
  if (requested >= 1) return requested;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores < 1 ? 1 : static_cast<int>(cores);
}

// Runs work(worker, first, end) over [0, n) in chunks of `chunk` items taken in turn by up to
// `workers` threads (the caller's thread is one of them). The first exception a worker throws
// is rethrown here once all have stopped.
template <class Work>
void parallelChunks(int workers, std::size_t n, std::size_t chunk, Work&& work) {
  if (chunk < 1) chunk = 1;
  const std::size_t chunks = (n + chunk - 1) / chunk;
  const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), chunks));
  if (count <= 1) {
    for (std::size_t c = 0; c < chunks; ++c) work(0, c * chunk, std::min(n, (c + 1) * chunk));
    return;
  }
  std::atomic<std::size_t> next{0};
  runOnWorkers(count, [&](int worker) {
    try {
      for (std::size_t c = next++; c < chunks; c = next++) work(worker, c * chunk, std::min(n, (c + 1) * chunk));
    } catch (...) {
      next = chunks;  // the others stop after their current chunk
      throw;
    }
  });
}

// Count-then-fill of a bucket grid of `slabs` x `perSlab` buckets (bucket = slab * perSlab + r)
// from `itemCount` items. visit(item, slabLow, slabHigh, emit) calls emit(bucket) for every
// bucket of the item whose slab lies in [slabLow, slabHigh]; the grid is cut into slab ranges,
// one per task, and each task scans all items but touches only its own buckets. A bucket that
// would exceed `capacity` entries throws Error(overflowMessage). offsets (buckets + 1 entries)
// become the prefix sums of the counts; allocate(total) makes room for the entries, returning
// false when it cannot (the offsets are then all zero) and fill(position, item) writes each one.
// Items appear in each bucket in increasing order, for any number of workers.
template <class Offset, class Visit, class Allocate, class Fill>
void countThenFill(int workers, std::size_t slabs, std::size_t perSlab, std::size_t itemCount, std::size_t capacity,
                   const char* overflowMessage, std::vector<Offset>& offsets, Visit&& visit, Allocate&& allocate,
                   Fill&& fill) {
  const std::size_t buckets = slabs * perSlab;
  offsets.assign(buckets + 1, Offset{0});
  // Every task scans all items, so there are few: one for a single worker, else two per worker,
  // enough that slabs crowded with items do not leave the others idle.
  const std::size_t tasks =
      std::min<std::size_t>(slabs, workers <= 1 ? 1 : static_cast<std::size_t>(workers) * 2);
  const std::size_t slabsPerTask = tasks == 0 ? 1 : (slabs + tasks - 1) / tasks;
  parallelChunks(workers, slabs, slabsPerTask, [&](int, std::size_t low, std::size_t end) {
    for (std::size_t i = 0; i < itemCount; ++i)
      visit(i, low, end - 1, [&](std::size_t bucket) {
        Offset& n = offsets[bucket + 1];
        if (static_cast<std::size_t>(n) >= capacity) throw Error(overflowMessage);
        ++n;
      });
  });
  for (std::size_t b = 0; b < buckets; ++b) offsets[b + 1] += offsets[b];
  if (!allocate(static_cast<std::size_t>(offsets[buckets]))) {
    std::fill(offsets.begin(), offsets.end(), Offset{0});
    return;
  }
  parallelChunks(workers, slabs, slabsPerTask, [&](int, std::size_t low, std::size_t end) {
    // Fill cursors of this task's buckets only.
    std::vector<Offset> cursor(offsets.begin() + static_cast<std::ptrdiff_t>(low * perSlab),
                               offsets.begin() + static_cast<std::ptrdiff_t>(end * perSlab));
    const std::size_t base = low * perSlab;
    for (std::size_t i = 0; i < itemCount; ++i)
      visit(i, low, end - 1, [&](std::size_t bucket) { fill(static_cast<std::size_t>(cursor[bucket - base]++), i); });
  });
}

// A lattice of cubic cells over two or three of the world axes: over the plane across the rays
// of a panel (the row axis first), or over space. Lattice axis n runs along world axis axes[n];
// cell i on it is centred on origin[n] + i * side. A bucket is numbered with the first lattice
// axis slowest, so the cells of one row (or of one x slab) are contiguous.
struct PatchLattice {
  int dims = 3;
  int axes[3] = {0, 1, 2};
  double origin[3] = {0, 0, 0};
  double side = 1;
  double perSide = 1;  // 1 / side: a multiply in the lookups, which setSide keeps in step
  int cells[3] = {1, 1, 1};  // per lattice axis; 1 past dims

  // The cell of world coordinate q on lattice axis n: the nearest cell centre (halves round up),
  // clamped into the lattice, so that what lies beyond it is listed in, and looked up in, its
  // border cells. NaN goes to cell 0. Non-decreasing in q: an item listed in the cells of [lo, hi]
  // is found from every q in [lo, hi].
  int cell(int n, double q) const { return cellAt(n, coordinate(n, q)); }
  // The same in two steps, for a lookup that also wants the position inside the cell: q in cell
  // units from the centre of cell 0, and the clamped cell of such a coordinate.
  double coordinate(int n, double q) const { return (q - origin[n]) * perSide; }
  int cellAt(int n, double w) const {
    const double index = roundNearest(w);
    if (!(index > 0)) return 0;
    const double last = static_cast<double>(cells[n]) - 1;
    return static_cast<int>(index > last ? last : index);
  }
  void setSide(double s) {
    side = s;
    perSide = 1 / s;
  }
  // The centre of cell i on lattice axis n.
  double centre(int n, int i) const { return origin[n] + side * i; }
  std::size_t bucket(int i, int j, int k = 0) const {
    return (static_cast<std::size_t>(i) * static_cast<std::size_t>(cells[1]) + static_cast<std::size_t>(j)) *
               static_cast<std::size_t>(cells[2]) +
           static_cast<std::size_t>(k);
  }
  // The bucket a world point is looked up in.
  std::size_t bucketOf(const double point[3]) const {
    return bucket(cell(0, point[axes[0]]), cell(1, point[axes[1]]), dims > 2 ? cell(2, point[axes[2]]) : 0);
  }
  std::size_t bucketCount() const {
    return static_cast<std::size_t>(cells[0]) * static_cast<std::size_t>(cells[1]) * static_cast<std::size_t>(cells[2]);
  }
};

// The lattice of `count` cells per axis of 1 / scale angstrom, centred on the world point
// `centre`, over the given world axes (the third is ignored in 2D).
inline PatchLattice centredLattice(int dims, const int axes[3], const double centre[3], double scale, int count) {
  PatchLattice lattice;
  lattice.dims = dims;
  lattice.setSide(1 / scale);
  const double half = (count - 1) / (2 * scale);
  for (int n = 0; n < 3; ++n) {
    lattice.axes[n] = n < dims ? axes[n] : 0;
    lattice.cells[n] = n < dims ? count : 1;
    lattice.origin[n] = n < dims ? centre[axes[n]] - half : 0;
  }
  return lattice;
}

// The capacity of a setting (UNLIMITED_CELL_CAPACITY: the key was not set) as a bound on the
// entries of one bucket.
inline std::size_t bucketCapacity(unsigned capacity) {
  return capacity == std::numeric_limits<unsigned>::max() ? std::numeric_limits<std::size_t>::max() : capacity;
}

// A span of one bucket's entries.
template <class Entry>
struct BucketSpan {
  const Entry* first = nullptr;
  const Entry* last = nullptr;
  const Entry* begin() const { return first; }
  const Entry* end() const { return last; }
  std::size_t size() const { return static_cast<std::size_t>(last - first); }
  bool empty() const { return first == last; }
  const Entry& operator[](std::size_t k) const { return first[k]; }
};

// Per bucket of a lattice, the entries of the items (patches) that reach it, stored compactly:
// bucket b holds entries[offsets[b], offsets[b + 1]), items in increasing order. The entry type
// carries whatever a kind's lookup reads first (an item id, or the id with a quantised box or a
// circle), so that a ray or a projection turns most entries away without touching the patch.
// Both arrays are left unset by their allocation (large ones are fresh zero pages), so that the
// build's workers, not one thread filling zeros, first touch their pages; a build keeps the
// memory of the last one where it suffices (an index built once per panel faults its pages in
// once), and release() gives it back.
template <class Entry>
class PatchIndex {
 public:
  PatchLattice lattice;
  MapVector<std::size_t> offsets;
  MapVector<Entry> entries;
  // Most per-run bucket counters (4 bytes each) the build may hold at once; past it the build
  // goes by slabs of the first axis (see build). A test may lower it to take that path.
  std::size_t runCounterBudget = kRunCounterBudget;

  bool built() const { return !offsets.empty(); }
  void release() {
    MapVector<std::size_t>().swap(offsets);
    MapVector<Entry>().swap(entries);
  }
  std::size_t bucketCount() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::size_t count(std::size_t b) const { return offsets[b + 1] - offsets[b]; }
  BucketSpan<Entry> bucket(std::size_t b) const {
    const Entry* base = entries.data();
    return BucketSpan<Entry>{base + offsets[b], base + offsets[b + 1]};
  }
  // The bucket a world point is looked up in (clamped into the lattice); empty before a build.
  BucketSpan<Entry> bucketAt(const double point[3]) const {
    if (offsets.empty()) return BucketSpan<Entry>{};
    return bucket(lattice.bucketOf(point));
  }
  std::size_t largestBucket() const {
    std::size_t largest = 0;
    for (std::size_t b = 0; b + 1 < offsets.size(); ++b) largest = std::max(largest, offsets[b + 1] - offsets[b]);
    return largest;
  }
  // Every bucket empty: an index of no items over the lattice.
  void buildEmpty() {
    release();
    allocateVector(offsets, lattice.bucketCount() + 1, std::size_t{0});
  }

  // Lists `items` items by count-then-fill. cells(item, low, high) gives the item's inclusive
  // cell range on each lattice axis (entries past dims need not be set), or false when the item is
  // listed nowhere; make(item, cell, position) gives its entry in the cell (i, j, k), stored at
  // entries[position] (a kind may keep more per entry in an array of its own at that position,
  // which reserve(total) sizes once the entries are counted). A bucket past `capacity` entries
  // throws Error(overflowMessage) and leaves the index empty; memory that cannot be had throws
  // the allocation error. The lists do not depend on the number of workers.
  template <class Cells, class Make>
  void build(int workers, std::size_t items, std::size_t capacity, const char* overflowMessage, Cells&& cells,
             Make&& make) {
    build(workers, items, capacity, overflowMessage, cells, make, [](std::size_t) {});
  }
  template <class Cells, class Make, class Reserve>
  void build(int workers, std::size_t items, std::size_t capacity, const char* overflowMessage, Cells&& cells,
             Make&& make, Reserve&& reserve) {
    buildWith<char>(
        workers, items, capacity, overflowMessage,
        [&](std::size_t item, int low[3], int high[3], char&) { return cells(item, low, high); },
        [&](std::size_t item, const int* at, std::size_t position, const char&) { return make(item, at, position); },
        reserve);
  }
  // The same with a Scratch per item: cells(item, low, high, scratch) may leave in it what it
  // worked out about the item (its box, say) for make(item, cell, position, scratch), which the
  // same worker calls right after for each of the item's cells.
  template <class Scratch, class Cells, class Make, class Reserve>
  void buildWith(int workers, std::size_t items, std::size_t capacity, const char* overflowMessage, Cells&& cells,
                 Make&& make, Reserve&& reserve) {
    workers = modelWorkers(workers);
    const std::size_t slabs = static_cast<std::size_t>(lattice.cells[0]);
    const std::size_t across = static_cast<std::size_t>(lattice.cells[1]);
    const std::size_t columns = static_cast<std::size_t>(lattice.cells[2]);
    const std::size_t buckets = slabs * across * columns;
    const int dims = lattice.dims;
    // The item's cells, its first-axis range clipped to the lattice; false when it has none.
    auto range = [&](std::size_t item, int from[3], int to[3], Scratch& scratch) {
      if (!cells(item, from, to, scratch)) return false;
      if (dims < 3) from[2] = to[2] = 0;
      from[0] = std::max(from[0], 0);
      to[0] = std::min(to[0], static_cast<int>(slabs) - 1);
      return from[0] <= to[0] && from[1] <= to[1] && from[2] <= to[2];
    };
    // emit(bucket, cell, scratch) for each of the item's buckets in slabs [low, high].
    auto visit = [&](std::size_t item, std::size_t low, std::size_t high, auto&& emit) {
      int from[3], to[3];
      Scratch scratch;
      if (!range(item, from, to, scratch)) return;
      const int first = std::max(from[0], static_cast<int>(low)), last = std::min(to[0], static_cast<int>(high));
      int at[3] = {0, 0, 0};
      for (int i = first; i <= last; ++i) {
        at[0] = i;
        for (int j = from[1]; j <= to[1]; ++j) {
          at[1] = j;
          const std::size_t row = (static_cast<std::size_t>(i) * across + static_cast<std::size_t>(j)) * columns;
          for (int k = from[2]; k <= to[2]; ++k) {
            at[2] = k;
            emit(row + static_cast<std::size_t>(k), static_cast<const int*>(at), static_cast<const Scratch&>(scratch));
          }
        }
      }
    };
    try {
      // Several workers split the items into runs when every run can count into buckets of its
      // own: each item is then visited twice in all. Run r's entries of a bucket follow those of
      // runs 0..r-1, so a bucket still lists its items in increasing order.
      std::size_t runs =
          workers <= 1 ? 1 : std::min<std::size_t>(static_cast<std::size_t>(workers), (items + kRunItems - 1) / kRunItems);
      runs = std::min(runs, runCounterBudget / std::max<std::size_t>(buckets, 1));
      // With more buckets than items (a fine 3D grid over large patches) the runs' counters would
      // outnumber the entries, and clearing and summing them would cost more than the slab build's
      // listing of the items per task.
      if (buckets > items) runs = 1;
      if (runs >= 2 && buildByRuns(workers, items, runs, buckets, capacity, overflowMessage, visit, make, reserve))
        return;
      buildBySlabs<Scratch>(workers, items, slabs, buckets / std::max<std::size_t>(slabs, 1), capacity, overflowMessage,
                            range, visit, make, reserve);
    } catch (...) {
      release();
      throw;
    }
  }

 private:
  // Makes `array` n elements long, their values unset, in the memory it holds when that is
  // enough (true: then the old values are still there) or else in a fresh block (false: zero).
  template <class T>
  static bool sizeFor(MapVector<T>& array, std::size_t n, int workers) {
    if (n <= array.capacity()) {
      array.resize(n);  // no element is initialised
      return true;
    }
    allocateVector(array, n, T(), workers);
    return false;
  }

  // The build by runs: each run of items counts into 32-bit counters of its own (zero pages from
  // the kernel, so buckets no item of a run reaches cost it nothing), which then become the run's
  // write positions. False, with nothing built, when the entries outnumber what 32 bits can
  // position.
  template <class Visit, class Make, class Reserve>
  bool buildByRuns(int workers, std::size_t items, std::size_t runs, std::size_t buckets, std::size_t capacity,
                   const char* overflowMessage, Visit& visit, Make& make, Reserve& reserve) {
    const std::size_t perRun = (items + runs - 1) / runs;
    const std::size_t slabs = static_cast<std::size_t>(lattice.cells[0]);
    MapVector<std::uint32_t> counts;
    allocateVector(counts, runs * buckets, std::uint32_t{0}, workers);
    parallelChunks(workers, runs, 1, [&](int, std::size_t run, std::size_t) {
      std::uint32_t* count = counts.data() + run * buckets;
      for (std::size_t item = run * perRun, end = std::min(items, (run + 1) * perRun); item < end; ++item)
        visit(item, 0, slabs - 1, [&](std::size_t b, const int*, const auto&) { ++count[b]; });
    });
    // The counts become each run's first position in each bucket: the bucket totals of blocks of
    // buckets first, then every block from its own start.
    const std::size_t blocks = std::min(buckets, static_cast<std::size_t>(workers) * 4);
    const std::size_t perBlock = blocks == 0 ? 1 : (buckets + blocks - 1) / blocks;
    std::vector<std::size_t> blockStart(blocks + 1, 0);
    parallelChunks(workers, buckets, perBlock, [&](int, std::size_t first, std::size_t end) {
      std::size_t sum = 0;
      for (std::size_t b = first; b < end; ++b) {
        std::size_t n = 0;
        for (std::size_t run = 0; run < runs; ++run) n += counts[run * buckets + b];
        if (n > capacity) throw Error(overflowMessage);
        sum += n;
      }
      blockStart[first / perBlock + 1] = sum;
    });
    for (std::size_t k = 0; k < blocks; ++k) blockStart[k + 1] += blockStart[k];
    const std::size_t total = blockStart[blocks];
    if (total > std::numeric_limits<std::uint32_t>::max()) return false;
    sizeFor(offsets, buckets + 1, workers);
    parallelChunks(workers, buckets, perBlock, [&](int, std::size_t first, std::size_t end) {
      std::size_t position = blockStart[first / perBlock];
      for (std::size_t b = first; b < end; ++b) {
        offsets[b] = position;
        for (std::size_t run = 0; run < runs; ++run) {
          std::uint32_t& count = counts[run * buckets + b];
          const std::size_t n = count;
          count = static_cast<std::uint32_t>(position);
          position += n;
        }
      }
    });
    offsets[buckets] = total;
    sizeFor(entries, total, workers);
    reserve(total);
    parallelChunks(workers, runs, 1, [&](int, std::size_t run, std::size_t) {
      std::uint32_t* cursor = counts.data() + run * buckets;
      for (std::size_t item = run * perRun, end = std::min(items, (run + 1) * perRun); item < end; ++item)
        visit(item, 0, slabs - 1, [&](std::size_t b, const int* at, const auto& scratch) {
          const std::size_t position = cursor[b]++;
          entries[position] = make(item, at, position, scratch);
        });
    });
    return true;
  }

  // The build by slabs: ranges of slabs of the first axis go to the tasks, and each task counts
  // and writes only its own buckets, from the items that reach its slabs in increasing order.
  // With several tasks the items are first sorted out to the tasks they reach (a list of item
  // ids per task, about one per item in all), so that no task scans every item. A bucket's count
  // lands in offsets[b + 1], which becomes the bucket's start and, as the fill advances it, the
  // next bucket's start: no second array of write positions.
  template <class Scratch, class Range, class Visit, class Make, class Reserve>
  void buildBySlabs(int workers, std::size_t items, std::size_t slabs, std::size_t perSlab, std::size_t capacity,
                    const char* overflowMessage, Range& range, Visit& visit, Make& make, Reserve& reserve) {
    const std::size_t buckets = slabs * perSlab;
    std::size_t tasks = std::min<std::size_t>(slabs, workers <= 1 ? 1 : static_cast<std::size_t>(workers) * 4);
    if (items > std::numeric_limits<std::uint32_t>::max()) tasks = std::min<std::size_t>(tasks, 1);
    const std::size_t slabsPerTask = tasks == 0 ? 1 : (slabs + tasks - 1) / tasks;
    if (slabs > 0) tasks = (slabs + slabsPerTask - 1) / slabsPerTask;
    MapVector<std::uint32_t> listed;                 // the items of task 0, then of task 1, ...
    std::vector<std::size_t> listStart(tasks + 1, 0);
    if (tasks > 1) {
      const std::size_t runs = std::min<std::size_t>(static_cast<std::size_t>(workers), (items + kRunItems - 1) / kRunItems);
      const std::size_t perRun = runs == 0 ? 1 : (items + runs - 1) / runs;
      std::vector<std::size_t> cursor(runs * tasks, 0);  // by run, then task
      auto tasksOf = [&](std::size_t item, std::size_t& first, std::size_t& last) {
        int from[3], to[3];
        Scratch scratch;
        if (!range(item, from, to, scratch)) return false;
        first = static_cast<std::size_t>(from[0]) / slabsPerTask;
        last = static_cast<std::size_t>(to[0]) / slabsPerTask;
        return true;
      };
      parallelChunks(workers, runs, 1, [&](int, std::size_t run, std::size_t) {
        std::size_t* count = cursor.data() + run * tasks;
        std::size_t first, last;
        for (std::size_t item = run * perRun, end = std::min(items, (run + 1) * perRun); item < end; ++item)
          if (tasksOf(item, first, last))
            for (std::size_t t = first; t <= last; ++t) ++count[t];
      });
      std::size_t total = 0;
      for (std::size_t t = 0; t < tasks; ++t) {
        listStart[t] = total;
        for (std::size_t run = 0; run < runs; ++run) {
          const std::size_t n = cursor[run * tasks + t];
          cursor[run * tasks + t] = total;
          total += n;
        }
      }
      listStart[tasks] = total;
      allocateVector(listed, total);
      parallelChunks(workers, runs, 1, [&](int, std::size_t run, std::size_t) {
        std::size_t* at = cursor.data() + run * tasks;
        std::size_t first, last;
        for (std::size_t item = run * perRun, end = std::min(items, (run + 1) * perRun); item < end; ++item)
          if (tasksOf(item, first, last))
            for (std::size_t t = first; t <= last; ++t) listed[at[t]++] = static_cast<std::uint32_t>(item);
      });
    }
    // Each task's items: its list, or every item when there is one task.
    auto forItems = [&](std::size_t task, auto&& body) {
      if (tasks <= 1) {
        for (std::size_t item = 0; item < items; ++item) body(item);
      } else {
        for (std::size_t e = listStart[task]; e < listStart[task + 1]; ++e) body(static_cast<std::size_t>(listed[e]));
      }
    };
    sizeFor(offsets, buckets + 1, workers);
    offsets[0] = 0;
    std::vector<std::size_t> taskStart(tasks + 1, 0);
    parallelChunks(workers, slabs, slabsPerTask, [&](int, std::size_t low, std::size_t end) {
      const std::size_t task = low / slabsPerTask;
      // Each task clears its own counters before it counts: a fresh page written first faults in
      // on this worker, while one read first is mapped to the zero page and replaced at the first
      // write, which the kernel does one page at a time whatever the number of workers.
      std::fill(offsets.data() + low * perSlab + 1, offsets.data() + end * perSlab + 1, std::size_t{0});
      forItems(task, [&](std::size_t item) {
        visit(item, low, end - 1, [&](std::size_t b, const int*, const Scratch&) {
          std::size_t& n = offsets[b + 1];
          if (n >= capacity) throw Error(overflowMessage);
          ++n;
        });
      });
      std::size_t sum = 0;
      for (std::size_t b = low * perSlab; b < end * perSlab; ++b) sum += offsets[b + 1];
      taskStart[task + 1] = sum;
    });
    for (std::size_t t = 0; t < tasks; ++t) taskStart[t + 1] += taskStart[t];
    const std::size_t total = taskStart[tasks];
    sizeFor(entries, total, workers);
    reserve(total);
    parallelChunks(workers, slabs, slabsPerTask, [&](int, std::size_t low, std::size_t end) {
      const std::size_t task = low / slabsPerTask;
      std::size_t position = taskStart[task];
      for (std::size_t b = low * perSlab; b < end * perSlab; ++b) {
        const std::size_t n = offsets[b + 1];
        offsets[b + 1] = position;
        position += n;
      }
      forItems(task, [&](std::size_t item) {
        visit(item, low, end - 1, [&](std::size_t b, const int* at, const Scratch& scratch) {
          const std::size_t position = offsets[b + 1]++;
          entries[position] = make(item, at, position, scratch);
        });
      });
    });
  }

  // Fewest items of a run, and most per-run bucket counters held at once by default.
  static constexpr std::size_t kRunItems = 8192;
  static constexpr std::size_t kRunCounterBudget = std::size_t{1} << 24;
};

}  // namespace varnelo

#endif
