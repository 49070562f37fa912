// Cavity detection and filling on the status map: labels the connected outside regions (the
// first one is the bulk solvent, the others are internal cavities), fills the cavities that are
// too small, and optionally the ones in which no solvent probe fits.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <new>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/numeric.h"
#include "surface/engine.h"
#include "surface/surface.h"
#include "surface/workers.h"

namespace varnelo {

namespace {

constexpr double kDefaultFillThreshold = 11.4;  // A^3

[[noreturn]] void cavityMemoryExhausted() {
  throw Error("Not enough memory to complete cavity detection, stopping");
}

// First-in first-out queue of grid points in a growing ring buffer: a breadth-first front stays
// far smaller than the region it labels, so the memory follows the front, not the region.
class PointQueue {
 public:
  bool empty() const { return size_ == 0; }
  void push(const GridIndex& p) {
    if (size_ == ring_.size()) grow();
    ring_[(head_ + size_) & mask_] = p;
    ++size_;
  }
  GridIndex pop() {
    const GridIndex p = ring_[head_];
    head_ = (head_ + 1) & mask_;
    --size_;
    return p;
  }

 private:
  void grow() {
    std::vector<GridIndex> larger(ring_.empty() ? 1024 : 2 * ring_.size());  // a power of two
    for (std::size_t n = 0; n < size_; ++n) larger[n] = ring_[(head_ + n) & mask_];
    ring_.swap(larger);
    mask_ = ring_.size() - 1;
    head_ = 0;
  }
  std::vector<GridIndex> ring_;
  std::size_t head_ = 0, size_ = 0, mask_ = 0;
};

// Breadth-first fill of the face-connected region of `oldValue` points around `start`, visiting
// the neighbours in the order +x, +y, +z, -x, -y, -z. A point is labelled when it is queued
// rather than when it is dequeued: the labelling order is the same (first-in first-out over
// first discoveries) but every point enters the queue only once. Points of a cavity (label above
// the bulk label) are appended to its point list in that order.
void fillRegion(KorvaneShared& g, const GridIndex& start, std::int16_t oldValue, std::int16_t newValue) {
  std::vector<GridIndex>* cavity = nullptr;
  if (newValue > STATUS_BULK) {
    const std::size_t number = static_cast<std::size_t>(newValue - STATUS_FIRST_CAVITY);
    if (g.cavityPoints.size() < number + 1) g.cavityPoints.resize(number + 1);
    cavity = &g.cavityPoints[number];
  }
  std::int16_t* status = g.status.data();
  const std::ptrdiff_t strides[3] = {static_cast<std::ptrdiff_t>(g.ny) * g.nz, g.nz, 1};
  const int limits[3] = {g.nx, g.ny, g.nz};
  PointQueue queue;
  auto label = [&](const GridIndex& p, std::int16_t* entry) {
    *entry = newValue;
    if (cavity) cavity->push_back(p);
    queue.push(p);
  };
  label(start, &g.status(start[0], start[1], start[2]));
  while (!queue.empty()) {
    const GridIndex p = queue.pop();
    std::int16_t* here = status + static_cast<std::ptrdiff_t>(g.status.index(p[0], p[1], p[2]));
    for (int d = 0; d < 3; ++d)
      if (p[d] + 1 < limits[d] && here[strides[d]] == oldValue) {
        GridIndex q = p;
        ++q[d];
        label(q, here + strides[d]);
      }
    for (int d = 0; d < 3; ++d)
      if (p[d] > 0 && here[-strides[d]] == oldValue) {
        GridIndex q = p;
        --q[d];
        label(q, here - strides[d]);
      }
  }
}

// Makes grid point (i, j, k) part of the inside: its six half-step epsilon entries, its idebmap
// entry and the eight lattice corners of its triangulation cube. Neighbours beyond the grid are
// skipped (cavity points are enclosed by inside points, so this only matters for odd inputs).
void fillGridPoint(KorvaneShared& g, const CavityFill& fill, int i, int j, int k) {
  if (g.hasEpsilonMaps()) {
    g.epsRows.mark(j, k);
    if (j > 0) g.epsRows.mark(j - 1, k);
    if (k > 0) g.epsRows.mark(j, k - 1);
    for (int d = 0; d < 3; ++d) g.eps(i, j, k, d) = fill.insideId;
    if (i > 0) g.eps(i - 1, j, k, 0) = fill.insideId;
    if (j > 0) g.eps(i, j - 1, k, 1) = fill.insideId;
    if (k > 0) g.eps(i, j, k - 1, 2) = fill.insideId;
    if (!g.idebmap.empty()) g.idebmap[g.debIndex(i, j, k)] = 0;
  }
  auto corners = [&](auto* lattice, auto value) {
    if (!lattice || lattice->empty()) return;
    for (int a = i; a <= i + 1 && a < lattice->nx(); ++a)
      for (int b = j; b <= j + 1 && b < lattice->ny(); ++b)
        for (int c = k; c <= k + 1 && c < lattice->nz(); ++c) (*lattice)(a, b, c) = value;
  };
  corners(fill.scalarField, 1e100);
  corners(fill.dualVertexOutside, std::uint8_t{0});
}

// Region labelling by runs. A run is a maximal stretch of unclassified points along z in one grid
// line (i, j). Two runs touch when their lines are neighbours (i or j differ by one) and they
// share a z index: face adjacency, exactly what the fill follows. Runs are numbered in the scan
// order (x outermost, then y, then z), so the smallest run of a region holds the region's first
// point in that order. A union-find that always links the larger root under the smaller leaves
// each region rooted at that run, whatever order the unions come in; sorted by root, the regions
// get the labels 3, 4, ... the scan-and-fill gives them. The bulk is then written run by run, and
// each cavity is filled breadth first from its first point, which labels it and lists its points
// in the fill's order, as before. The cost is one pass over the map and some work per run, on
// the workers, instead of a breadth-first walk of the whole bulk, whose neighbours along x lie a
// plane apart in memory.
template <class Id>
class RunForest {
 public:
  explicit RunForest(std::size_t runs) : parent_(runs) {
    for (std::size_t r = 0; r < runs; ++r) parent_[r].store(static_cast<Id>(r), std::memory_order_relaxed);
  }
  // The root of x's tree, halving the path on the way. Every parent is a member of the same
  // region with a smaller or equal number, so any interleaving of these writes keeps the trees
  // valid and the walk ends.
  Id find(Id x) {
    for (;;) {
      Id p = parent_[x].load(std::memory_order_acquire);
      if (p == x) return x;
      const Id grand = parent_[p].load(std::memory_order_acquire);
      if (grand != p) parent_[x].compare_exchange_weak(p, grand, std::memory_order_acq_rel);
      x = grand;
    }
  }
  void unite(Id a, Id b) {
    for (;;) {
      a = find(a);
      b = find(b);
      if (a == b) return;
      if (a < b) std::swap(a, b);
      Id expected = a;  // links a under b only if a is still a root
      if (parent_[a].compare_exchange_strong(expected, b, std::memory_order_acq_rel)) return;
    }
  }

