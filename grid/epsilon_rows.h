#ifndef VARNELO_GRID_EPSILON_ROWS_H
#define VARNELO_GRID_EPSILON_ROWS_H

// Which rows (j, k) of the epsilon maps may hold an inside entry in any of the three maps.
//
// Most of a large grid is outside the molecule and is never written: its map pages stay unbacked
// until something reads them, and a reader of the whole map then pays a page fault every 4 KB of
// zeros. A row left unmarked holds EPS_OUTSIDE in all three maps, so a reader may skip it without
// touching its pages. Whoever writes an inside entry marks its row first; a marked row may still
// be all outside (a mark is an upper bound), so marking more than needed is always safe.
// Marks may be set from several threads at once: each is a relaxed atomic byte.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace varnelo {

class EpsilonRowMarks {
 public:
  // ny x nz rows, none marked (the maps of a fresh allocation hold EPS_OUTSIDE throughout).
  void reset(int ny, int nz) {
    ny_ = ny;
    nz_ = nz;
    const std::size_t n = static_cast<std::size_t>(ny) * static_cast<std::size_t>(nz);
    marks_.reset(new std::atomic<std::uint8_t>[n]);
    for (std::size_t r = 0; r < n; ++r) marks_[r].store(0, std::memory_order_relaxed);
  }
  void release() {
    marks_.reset();
    ny_ = nz_ = 0;
  }
  // For a writer that does not keep track of its rows (maps read back from files, say).
  void markAll() {
    const std::size_t n = static_cast<std::size_t>(ny_) * static_cast<std::size_t>(nz_);
    for (std::size_t r = 0; r < n; ++r) marks_[r].store(1, std::memory_order_relaxed);
  }
  void mark(int j, int k) {
    std::atomic<std::uint8_t>& m = marks_[index(j, k)];
    // Read first: a row is marked many times, and a plain load keeps its cache line shared.
    if (m.load(std::memory_order_relaxed) == 0) m.store(1, std::memory_order_relaxed);
  }
  // Rows (j, kFirst..kLast) and (jFirst..jLast, k).
  void markAlongK(int j, int kFirst, int kLast) {
    std::atomic<std::uint8_t>* m = &marks_[index(j, kFirst)];
    const std::size_t stride = static_cast<std::size_t>(ny_);
    for (int k = kFirst; k <= kLast; ++k, m += stride)
      if (m->load(std::memory_order_relaxed) == 0) m->store(1, std::memory_order_relaxed);
  }
  void markAlongJ(int jFirst, int jLast, int k) {
    std::atomic<std::uint8_t>* m = &marks_[index(jFirst, k)];
    for (int j = jFirst; j <= jLast; ++j, ++m)
      if (m->load(std::memory_order_relaxed) == 0) m->store(1, std::memory_order_relaxed);
  }
  bool marked(int j, int k) const { return marks_[index(j, k)].load(std::memory_order_relaxed) != 0; }

 private:
  std::size_t index(int j, int k) const {
    return static_cast<std::size_t>(j) + static_cast<std::size_t>(ny_) * static_cast<std::size_t>(k);
  }
  std::unique_ptr<std::atomic<std::uint8_t>[]> marks_;
  int ny_ = 0, nz_ = 0;
};

}  // namespace varnelo

#endif
