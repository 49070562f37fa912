// Auxiliary grids of the mesh surface, ray/triangle intersection and projection on the mesh.

#include <algorithm>
#include <atomic>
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
#include "surface/patch_index.h"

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

// Ray buckets: w is a coordinate in grid steps from the first grid line, bucket i (the lattice's
// cellAt) holds w in [i - 0.5, i + 0.5) (clamped into the grid) and quantum(w, i) is w's 1/256
// step inside bucket i (clamped to the bucket). Both are non-decreasing in w, so lo <= w <= hi
// implies the same order of their buckets and quanta: a box's bucket range and quantised extent
// never lose a ray it holds.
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

AuxGridSize MeshSurface::auxGridSize(int gridPoints, unsigned int maxCells) {
  const AuxiliaryGridSize size = auxiliaryGridSize(gridPoints, maxCells);
  return AuxGridSize{size.cells, size.multiplier};
}

PatchLattice MeshSurface::auxLattice(unsigned int maxCells) const {
  const AuxGridSize size = auxGridSize(grid->nx, maxCells);
  const int space[3] = {0, 1, 2};
  return centredLattice(3, space, grid->baricenter, grid->scale / size.multiplier, size.cells);
}

bool MeshSurface::prepareProjection() {
  if (!projectBGP) return false;
  if (!hasMesh()) {
    std::cout << WARNING << "Cannot get surface without a loaded mesh!";
    return false;
  }
  ensureTrianglePlanes();
  auxGrid3D.clear();
  const unsigned limit =
      sizeAuxGridFromInput ? sizedFromInput(maxAuxGridSize, grid->nx, grid->side, kCellSide3D) : maxAuxGridSize;
  const AuxGridSize size = auxGridSize(grid->nx, limit);
  PatchIndex<int>& index = auxGrid3D.index;
  index.lattice = auxLattice(limit);
  const PatchLattice& g = index.lattice;
  std::cout << INFO << "Auxiliary grid is " << size.cells << " auxiliary scale is " << grid->scale / size.multiplier
            << " grid mul " << size.multiplier;
  const int a = size.cells;
  const double perCell = maxTrianglesPerAuxCell >= 0 ? maxTrianglesPerAuxCell : 2.0;
  const double denseMB = static_cast<double>(a) * a * a * perCell * 4 / 1024 / 1024;
  std::cout << INFO << "Allocating " << denseMB << " MB" << " for the auxiliary grid...";

  // A negative capacity is the driver's "not set": no limit.
  const std::size_t capacity = maxTrianglesPerAuxCell >= 0 ? static_cast<std::size_t>(maxTrianglesPerAuxCell)
                                                           : std::numeric_limits<std::size_t>::max();
  // Where triangle t lies, in cell units (lo, hi) and cells (low, high) per axis: nowhere with a
  // non-finite coordinate, and an error when it leaves the grid (its cells are not clamped).
  enum Reach { kInCells, kNotFinite, kOutOfGrid };
  const auto reach = [this, a, &g](int t, double lo[3], double hi[3], int low[3], int high[3]) __attribute__((always_inline)) {
    const int* f = triangle(t);
    const double* corner[3] = {vertex(f[0]), vertex(f[1]), vertex(f[2])};
    for (int c = 0; c < 3; ++c) {
      if (!std::isfinite(corner[c][0]) || !std::isfinite(corner[c][1]) || !std::isfinite(corner[c][2])) return kNotFinite;
    }
    for (int d = 0; d < 3; ++d) {
      const double x0 = corner[0][d], x1 = corner[1][d], x2 = corner[2][d];
      lo[d] = g.coordinate(d, std::min({x0, x1, x2}));
      hi[d] = g.coordinate(d, std::max({x0, x1, x2}));
      const double l = roundNearest(lo[d]), h = roundNearest(hi[d]);
      if (l < 0 || h >= a) return kOutOfGrid;
      low[d] = static_cast<int>(l);
      high[d] = static_cast<int>(h);
    }
    return kInCells;
  };
  // Which error comes first in triangle order: a full cell, or a triangle out of the grid.
  const auto firstError = [&]() {
    std::vector<std::size_t> counts;
    allocateVector(counts, g.bucketCount(), std::size_t{0});
    for (int t = 0; t < numTriangles; ++t) {
      double lo[3], hi[3];
      int low[3], high[3];
      const Reach r = reach(t, lo, hi, low, high);
      if (r == kOutOfGrid) throw Error("Triangle bounding box out of grid. Increase perfil");
      if (r != kInCells) continue;
      for (int ix = low[0]; ix <= high[0]; ++ix)
        for (int iy = low[1]; iy <= high[1]; ++iy)
          for (int iz = low[2]; iz <= high[2]; ++iz)
            if (counts[g.bucket(ix, iy, iz)]++ >= capacity) throw Error(kOverflow3D);
    }
  };
  std::atomic<bool> leavesGrid{false};
  const bool planes = trianglePlanes.size() == 4 * static_cast<std::size_t>(numTriangles);
  try {
    // What the fill needs of a triangle: its extent in cell units and whether it is boxed.
    struct Extent {
      double lo[3], hi[3];
      bool bounded;
    };
    index.buildWith<Extent>(
        buildThreads, static_cast<std::size_t>(numTriangles), capacity, kOverflow3D,
        [&](std::size_t t, int low[3], int high[3], Extent& e) __attribute__((always_inline)) {
          prefetchCorners(*this, static_cast<int>(t) + kPrefetchAhead);
          const Reach r = reach(static_cast<int>(t), e.lo, e.hi, low, high);
          if (r == kOutOfGrid) leavesGrid.store(true, std::memory_order_relaxed);
          if (r != kInCells) return false;
          const double* plane = trianglePlane(static_cast<int>(t));
          // A triangle without a plane (degenerate) is always measured: its distance need not
          // follow its box.
          e.bounded = planes && (plane[0] != 0 || plane[1] != 0 || plane[2] != 0);
          return true;
        },
        [&](std::size_t t, const int* at, std::size_t position, const Extent& e) {
          std::array<std::uint8_t, 6>& box = auxGrid3D.boxes[position];
          for (int d = 0; d < 3; ++d) {
            box[2 * d] = e.bounded ? lowCode(e.lo[d] - (at[d] - 1.5)) : 0;
            box[2 * d + 1] = e.bounded ? highCode(e.hi[d] - (at[d] - 1.5)) : 255;
          }
          return static_cast<int>(t);
        },
        [&](std::size_t total) { allocateVector(auxGrid3D.boxes, total, std::array<std::uint8_t, 6>{}); });
  } catch (const Error&) {
    auxGrid3D.clear();
    if (leavesGrid.load()) firstError();
    throw;
  }
  if (leavesGrid.load()) {
    auxGrid3D.clear();
    firstError();
  }
  // A triangle in no cell can only come from non-finite coordinates.
  if (!std::all_of(meshVertices.begin(), meshVertices.end(), [](double x) { return std::isfinite(x); })) {
    for (int t = 0; t < numTriangles; ++t) {
      double lo[3], hi[3];
      int low[3], high[3];
      if (reach(t, lo, hi, low, high) == kNotFinite) std::cout << ERR << "Not assigned triangle!";
    }
  }
  std::cout << INFO << "Max triangles per cell -> " << index.largestBucket();
  return true;
}

