#ifndef VARNELO_SURFACE_EDGE_CROSSINGS_H
#define VARNELO_SURFACE_EDGE_CROSSINGS_H

// Surface crossings on the edges of the half-shifted lattice along one axis, found by the
// accurate (second) ray pass and read by the triangulation.
//
// Only lattice edges that the surface crosses hold a point, so the points are kept sparse: each
// worker appends to its own buffer while it casts (no locks, no shared writes), and finalize()
// merges the buffers into one array sorted by lattice index. When several points land on the
// same entry (a re-cast line's rounded indices can reach into the neighbouring line's cells) the
// one stored last in casting order wins: the order of the line that stored it, then the order in
// which that line stored its points. Which worker cast a line therefore does not matter.

#include <array>
#include <cstdint>
#include <vector>

namespace varnelo {

class EdgeCrossings {
 public:
  using Point = std::array<double, 3>;

  // Prepares one empty buffer per worker and drops any merged points.
  void beginPass(int workerCount, int nx, int ny, int nz);
  // Records a point for lattice entry (i, j, k), found by the line of casting order `line`;
  // entries outside the lattice are ignored.
  void store(int worker, std::uint64_t line, int i, int j, int k, const Point& point) {
    if (i < 0 || j < 0 || k < 0 || i >= nx_ || j >= ny_ || k >= nz_) return;
    buffers_[worker].push_back(Record{key(i, j, k), line, point});
  }
  // Merges the worker buffers; call on the calling thread after the workers have joined.
  void finalize();

  // The point stored at (i, j, k), or nullptr.
  const Point* find(int i, int j, int k) const;
  std::size_t size() const { return merged_.size(); }
  bool allocated() const { return allocated_; }
  void release();

 private:
  struct Record {
    std::uint64_t key;
    std::uint64_t line;
    Point point;
  };
  std::uint64_t key(int i, int j, int k) const {
    return (static_cast<std::uint64_t>(i) * ny_ + j) * nz_ + k;
  }

  std::vector<std::vector<Record>> buffers_;
  std::vector<Record> merged_;
  int nx_ = 0, ny_ = 0, nz_ = 0;
  bool allocated_ = false;
};

}  // namespace varnelo

#endif
