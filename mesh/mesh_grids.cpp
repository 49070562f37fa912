// Auxiliary grids of the mesh surface, ray/triangle intersection and projection on the mesh.

#include <algorithm>
#include <cstring>
#include <limits>
#include <cmath>
#include <iostream>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/memory.h"
#include "grid/numeric.h"
#include "mesh/mesh_surface.h"
#include "surface/auxiliary_grid_size.h"
#include "surface/crossing_sort.h"
#include "surface/panel_axes.h"
#include "surface/workers.h"

namespace varnelo {

namespace {

// Cell sides (angstrom) that grids sized from the input do not exceed.
constexpr double kCellSide3D = 1.5;
constexpr double kCellSide2D = 2.5;

// Below this |det| a ray counts as parallel to the triangle.
constexpr double kParallelTolerance = 0.00001;

const char* const kOverflow3D =
    "Number of triangles is superior to maximum allowed, please increase Max_mesh_patches_per_auxiliary_grid_cell";
const char* const kOverflow2D =
    "Number of triangles is superior to maximum allowed, please increase "
    "Max_mesh_patches_per_auxiliary_grid_2d_cell";

inline double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline void cross(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}
inline void subtract(const double a[3], const double b[3], double out[3]) {
  out[0] = a[0] - b[0];
  out[1] = a[1] - b[1];
  out[2] = a[2] - b[2];
}

// std::nextafter(x, -infinity) and std::nextafter(x, +infinity) for a float that is not NaN, by
// stepping the bit pattern: the library call costs more than the rest of a triangle's box.
inline float floatBelow(float x) {
  if (x == -std::numeric_limits<float>::infinity()) return x;
  if (x == 0) return -std::numeric_limits<float>::denorm_min();
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  bits = x > 0 ? bits - 1 : bits + 1;
  std::memcpy(&x, &bits, sizeof bits);
  return x;
}
inline float floatAbove(float x) {
  if (x == std::numeric_limits<float>::infinity()) return x;
  if (x == 0) return std::numeric_limits<float>::denorm_min();
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  bits = x > 0 ? bits + 1 : bits - 1;
  std::memcpy(&x, &bits, sizeof bits);
  return x;
}

// The triangle's extent on `axis`, rounded outwards to floats: bounds[0] < every corner < bounds[1].
inline void outwardBounds(const double* const corner[3], int axis, float bounds[2]) {
  const double x0 = corner[0][axis], x1 = corner[1][axis], x2 = corner[2][axis];
  bounds[0] = floatBelow(static_cast<float>(std::min({x0, x1, x2})));
  bounds[1] = floatAbove(static_cast<float>(std::max({x0, x1, x2})));
}

// How far ahead the passes over all triangles ask for the vertices they will read: the vertices
// of neighbouring triangles lie anywhere in memory, so each triangle would otherwise wait for them.
constexpr int kPrefetchAhead = 16;
// Triangles a ray measures together (see intersectRay); a ray usually has two or three.
constexpr int kRayBatch = 16;

// Ray buckets: w is a coordinate in grid steps from the first grid line, bucket i holds w in
// [i - 0.5, i + 0.5) (clamped into the grid) and quantum(w, i) is w's 1/256 step inside bucket i
// (clamped to the bucket). Both are non-decreasing in w, so lo <= w <= hi implies the same order
// of their buckets and quanta: a box's bucket range and quantised extent never lose a ray it holds.
inline int bucketOf(double w, int n) {
  const double index = w + 0.5;  // the bucket is floor(index), clamped; truncation floors it here
  if (!(index >= 1)) return 0;
  if (index >= n) return n - 1;
  return static_cast<int>(index);
}
inline std::uint8_t quantum(double w, int bucket) {
  const double q = (w - (bucket - 0.5)) * 256;
  if (!(q >= 0)) return 0;
  if (q >= 256) return 255;
  return static_cast<std::uint8_t>(q);
}

inline void prefetchCorners(const MeshSurface& mesh, int t) {
  if (t >= mesh.numTriangles) return;
  const int* f = mesh.triangle(t);
  for (int c = 0; c < 3; ++c) __builtin_prefetch(mesh.vertex(f[c]));
}

// The neighbourhood of a bucket's grid line: quanta kNearLow..kNearHigh on both axes, 1/16 of
// a grid step either side of the line (the line itself is at quantum 128).
constexpr std::uint8_t kNearLow = 112, kNearHigh = 143;
// Whether a quantised box reaches that neighbourhood: then it holds any ray there it could hold.
inline bool nearLine(std::uint8_t lo1, std::uint8_t hi1, std::uint8_t lo2, std::uint8_t hi2) {
  return lo1 <= kNearHigh && hi1 >= kNearLow && lo2 <= kNearHigh && hi2 >= kNearLow;
}

int gridPoints(const KorvaneShared& g, int axis) { return axis == 0 ? g.nx : (axis == 1 ? g.ny : g.nz); }

// Projection boxes: a triangle's box on one axis in 1/85 steps of a window of three cells centred
// on the cell that lists it (255 steps in all). Code 0 of a low end and code 255 of a high end
// stand for "no bound" (the box leaves the window, or is not needed), so a code never claims more
// than the true box: the distance to the coded box is a lower bound of the distance to the triangle.
constexpr double kBoxSteps = 85;
inline std::uint8_t lowCode(double u) {
  const double code = std::floor(u * kBoxSteps);
  if (!(code >= 1)) return 0;
  if (code > 254) return 254;  // a box beyond the window on the high side still starts below it
  return static_cast<std::uint8_t>(code);
}
inline std::uint8_t highCode(double u) {
  const double code = std::ceil(u * kBoxSteps);
  if (!(code <= 254)) return 255;
  if (code < 1) return 1;
  return static_cast<std::uint8_t>(code);
}

}  // namespace

int AuxGrid::clampedCell(int d, double c) const {
  const double index = roundNearest((c - lower[d]) / side);
  if (!(index >= 0)) return 0;  // also catches NaN
  if (index > cells - 1) return cells - 1;
  return static_cast<int>(index);
}

AuxGridSize MeshSurface::auxGridSize(int gridPoints, unsigned int maxCells) {
  const AuxiliaryGridSize size = auxiliaryGridSize(gridPoints, maxCells);
  return AuxGridSize{size.cells, size.multiplier};
}

AuxGridSize MeshSurface::sizeAuxGrid(AuxGrid& aux, unsigned int maxCells) const {
  const AuxGridSize size = auxGridSize(grid->nx, maxCells);
  aux.cells = size.cells;
  aux.scale = grid->scale / size.multiplier;
  aux.side = 1 / aux.scale;
  const double halfSpan = (size.cells - 1) / (2 * aux.scale);
  for (int d = 0; d < 3; ++d) {
    aux.lower[d] = grid->baricenter[d] - halfSpan;
    aux.upper[d] = grid->baricenter[d] + halfSpan;
  }
  return size;
}

bool MeshSurface::triangleCellRange(const AuxGrid& aux, int t, double initial, double low[3],
                                    double high[3]) const {
  const int* f = triangle(t);
  for (int d = 0; d < 3; ++d) {
    double lo = initial, hi = -initial;
    for (int c = 0; c < 3; ++c) {
      const double value = vertex(f[c])[d];
      if (!std::isfinite(value)) return false;
      lo = std::min(lo, value);
      hi = std::max(hi, value);
    }
    low[d] = roundNearest((lo - aux.lower[d]) / aux.side);
    high[d] = roundNearest((hi - aux.lower[d]) / aux.side);
  }
  return true;
}

bool MeshSurface::prepareProjection() {
  if (!projectBGP) return false;
  if (!hasMesh()) {
    std::cout << WARNING << "Cannot get surface without a loaded mesh!";
    return false;
  }
  ensureTrianglePlanes();
  auxGrid3D.clear();
  const AuxGridSize size = sizeAuxGrid(
      auxGrid3D, sizeAuxGridFromInput ? sizedFromInput(maxAuxGridSize, grid->nx, grid->side, kCellSide3D) : maxAuxGridSize);
  std::cout << INFO << "Auxiliary grid is " << size.cells << " auxiliary scale is " << auxGrid3D.scale
            << " grid mul " << size.multiplier;
  const int a = auxGrid3D.cells;
  const double perCell = maxTrianglesPerAuxCell >= 0 ? maxTrianglesPerAuxCell : 2.0;
  const double denseMB = static_cast<double>(a) * a * a * perCell * 4 / 1024 / 1024;
  std::cout << INFO << "Allocating " << denseMB << " MB" << " for the auxiliary grid...";

  // A negative capacity is the driver's "not set": no limit.
  const std::size_t capacity = maxTrianglesPerAuxCell >= 0 ? static_cast<std::size_t>(maxTrianglesPerAuxCell)
                                                           : std::numeric_limits<std::size_t>::max();
  // Calls visit(cell, cell indices, box in cell units) for every cell of triangle t, in the
  // triangles' historical cell order, unless the triangle has a non-finite coordinate (no cell)
  // or leaves the grid (an error).
  enum Reach { kInCells, kNotFinite, kOutOfGrid };
  const AuxGrid& g = auxGrid3D;
  const auto forCells = [this, a, &g](int t, auto&& visit) {
    const int* f = triangle(t);
    const double* corner[3] = {vertex(f[0]), vertex(f[1]), vertex(f[2])};
    for (int c = 0; c < 3; ++c) {
      if (!std::isfinite(corner[c][0]) || !std::isfinite(corner[c][1]) || !std::isfinite(corner[c][2])) return kNotFinite;
    }
    double lo[3], hi[3];
    int low[3], high[3];
    for (int d = 0; d < 3; ++d) {
      const double x0 = corner[0][d], x1 = corner[1][d], x2 = corner[2][d];
      lo[d] = (std::min({x0, x1, x2}) - g.lower[d]) / g.side;
      hi[d] = (std::max({x0, x1, x2}) - g.lower[d]) / g.side;
      const double l = roundNearest(lo[d]), h = roundNearest(hi[d]);
      if (l < 0 || h >= a) return kOutOfGrid;
      low[d] = static_cast<int>(l);
      high[d] = static_cast<int>(h);
    }
    for (int iz = low[2]; iz <= high[2]; ++iz) {
      for (int iy = high[1]; iy >= low[1]; --iy) {
        for (int ix = low[0]; ix <= high[0]; ++ix) {
          const int index[3] = {ix, iy, iz};
          visit((static_cast<std::size_t>(ix) * a + iy) * a + iz, index, lo, hi);
        }
      }
    }
    return kInCells;
  };
  const std::size_t cellCount = static_cast<std::size_t>(a) * a * a;
  std::vector<std::size_t> offsets;
  allocateVector(offsets, cellCount + 1, std::size_t{0});

  // Counted, then filled, over fixed slices of the triangles as the ray lookups are (see
  // prepareRayPanel): each cell lists its triangles in increasing order for any thread count.
  const int slices = static_cast<int>(std::max<std::size_t>(
      1, std::min<std::size_t>({static_cast<std::size_t>(std::max(1, buildThreads)),
                                (std::size_t{32} << 20) / (sizeof(std::size_t) * cellCount),
                                static_cast<std::size_t>(numTriangles)})));
  const auto sliceStart = [this, slices](int s) {
    return static_cast<int>(static_cast<long long>(numTriangles) * s / slices);
  };
  // Per slice and cell, the slice's entries in the cell, then its fill cursor there. This grid is
  // built while the maps and the boundary points are held, at the run's memory peak, so slice 0
  // keeps them in offsets[c + 1] and only the other slices take room of their own.
  std::vector<std::size_t> counts;
  allocateVector(counts, static_cast<std::size_t>(slices - 1) * cellCount, std::size_t{0});
  const auto countsOf = [&](int s) {
    return s == 0 ? offsets.data() + 1 : &counts[static_cast<std::size_t>(s - 1) * cellCount];
  };
  std::vector<long long> unassignedIn(static_cast<std::size_t>(slices), 0);
  std::vector<char> leavesGrid(static_cast<std::size_t>(slices), 0);
  runDynamic(slices, slices, 1, [&](int, int first, int end) {
    for (int s = first; s < end; ++s) {
      std::size_t* count = countsOf(s);
      for (int t = sliceStart(s), last = sliceStart(s + 1); t < last; ++t) {
        prefetchCorners(*this, t + kPrefetchAhead);
        const Reach reach = forCells(t, [&](std::size_t cell, const int*, const double*, const double*) { ++count[cell]; });
        if (reach == kNotFinite) ++unassignedIn[s];
        if (reach == kOutOfGrid) leavesGrid[s] = 1;
      }
    }
  });
  if (std::find(leavesGrid.begin(), leavesGrid.end(), 1) != leavesGrid.end()) {
    // Which error comes first in triangle order: a full cell, or the triangle out of the grid.
    std::fill(offsets.begin(), offsets.end(), 0);
    for (int t = 0; t < numTriangles; ++t) {
      const Reach reach = forCells(t, [&](std::size_t cell, const int*, const double*, const double*) {
        if (offsets[cell + 1]++ >= capacity) throw Error(kOverflow3D);
      });
      if (reach == kOutOfGrid) throw Error("Triangle bounding box out of grid. Increase perfil");
    }
  }
  long long unassigned = 0;
  for (long long n : unassignedIn) unassigned += n;
  std::size_t total = 0;
  for (std::size_t c = 0; c < cellCount; ++c) {
    const std::size_t before = total;
    for (int s = 0; s < slices; ++s) {
      std::size_t& count = countsOf(s)[c];
      const std::size_t n = count;
      count = total;  // the slice's fill cursor
      total += n;
    }
    if (total - before > capacity) throw Error(kOverflow3D);
  }
  std::vector<int> indices;
  allocateVector(indices, total, 0);
  std::vector<std::array<std::uint8_t, 6>> boxes;
  allocateVector(boxes, total, std::array<std::uint8_t, 6>{});
  const bool planes = trianglePlanes.size() == 4 * static_cast<std::size_t>(numTriangles);
  runDynamic(slices, slices, 1, [&](int, int first, int end) {
    for (int s = first; s < end; ++s) {
      std::size_t* cursor = countsOf(s);
      for (int t = sliceStart(s), last = sliceStart(s + 1); t < last; ++t) {
        prefetchCorners(*this, t + kPrefetchAhead);
        const double* plane = trianglePlane(t);
        // A triangle without a plane (degenerate) is always measured: its distance need not
        // follow its box.
        const bool bounded = planes && (plane[0] != 0 || plane[1] != 0 || plane[2] != 0);
        forCells(t, [&](std::size_t cell, const int* index, const double* lo, const double* hi) {
          const std::size_t k = cursor[cell]++;
          indices[k] = t;
          std::array<std::uint8_t, 6>& box = boxes[k];
          for (int d = 0; d < 3; ++d) {
            box[2 * d] = bounded ? lowCode(lo[d] - (index[d] - 1.5)) : 0;
            box[2 * d + 1] = bounded ? highCode(hi[d] - (index[d] - 1.5)) : 255;
          }
        });
      }
    }
  });
  // The last slice's cursor in cell c ends where cell c + 1 starts (for one slice, in place).
  offsets[0] = 0;
  if (slices > 1) {
    const std::size_t* ends = countsOf(slices - 1);
    for (std::size_t c = 0; c < cellCount; ++c) offsets[c + 1] = ends[c];
  }
  std::vector<std::size_t>().swap(counts);
  auxGrid3D.offsets = std::move(offsets);
  auxGrid3D.indices = std::move(indices);
  auxGrid3D.boxes = std::move(boxes);
  // A triangle in no cell can only come from non-finite coordinates.
  for (long long n = 0; n < unassigned; ++n) std::cout << ERR << "Not assigned triangle!";
  std::size_t largest = 0;
  for (std::size_t c = 0; c < cellCount; ++c) {
    largest = std::max(largest, auxGrid3D.offsets[c + 1] - auxGrid3D.offsets[c]);
  }
  std::cout << INFO << "Max triangles per cell -> " << largest;
  return true;
}

void MeshSurface::checkPanelCapacity(int first, int second) const {
  AuxGrid coarse;
  const AuxGridSize size = sizeAuxGrid(
      coarse, sizeAuxGrid2DFromInput ? sizedFromInput(maxAuxGrid2DSize, grid->nx, grid->side, kCellSide2D)
                                     : maxAuxGrid2DSize);
  const int a = size.cells;
  std::vector<std::size_t> counts;
  allocateVector(counts, static_cast<std::size_t>(a) * a, std::size_t{0});
  // Triangles outside the grid count in its border cells.
  const auto clampIndex = [a](double index) {
    return static_cast<int>(std::min(std::max(index, 0.0), static_cast<double>(a - 1)));
  };
  for (int t = 0; t < numTriangles; ++t) {
    prefetchCorners(*this, t + kPrefetchAhead);
    double low[3], high[3];
    if (!triangleCellRange(coarse, t, 1e100, low, high)) continue;
    for (int c1 = clampIndex(low[first]); c1 <= clampIndex(high[first]); ++c1) {
      for (int c2 = clampIndex(low[second]); c2 <= clampIndex(high[second]); ++c2) {
        if (counts[static_cast<std::size_t>(c1) * a + c2]++ >= maxTrianglesPerAux2DCell) throw Error(kOverflow2D);
      }
    }
  }
}

void MeshSurface::prepareRayPanel() {
  rayBuckets.clear();
  RayBuckets& r = rayBuckets;
  const PanelAxes across = panelAxes(panel);
  r.first = across.row;
  r.second = across.column;
  r.n1 = gridPoints(*grid, r.first);
  r.n2 = gridPoints(*grid, r.second);
  r.origin1 = grid->axisMin(r.first);
  r.origin2 = grid->axisMin(r.second);
  r.inverseSide = 1 / grid->side;
  panelGridRows = r.n1;
  panelGridColumns = r.n2;
  const std::size_t bucketCount = static_cast<std::size_t>(r.n1) * r.n2;
  std::vector<std::size_t> offsets;
  allocateVector(offsets, bucketCount + 1, std::size_t{0});
  if (!hasMesh()) {
    std::cout << WARNING << "Cannot get surface without a mesh!";
    // No entries: every ray of the panel finds no crossing.
    r.nearOffsets = offsets;
    r.offsets = std::move(offsets);
    return;
  }
  ensureTrianglePlanes();
  if (maxTrianglesPerAux2DCell != UNLIMITED_CELL_CAPACITY) checkPanelCapacity(r.first, r.second);

  // Triangles with a non-finite coordinate reach no bucket; a mesh without any skips the test.
  const bool allFinite = std::all_of(meshVertices.begin(), meshVertices.end(), [](double x) { return std::isfinite(x); });
  // Calls visit(bucket, box) for every bucket the triangle's box reaches, in bucket order.
  const auto forBuckets = [this, &r, allFinite](int t, auto&& visit) {
    const int* f = triangle(t);
    const double* corner[3] = {vertex(f[0]), vertex(f[1]), vertex(f[2])};
    if (!allFinite) {
      for (int c = 0; c < 3; ++c) {
        if (!std::isfinite(corner[c][0]) || !std::isfinite(corner[c][1]) || !std::isfinite(corner[c][2])) return;
      }
    }
    float box1[2], box2[2];
    outwardBounds(corner, r.first, box1);
    outwardBounds(corner, r.second, box2);
    const double w1lo = (box1[0] - r.origin1) * r.inverseSide, w1hi = (box1[1] - r.origin1) * r.inverseSide;
    const double w2lo = (box2[0] - r.origin2) * r.inverseSide, w2hi = (box2[1] - r.origin2) * r.inverseSide;
    const int i1 = bucketOf(w1hi, r.n1), j0 = bucketOf(w2lo, r.n2), j1 = bucketOf(w2hi, r.n2);
    for (int i = bucketOf(w1lo, r.n1); i <= i1; ++i) {
      const std::uint8_t lo1 = quantum(w1lo, i), hi1 = quantum(w1hi, i);
      for (int j = j0; j <= j1; ++j)
        visit(static_cast<std::size_t>(i) * r.n2 + j, lo1, hi1, quantum(w2lo, j), quantum(w2hi, j));
    }
  };

  // Count, then fill, over fixed slices of the triangles, one or more per worker: slice s counts
  // its entries per bucket apart, and its entries go after those of the slices before it, so each
  // bucket lists its triangles in increasing order whatever the number of workers. The per-slice
  // counters are capped at a few megabytes.
  const std::size_t counterBytes = 2 * sizeof(std::size_t) * bucketCount;
  const int slices = static_cast<int>(std::max<std::size_t>(
      1, std::min<std::size_t>({static_cast<std::size_t>(std::max(1, buildThreads)), (std::size_t{32} << 20) / counterBytes,
                                static_cast<std::size_t>(numTriangles)})));
  const auto sliceStart = [this, slices](int s) {
    return static_cast<int>(static_cast<long long>(numTriangles) * s / slices);
  };
  // counts[s * bucketCount + b] (near: nearCounts): entries of slice s in bucket b, then that
  // slice's fill cursor.
  std::vector<std::size_t> counts, nearCounts;
  allocateVector(counts, static_cast<std::size_t>(slices) * bucketCount, std::size_t{0});
  allocateVector(nearCounts, static_cast<std::size_t>(slices) * bucketCount, std::size_t{0});
  runDynamic(slices, slices, 1, [&](int, int first, int end) {
    for (int s = first; s < end; ++s) {
      std::size_t* count = &counts[static_cast<std::size_t>(s) * bucketCount];
      std::size_t* nearCount = &nearCounts[static_cast<std::size_t>(s) * bucketCount];
      for (int t = sliceStart(s), last = sliceStart(s + 1); t < last; ++t) {
        prefetchCorners(*this, t + kPrefetchAhead);
        forBuckets(t, [&](std::size_t bucket, std::uint8_t lo1, std::uint8_t hi1, std::uint8_t lo2, std::uint8_t hi2) {
          ++count[bucket];
          if (nearLine(lo1, hi1, lo2, hi2)) ++nearCount[bucket];
        });
      }
    }
  });
  std::vector<std::size_t> nearOffsets(bucketCount + 1, 0);
  std::size_t total = 0, nearTotal = 0;
  for (std::size_t b = 0; b < bucketCount; ++b) {
    offsets[b] = total;
    nearOffsets[b] = nearTotal;
    for (int s = 0; s < slices; ++s) {
      std::size_t& count = counts[static_cast<std::size_t>(s) * bucketCount + b];
      std::size_t& nearCount = nearCounts[static_cast<std::size_t>(s) * bucketCount + b];
      const std::size_t n = count, nearN = nearCount;
      count = total;
      nearCount = nearTotal;
      total += n;
      nearTotal += nearN;
    }
  }
  offsets[bucketCount] = total;
  nearOffsets[bucketCount] = nearTotal;
  std::vector<RayBuckets::Entry> entries, nearEntries;
  allocateVector(entries, total, RayBuckets::Entry{});
  allocateVector(nearEntries, nearTotal, RayBuckets::Entry{});
  runDynamic(slices, slices, 1, [&](int, int first, int end) {
    for (int s = first; s < end; ++s) {
      std::size_t* cursor = &counts[static_cast<std::size_t>(s) * bucketCount];
      std::size_t* nearCursor = &nearCounts[static_cast<std::size_t>(s) * bucketCount];
      for (int t = sliceStart(s), last = sliceStart(s + 1); t < last; ++t) {
        prefetchCorners(*this, t + kPrefetchAhead);
        forBuckets(t, [&](std::size_t bucket, std::uint8_t lo1, std::uint8_t hi1, std::uint8_t lo2, std::uint8_t hi2) {
          const RayBuckets::Entry item{static_cast<std::uint32_t>(t), {lo1, hi1, lo2, hi2}};
          entries[cursor[bucket]++] = item;
          if (nearLine(lo1, hi1, lo2, hi2)) nearEntries[nearCursor[bucket]++] = item;
        });
      }
    }
  });
  r.offsets = std::move(offsets);
  r.entries = std::move(entries);
  r.nearOffsets = std::move(nearOffsets);
  r.nearEntries = std::move(nearEntries);
}

void MeshSurface::releaseRayPanel() { rayBuckets.clear(); }

void MeshSurface::intersectRay(const double start[3], const double end[3], IntersectionList& list,
                               int /*threadIndex*/) const {
  const RayBuckets& r = rayBuckets;
  if (!r.built() || trianglePlanes.size() != 4 * static_cast<std::size_t>(numTriangles)) return;
  const double across1 = start[r.first], across2 = start[r.second];
  const double w1 = (across1 - r.origin1) * r.inverseSide, w2 = (across2 - r.origin2) * r.inverseSide;
  const int i = bucketOf(w1, r.n1), j = bucketOf(w2, r.n2);
  const std::uint8_t q1 = quantum(w1, i), q2 = quantum(w2, j);
  const std::size_t bucket = static_cast<std::size_t>(i) * r.n2 + j;
  const double direction[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
  const std::size_t before = list.size();
  // The triangles the quantised boxes let through are measured in batches: their records are
  // asked for while the bucket is scanned and their corners before the first of them is measured,
  // so the few cache misses a ray costs overlap instead of following each other.
  int batch[kRayBatch];
  int pending = 0;
  const auto measure = [&]() {
    for (int n = 0; n < pending; ++n) {
      const int* f = triangle(batch[n]);
      for (int c = 0; c < 3; ++c) __builtin_prefetch(vertex(f[c]));
    }
    for (int n = 0; n < pending; ++n) {
      const int t = batch[n];
      const int* f = triangle(t);
      const double* corner[3] = {vertex(f[0]), vertex(f[1]), vertex(f[2])};
      float box1[2], box2[2];
      outwardBounds(corner, r.first, box1);
      outwardBounds(corner, r.second, box2);
      if (across1 < box1[0] || across1 > box1[1] || across2 < box2[0] || across2 > box2[1]) continue;
      const double* A = corner[0];
      double e1[3], e2[3], p[3], tv[3], q[3];
      subtract(corner[1], A, e1);
      subtract(corner[2], A, e2);
      cross(direction, e2, p);
      const double det = dot(e1, p);
      if (det > -kParallelTolerance && det < kParallelTolerance) continue;
      subtract(start, A, tv);
      const double u = dot(tv, p) / det;
      if (u < 0 || u > 1) continue;
      cross(tv, e1, q);
      const double v = dot(direction, q) / det;
      if (v < 0 || u + v > 1) continue;
      list.emplace_back(dot(e2, q) / det, trianglePlane(t));
    }
    pending = 0;
  };
  // A ray near its bucket's grid line (every ray of a first pass not re-cast) needs only the
  // entries whose box reaches that neighbourhood, a few out of the bucket's hundreds.
  const bool near = q1 >= kNearLow && q1 <= kNearHigh && q2 >= kNearLow && q2 <= kNearHigh;
  const RayBuckets::Entry* entry = near ? r.nearEntries.data() : r.entries.data();
  const std::vector<std::size_t>& offsets = near ? r.nearOffsets : r.offsets;
  for (std::size_t n = offsets[bucket], last = offsets[bucket + 1]; n < last; ++n) {
    // The quantised box holds the outward-rounded box, which holds the triangle's box: a ray it
    // rejects cannot reach the triangle. What it lets through meets the exact tests above.
    const std::uint8_t* box = entry[n].box;
    if (q1 < box[0] || q1 > box[1] || q2 < box[2] || q2 > box[3]) continue;
    const int t = static_cast<int>(entry[n].triangle);
    __builtin_prefetch(triangle(t));
    batch[pending++] = t;
    if (pending == kRayBatch) measure();
  }
  measure();
  sortByT(list, before);
}

void MeshSurface::projectOnTriangle(int t, const double point[3], double projected[3], double normal[3],
                                    double& distance, bool& inside) const {
  const int* f = triangle(t);
  const double* corner[3] = {vertex(f[0]), vertex(f[1]), vertex(f[2])};
  const double* plane = trianglePlane(t);
  const double signedDistance = dot(plane, point) + plane[3];
  const double onPlane[3] = {point[0] - plane[0] * signedDistance, point[1] - plane[1] * signedDistance,
                             point[2] - plane[2] * signedDistance};

  double e0[3], e1[3], w[3];
  subtract(corner[1], corner[0], e0);
  subtract(corner[2], corner[0], e1);
  subtract(onPlane, corner[0], w);
  const double d00 = dot(e0, e0), d01 = dot(e0, e1), d11 = dot(e1, e1);
  const double d0w = dot(e0, w), d1w = dot(e1, w);
  const double den = d00 * d11 - d01 * d01;
  if (den != 0) {
    const double s = (d00 * d1w - d01 * d0w) / den;
    const double r = (d11 * d0w - d01 * d1w) / den;
    if (s > 0 && r > 0 && r + s < 1) {
      for (int c = 0; c < 3; ++c) {
        projected[c] = onPlane[c];
        normal[c] = plane[c];
      }
      distance = std::fabs(signedDistance);
      inside = true;
      return;
    }
  }

  // Nearest point on the edges AB, AC, BC (ties keep the earlier edge).
  static constexpr int kEdges[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  double best = 1e100;
  int bestEdge = 0;
  double bestT = 0;
  for (int e = 0; e < 3; ++e) {
    const double* p0 = corner[kEdges[e][0]];
    const double* p1 = corner[kEdges[e][1]];
    double edge[3], rel[3];
    subtract(p1, p0, edge);
    subtract(onPlane, p0, rel);
    const double length2 = dot(edge, edge);
    double param = length2 > 0 ? dot(rel, edge) / length2 : 0;
    if (param < 0) param = 0;
    if (param > 1) param = 1;
    double candidate[3], offset[3];
    for (int c = 0; c < 3; ++c) candidate[c] = p0[c] + param * edge[c];
    subtract(point, candidate, offset);
    const double dist = std::sqrt(dot(offset, offset));
    if (dist < best || e == 0) {
      best = dist;
      bestEdge = e;
      bestT = param;
      for (int c = 0; c < 3; ++c) projected[c] = candidate[c];
    }
  }
  distance = best;
  inside = false;

  // Normal on an edge or a corner: the corners' vertex normals blended along the edge, which
  // turns smoothly from one face to the next instead of jumping between face normals.
  double blended[3] = {0, 0, 0};
  if (vertexNormals.size() == 3 * static_cast<std::size_t>(numVertices)) {
    const double* n0 = &vertexNormals[3 * static_cast<std::size_t>(f[kEdges[bestEdge][0]])];
    const double* n1 = &vertexNormals[3 * static_cast<std::size_t>(f[kEdges[bestEdge][1]])];
    for (int c = 0; c < 3; ++c) blended[c] = (1 - bestT) * n0[c] + bestT * n1[c];
  }
  double length = std::sqrt(dot(blended, blended));
  if (!(length > 1e-12)) {
    for (int c = 0; c < 3; ++c) blended[c] = plane[c];
    length = std::sqrt(dot(blended, blended));
  }
  if (!(length > 1e-12)) {
    blended[0] = 0;
    blended[1] = 0;
    blended[2] = 1;
    length = 1;
  }
  for (int c = 0; c < 3; ++c) normal[c] = blended[c] / length;
}

bool MeshSurface::getProjection(const double point[3], double projected[3], double normal[3]) const {
  std::size_t first = 0, last = 0;
  // The point in box steps of its cell's three-cell window (see lowCode), per axis.
  double at[3] = {0, 0, 0};
  if (auxGrid3D.built()) {
    const AuxGrid& g = auxGrid3D;
    const int a = g.cells;
    int index[3];
    for (int d = 0; d < 3; ++d) {
      index[d] = g.clampedCell(d, point[d]);
      at[d] = ((point[d] - g.lower[d]) / g.side - (index[d] - 1.5)) * kBoxSteps;
    }
    const std::size_t cell = (static_cast<std::size_t>(index[0]) * a + index[1]) * a + index[2];
    first = g.offsets[cell];
    last = g.offsets[cell + 1];
  }
  for (int c = 0; c < 3; ++c) projected[c] = point[c];
  if (first == last) {
    boost::mutex::scoped_lock lock(messageMutex);
    errorLog() << WARNING << "Approximating bgp with grid point";
    return true;
  }
  // The nearest triangle of the cell, the first one in index order among equals. A triangle whose
  // box is farther than the best distance so far cannot be nearer, nor equal, and is skipped; the
  // slack covers the rounding of the box codes and of the distances, far below a box step.
  const double stepsPerAngstrom = kBoxSteps / auxGrid3D.side;
  double best = 1e100;
  double reach = std::numeric_limits<double>::infinity();  // best in box steps, with slack, squared
  bool bestInside = false;
  for (std::size_t k = first; k < last; ++k) {
    const std::uint8_t* box = auxGrid3D.boxes[k].data();
    double gap2 = 0;
    for (int d = 0; d < 3; ++d) {
      const double below = box[2 * d] - at[d], above = at[d] - box[2 * d + 1];
      const double gap = below > 0 && box[2 * d] != 0 ? below : (above > 0 && box[2 * d + 1] != 255 ? above : 0);
      gap2 += gap * gap;
    }
    if (gap2 > reach) continue;
    double candidate[3], candidateNormal[3], distance = 0;
    bool inside = false;
    projectOnTriangle(auxGrid3D.indices[k], point, candidate, candidateNormal, distance, inside);
    if (distance < best) {
      best = distance;
      bestInside = inside;
      for (int c = 0; c < 3; ++c) {
        projected[c] = candidate[c];
        normal[c] = candidateNormal[c];
      }
      const double steps = best * stepsPerAngstrom * (1 + 1e-9) + 1e-6;
      reach = steps * steps;
    }
  }
  return bestInside;
}

}  // namespace varnelo