void MeshSurface::checkPanelCapacity(int row, int column) const {
  const unsigned limit =
      sizeAuxGrid2DFromInput ? sizedFromInput(maxAuxGrid2DSize, grid->nx, grid->side, kCellSide2D) : maxAuxGrid2DSize;
  const PatchLattice coarse = auxLattice(limit);
  const int a = coarse.cells[0];
  std::vector<std::size_t> counts;
  allocateVector(counts, static_cast<std::size_t>(a) * a, std::size_t{0});
  const int axes[2] = {row, column};
  // Triangles outside the grid count in its border cells.
  for (int t = 0; t < numTriangles; ++t) {
    prefetchCorners(*this, t + kPrefetchAhead);
    const int* f = triangle(t);
    int low[2], high[2];
    bool finite = true;
    for (int n = 0; n < 2 && finite; ++n) {
      const int d = axes[n];
      double lo = 1e100, hi = -1e100;
      for (int c = 0; c < 3; ++c) {
        const double value = vertex(f[c])[d];
        finite = finite && std::isfinite(value);
        lo = std::min(lo, value);
        hi = std::max(hi, value);
      }
      low[n] = coarse.cell(d, lo);
      high[n] = coarse.cell(d, hi);
    }
    if (!finite) continue;
    for (int c1 = low[0]; c1 <= high[0]; ++c1) {
      for (int c2 = low[1]; c2 <= high[1]; ++c2) {
        if (counts[static_cast<std::size_t>(c1) * a + c2]++ >= maxTrianglesPerAux2DCell) throw Error(kOverflow2D);
      }
    }
  }
}