 private:
  std::vector<std::atomic<Id>> parent_;
};

template <class Id>
int labelRegions(KorvaneShared& g, int threads, const std::vector<std::size_t>& lineRuns,
                 const std::vector<int>& runBegin, const std::vector<int>& runEnd) {
  const int lines = g.nx * g.ny;
  const std::size_t runs = lineRuns[static_cast<std::size_t>(lines)];
  RunForest<Id> forest(runs);
  // Each line meets its neighbours at i + 1 and j + 1; the overlapping runs of two sorted lists
  // are found in one merge.
  const auto meet = [&](int line, int other) {
    std::size_t a = lineRuns[line], b = lineRuns[other];
    const std::size_t aEnd = lineRuns[line + 1], bEnd = lineRuns[other + 1];
    while (a < aEnd && b < bEnd) {
      if (runBegin[a] < runEnd[b] && runBegin[b] < runEnd[a]) forest.unite(static_cast<Id>(a), static_cast<Id>(b));
      if (runEnd[a] < runEnd[b]) ++a; else ++b;
    }
  };
  runDynamic(threads, lines, chunkSize(lines, threads, 16, 4096), [&](int, int first, int end) {
    for (int line = first; line < end; ++line) {
      const int i = line / g.ny, j = line % g.ny;
      if (i + 1 < g.nx) meet(line, line + g.ny);
      if (j + 1 < g.ny) meet(line, line + 1);
    }
  });

  // Roots in increasing order are the regions in scan order.
  std::vector<std::int16_t> rootLabel(runs, 0);
  std::vector<Id> roots;
  for (std::size_t r = 0; r < runs; ++r) {
    if (forest.find(static_cast<Id>(r)) != static_cast<Id>(r)) continue;
    if (STATUS_UNCLASSIFIED + roots.size() + 1 > static_cast<std::size_t>(INT16_MAX))
      throw Error("Too many outside regions for the status map, stopping");
    roots.push_back(static_cast<Id>(r));
    rootLabel[r] = static_cast<std::int16_t>(STATUS_UNCLASSIFIED + roots.size());
  }
  if (roots.empty()) return STATUS_UNCLASSIFIED;

  // The bulk, run by run; the cavities keep the unclassified value for their fills.
  std::int16_t* status = g.status.data();
  runDynamic(threads, lines, chunkSize(lines, threads, 16, 4096), [&](int, int first, int end) {
    for (int line = first; line < end; ++line)
      for (std::size_t r = lineRuns[line]; r < lineRuns[line + 1]; ++r) {
        if (rootLabel[forest.find(static_cast<Id>(r))] != STATUS_BULK) continue;
        std::fill(status + static_cast<std::size_t>(line) * g.nz + runBegin[r],
                  status + static_cast<std::size_t>(line) * g.nz + runEnd[r], STATUS_BULK);
      }
  });

  // Each cavity from its first point. Cavities are distinct regions, so their fills read and
  // write disjoint points and can run side by side.
  const int cavities = static_cast<int>(roots.size()) - 1;
  g.cavityPoints.resize(static_cast<std::size_t>(cavities));
  runDynamic(threads, cavities, 1, [&](int, int first, int end) {
    for (int c = first; c < end; ++c) {
      const std::size_t root = roots[static_cast<std::size_t>(c) + 1];
      const int line = static_cast<int>(std::upper_bound(lineRuns.begin(), lineRuns.end(), root) - lineRuns.begin()) - 1;
      fillRegion(g, {line / g.ny, line % g.ny, runBegin[root]}, STATUS_UNCLASSIFIED, rootLabel[root]);
    }
  });
  return STATUS_UNCLASSIFIED + static_cast<int>(roots.size());
}

}  // namespace

int detectCavities(KorvaneShared& g, int threads) {
  std::vector<std::vector<GridIndex>>().swap(g.cavityPoints);
  g.cavityVolumes.clear();
  g.cavityFilled.clear();
  if (!g.hasStatusMap()) return 0;
  threads = std::max(1, threads);

  int labelValue = STATUS_UNCLASSIFIED;
  try {
    // The runs of every line: counted, then listed (count-then-fill).
    const int lines = g.nx * g.ny;
    const std::int16_t* status = g.status.data();
    std::vector<std::size_t> lineRuns(static_cast<std::size_t>(lines) + 1, 0);
    const auto forEachRun = [&](int line, auto&& run) {
      const std::int16_t* p = status + static_cast<std::size_t>(line) * g.nz;
      for (int k = 0; k < g.nz;) {
        if (p[k] != STATUS_UNCLASSIFIED) {
          ++k;
          continue;
        }
        const int begin = k;
        while (k < g.nz && p[k] == STATUS_UNCLASSIFIED) ++k;
        run(begin, k);
      }
    };
    const int chunk = chunkSize(lines, threads, 16, 4096);
    runDynamic(threads, lines, chunk, [&](int, int first, int end) {
      for (int line = first; line < end; ++line) {
        std::size_t n = 0;
        forEachRun(line, [&](int, int) { ++n; });
        lineRuns[static_cast<std::size_t>(line) + 1] = n;
      }
    });
    for (int line = 0; line < lines; ++line) lineRuns[line + 1] += lineRuns[line];
    const std::size_t runs = lineRuns[static_cast<std::size_t>(lines)];
    std::vector<int> runBegin(runs), runEnd(runs);
    runDynamic(threads, lines, chunk, [&](int, int first, int end) {
      for (int line = first; line < end; ++line) {
        std::size_t r = lineRuns[line];
        forEachRun(line, [&](int begin, int stop) {
          runBegin[r] = begin;
          runEnd[r++] = stop;
        });
      }
    });
    labelValue = runs <= std::numeric_limits<std::uint32_t>::max()
                     ? labelRegions<std::uint32_t>(g, threads, lineRuns, runBegin, runEnd)
                     : labelRegions<std::uint64_t>(g, threads, lineRuns, runBegin, runEnd);
  } catch (const std::bad_alloc&) {
    cavityMemoryExhausted();
  }

  // A map without any unclassified point has neither bulk nor cavities.
  const int cavities = labelValue > STATUS_BULK ? labelValue - STATUS_BULK : 0;
  g.cavityPoints.resize(static_cast<std::size_t>(cavities));
  g.cavityVolumes.assign(static_cast<std::size_t>(cavities), 0.0);
  g.cavityFilled.assign(static_cast<std::size_t>(cavities), false);
  return cavities;
}

void fillCavitiesByVolume(KorvaneShared& g, double threshold, const CavityFill& fill) {
  if (threshold < 0) {
    std::cout << WARNING << "Cannot fill with a negative volume. Setting " << kDefaultFillThreshold;
    threshold = kDefaultFillThreshold;
  }
  std::cout << INFO << "Threshold volume is " << threshold;
  const std::size_t cavities = g.cavityPoints.size();
  g.cavityVolumes.resize(cavities, 0.0);
  g.cavityFilled.resize(cavities, false);
  const double pointVolume = g.side * g.side * g.side;
  for (std::size_t c = 0; c < cavities; ++c) {
    const std::vector<GridIndex>& points = g.cavityPoints[c];
    const double vol = pointVolume * static_cast<double>(points.size());
    char text[128];
    std::snprintf(text, sizeof text, "\tvol is %.4lf [A^3] \t", vol);
    std::cout << INFO << "Cavity " << c << text;
    g.cavityVolumes[c] = vol;
    g.cavityFilled[c] = false;
    if (threshold >= vol) {
      g.cavityFilled[c] = true;
      for (const GridIndex& p : points) fillGridPoint(g, fill, p[0], p[1], p[2]);
      std::cout << "filled";
    } else {
      std::cout << "non filled";
    }
  }
}

void filterCavityShapes(KorvaneShared& g, double probeRadius, const CavityFill& fill) {
  const double radius = probeRadius;
  const int m = static_cast<int>(roundNearest(2 * radius / g.side));
  const int b = m / 2;  // the probe radius in whole grid steps
  std::cout << " Probe radius is " << radius << " [A], grid points " << b;
  if (!g.hasStatusMap()) return;
  const double radius2 = radius * radius;
  const std::size_t cavities = g.cavityPoints.size();
  g.cavityFilled.resize(cavities, false);

  // The probe fits at P when every grid point within the probe radius of P, in the window
  // [P - b, P + b - 1] on each axis, belongs to the cavity under analysis. The window is clipped
  // to the grid.
  auto probeFits = [&](const GridIndex& p) {
    const int lo[3] = {std::max(p[0] - b, 0), std::max(p[1] - b, 0), std::max(p[2] - b, 0)};
    const int hi[3] = {std::min(p[0] + b - 1, g.nx - 1), std::min(p[1] + b - 1, g.ny - 1),
                       std::min(p[2] + b - 1, g.nz - 1)};
    for (int i = lo[0]; i <= hi[0]; ++i) {
      const double dx = g.gridX[i] - g.gridX[p[0]];
      for (int j = lo[1]; j <= hi[1]; ++j) {
        const double dy = g.gridY[j] - g.gridY[p[1]];
        for (int k = lo[2]; k <= hi[2]; ++k) {
          const double dz = g.gridZ[k] - g.gridZ[p[2]];
          if (dx * dx + dy * dy + dz * dz <= radius2 && g.status(i, j, k) != STATUS_SHAPE_MARK) return false;
        }
      }
    }
    return true;
  };

  for (std::size_t c = 0; c < cavities; ++c) {
    std::cout << INFO << "Cavity " << c;
    if (g.cavityFilled[c]) {
      std::cout << " already filled";
      continue;
    }
    std::cout << " Under analysis...";
    const std::vector<GridIndex>& points = g.cavityPoints[c];
    const std::int16_t label = static_cast<std::int16_t>(STATUS_FIRST_CAVITY + c);
    for (const GridIndex& p : points) g.status(p[0], p[1], p[2]) = STATUS_SHAPE_MARK;
    bool fits = false;
    for (const GridIndex& p : points)
      if (probeFits(p)) {
        fits = true;
        break;
      }
    for (const GridIndex& p : points) g.status(p[0], p[1], p[2]) = label;
    if (fits) {
      std::cout << "Non filled";
    } else {
      for (const GridIndex& p : points) fillGridPoint(g, fill, p[0], p[1], p[2]);
      g.cavityFilled[c] = true;
      std::cout << "Filled";
    }
  }
}

CavityFill Surface::cavityFill() {
  CavityFill fill;
  fill.insideId = insideId;
  // The triangulation's inside/outside source must agree with the filled maps.
  if (accurateTriangulation) {
    if (scalarFieldMode)
      fill.scalarField = &scalarField;
    else
      fill.dualVertexOutside = &dualVertexOutside;
  }
  return fill;
}

int Surface::detectCavities() { return grid ? varnelo::detectCavities(*grid, 1) : 0; }

void Surface::fillCavitiesByVolume(double threshold) {
  if (grid) varnelo::fillCavitiesByVolume(*grid, threshold, cavityFill());
}

void Surface::filterCavityShapes() {
  if (grid) varnelo::filterCavityShapes(*grid, probeRadius(), cavityFill());
}

}  // namespace varnelo
