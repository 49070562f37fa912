#ifndef VARNELO_SURFACE_PATCH_INDEX_H
#define VARNELO_SURFACE_PATCH_INDEX_H

// Parallel building blocks of the surface models and their patch indexes: a dynamically
// scheduled loop over chunks of items, and the count-then-fill construction of a bucket grid
// split by slabs of its first axis, so that every worker writes only its own buckets and each
// bucket lists its items in increasing order whatever the number of workers.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "grid/error.h"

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
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(count));
  auto run = [&](int worker) {
    try {
      for (std::size_t c = next++; c < chunks; c = next++) work(worker, c * chunk, std::min(n, (c + 1) * chunk));
    } catch (...) {
      errors[static_cast<std::size_t>(worker)] = std::current_exception();
      next = chunks;  // the others stop after their current chunk
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(count) - 1);
  for (int w = 1; w < count; ++w) threads.emplace_back(run, w);
  run(0);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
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

}  // namespace varnelo

#endif