void MeshSurface::prepareRayPanel() {
  releaseRayPanel();
  RayBuckets& r = rayBuckets;
  const PanelAxes across = panelAxes(panel);
  PatchLattice lattice;
  lattice.dims = 2;
  lattice.axes[0] = across.row;
  lattice.axes[1] = across.column;
  lattice.origin[0] = grid->axisMin(across.row);
  lattice.origin[1] = grid->axisMin(across.column);
  lattice.setSide(grid->side);
  lattice.cells[0] = gridPoints(*grid, across.row);
  lattice.cells[1] = gridPoints(*grid, across.column);
  r.all.lattice = r.near.lattice = lattice;
  panelGridRows = lattice.cells[0];
  panelGridColumns = lattice.cells[1];
  if (!hasMesh()) {
    std::cout << WARNING << "Cannot get surface without a mesh!";
    // No entries: every ray of the panel finds no crossing.
    r.all.buildEmpty();
    r.near.buildEmpty();
    return;
  }
  ensureTrianglePlanes();
  if (maxTrianglesPerAux2DCell != UNLIMITED_CELL_CAPACITY) checkPanelCapacity(across.row, across.column);

  // Triangles with a non-finite coordinate reach no bucket; a mesh without any skips the test.
  const bool allFinite = std::all_of(meshVertices.begin(), meshVertices.end(), [](double x) { return std::isfinite(x); });
  // The triangle's box across the rays in grid steps from the first grid line (w), rounded
  // outwards to floats first; false for a triangle with a non-finite coordinate. Inlined by
  // force, as the per-triangle steps of the index builds are: called from both passes, the
  // compiler would otherwise keep one out-of-line copy and pay a call per triangle.
  const auto across2D = [this, &lattice, allFinite](int t, double w[4]) __attribute__((always_inline)) {
    const int* f = triangle(t);
    const double* corner[3] = {vertex(f[0]), vertex(f[1]), vertex(f[2])};
    if (!allFinite) {
      for (int c = 0; c < 3; ++c) {
        if (!std::isfinite(corner[c][0]) || !std::isfinite(corner[c][1]) || !std::isfinite(corner[c][2])) return false;
      }
    }
    float box1[2], box2[2];
    outwardBounds(corner, lattice.axes[0], box1);
    outwardBounds(corner, lattice.axes[1], box2);
    w[0] = lattice.coordinate(0, box1[0]);
    w[1] = lattice.coordinate(0, box1[1]);
    w[2] = lattice.coordinate(1, box2[0]);
    w[3] = lattice.coordinate(1, box2[1]);
    return true;
  };
  struct Across {
    double w[4];
  };
  r.all.buildWith<Across>(
      buildThreads, static_cast<std::size_t>(numTriangles), std::numeric_limits<std::size_t>::max(), nullptr,
      [&](std::size_t t, int low[3], int high[3], Across& a) __attribute__((always_inline)) {
        prefetchCorners(*this, static_cast<int>(t) + kPrefetchAhead);
        if (!across2D(static_cast<int>(t), a.w)) return false;
        low[0] = lattice.cellAt(0, a.w[0]);
        high[0] = lattice.cellAt(0, a.w[1]);
        low[1] = lattice.cellAt(1, a.w[2]);
        high[1] = lattice.cellAt(1, a.w[3]);
        return true;
      },
      [&](std::size_t t, const int* at, std::size_t, const Across& a) {
        return RayBuckets::Entry{
            static_cast<std::uint32_t>(t),
            {quantum(a.w[0], at[0]), quantum(a.w[1], at[0]), quantum(a.w[2], at[1]), quantum(a.w[3], at[1])}};
      },
      [](std::size_t) {});
  // The near lists: each bucket's entries that reach its line, in the same order.
  const std::size_t bucketCount = lattice.bucketCount();
  const auto isNear = [](const RayBuckets::Entry& e) { return nearLine(e.box[0], e.box[1], e.box[2], e.box[3]); };
  allocateVector(r.near.offsets, bucketCount + 1, std::size_t{0});
  parallelChunks(buildThreads, bucketCount, 1 << 12, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t b = first; b < end; ++b) {
      const BucketSpan<RayBuckets::Entry> all = r.all.bucket(b);
      r.near.offsets[b + 1] = static_cast<std::size_t>(std::count_if(all.begin(), all.end(), isNear));
    }
  });
  for (std::size_t b = 0; b < bucketCount; ++b) r.near.offsets[b + 1] += r.near.offsets[b];
  allocateVector(r.near.entries, r.near.offsets[bucketCount]);
  parallelChunks(buildThreads, bucketCount, 1 << 12, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t b = first; b < end; ++b) {
      const BucketSpan<RayBuckets::Entry> all = r.all.bucket(b);
      std::copy_if(all.begin(), all.end(), r.near.entries.begin() + static_cast<std::ptrdiff_t>(r.near.offsets[b]), isNear);
    }
  });
}

