#ifndef VARNELO_SURFACE_EDGE_CROSSINGS_H
#define VARNELO_SURFACE_EDGE_CROSSINGS_H

// Surface crossings on the edges of the half-shifted lattice along one axis, found by the
// accurate (second) ray pass and read by the triangulation.
//
// Only lattice edges that the surface crosses hold a point, so the points are kept sparse: each
// worker appends to its own buffer while it casts (no locks, no shared writes), and finalize()
// merges the buffers into one array sorted by lattice index. An entry's points all come from the
// one cast line that runs along its edge, so they sit in one buffer; when several land on the
// same entry the one that line stored last wins, whichever worker cast it.

#include <array>
#include <cstdint>
#include <vector>

namespace varnelo {

class EdgeCrossings {
 public:
  using Point = std::array<double, 3>;

  // Prepares one empty buffer per worker and drops any merged points.
  void beginPass(int workerCount, int nx, int ny, int nz);
  // Records a point for lattice entry (i, j, k); entries outside the lattice are ignored.
  void store(int worker, int i, int j, int k, const Point& point) {
    if (i < 0 || j < 0 || k < 0 || i >= nx_ || j >= ny_ || k >= nz_) return;
    buffers_[worker].push_back(Record{key(i, j, k), point});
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