void MeshSurface::releaseRayPanel() { rayBuckets.clear(); }

void MeshSurface::intersectRay(const double start[3], const double end[3], IntersectionList& list,
                               int /*threadIndex*/) const {
  const RayBuckets& r = rayBuckets;
  if (!r.built() || trianglePlanes.size() != 4 * static_cast<std::size_t>(numTriangles)) return;
  const PatchLattice& lattice = r.all.lattice;
  const int rowAxis = lattice.axes[0], columnAxis = lattice.axes[1];
  const double across1 = start[rowAxis], across2 = start[columnAxis];
  const double w1 = lattice.coordinate(0, across1), w2 = lattice.coordinate(1, across2);
  const int i = lattice.cellAt(0, w1), j = lattice.cellAt(1, w2);
  const std::uint8_t q1 = quantum(w1, i), q2 = quantum(w2, j);
  const std::size_t bucket = lattice.bucket(i, j);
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
      outwardBounds(corner, rowAxis, box1);
      outwardBounds(corner, columnAxis, box2);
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
  for (const RayBuckets::Entry& entry : (near ? r.near : r.all).bucket(bucket)) {
    // The quantised box holds the outward-rounded box, which holds the triangle's box: a ray it
    // rejects cannot reach the triangle. What it lets through meets the exact tests above.
    const std::uint8_t* box = entry.box;
    if (q1 < box[0] || q1 > box[1] || q2 < box[2] || q2 > box[3]) continue;
    const int t = static_cast<int>(entry.triangle);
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
  const PatchIndex<int>& grid3D = auxGrid3D.index;
  if (grid3D.built()) {
    const PatchLattice& g = grid3D.lattice;
    int index[3];
    for (int d = 0; d < 3; ++d) {
      const double w = g.coordinate(d, point[d]);
      index[d] = g.cellAt(d, w);
      at[d] = (w - (index[d] - 1.5)) * kBoxSteps;
    }
    const std::size_t cell = g.bucket(index[0], index[1], index[2]);
    first = grid3D.offsets[cell];
    last = grid3D.offsets[cell + 1];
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
  const double stepsPerAngstrom = kBoxSteps / grid3D.lattice.side;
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
    projectOnTriangle(grid3D.entries[k], point, candidate, candidateNormal, distance, inside);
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
