// Auxiliary grids of the mesh surface, ray/triangle intersection and projection on the mesh.

#include <algorithm>
#include <limits>
#include <cmath>
#include <iostream>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/memory.h"
#include "grid/numeric.h"
#include "mesh/mesh_surface.h"
#include "surface/auxiliary_grid_size.h"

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

// Fills aux.offsets / aux.indices from forCells(t, visit), which calls visit(cell) for every
// cell triangle t belongs to. Cells are counted first (a full cell throws `overflowMessage`), then filled in triangle order, so memory follows what is really stored.
template <class ForCells>
bool fillCells(AuxGrid& aux, std::size_t cellCount, int triangleCount, std::size_t capacity,
               const char* overflowMessage, ForCells forCells) {
  std::vector<std::size_t> offsets;
  if (!allocateVector(offsets, cellCount + 1, std::size_t{0})) return false;
  for (int t = 0; t < triangleCount; ++t) {
    forCells(t, [&](std::size_t cell) {
      if (offsets[cell + 1] >= capacity) throw Error(overflowMessage);
      ++offsets[cell + 1];
    });
  }
  for (std::size_t c = 0; c < cellCount; ++c) offsets[c + 1] += offsets[c];
  std::vector<int> indices;
  if (!allocateVector(indices, offsets[cellCount], 0)) return false;
  // offsets[c] serves as the fill cursor of cell c, then is shifted back to the cell's start.
  for (int t = 0; t < triangleCount; ++t) {
    forCells(t, [&](std::size_t cell) { indices[offsets[cell]++] = t; });
  }
  for (std::size_t c = cellCount; c > 0; --c) offsets[c] = offsets[c - 1];
  offsets[0] = 0;
  aux.offsets = std::move(offsets);
  aux.indices = std::move(indices);
  return true;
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

void MeshSurface::panelAxes(int panelIndex, int& first, int& second) {
  switch (panelIndex) {
    case 0:  // rays along x
      first = 1;
      second = 2;
      break;
    case 1:  // rays along z
      first = 0;
      second = 1;
      break;
    default:  // rays along y
      first = 0;
      second = 2;
      break;
  }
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
  const auto forCells = [this, a](int t, auto&& visit) {
    double low[3], high[3];
    if (!triangleCellRange(auxGrid3D, t, 1e20, low, high)) return;  // reported by the caller
    for (int d = 0; d < 3; ++d) {
      if (low[d] < 0 || high[d] >= a) throw Error("Triangle bounding box out of grid. Increase perfil");
    }
    const int ix0 = static_cast<int>(low[0]), ix1 = static_cast<int>(high[0]);
    const int iy0 = static_cast<int>(low[1]), iy1 = static_cast<int>(high[1]);
    const int iz0 = static_cast<int>(low[2]), iz1 = static_cast<int>(high[2]);
    for (int iz = iz0; iz <= iz1; ++iz) {
      for (int iy = iy1; iy >= iy0; --iy) {
        for (int ix = ix0; ix <= ix1; ++ix) {
          visit((static_cast<std::size_t>(ix) * a + iy) * a + iz);
        }
      }
    }
  };
  const std::size_t cellCount = static_cast<std::size_t>(a) * a * a;
  if (!fillCells(auxGrid3D, cellCount, numTriangles, capacity, kOverflow3D, forCells)) {
    auxGrid3D.clear();
    return false;
  }
  // A triangle in no cell can only come from non-finite coordinates.
  for (int t = 0; t < numTriangles; ++t) {
    double low[3], high[3];
    if (!triangleCellRange(auxGrid3D, t, 1e20, low, high)) std::cout << ERR << "Not assigned triangle!";
  }
  std::size_t largest = 0;
  for (std::size_t c = 0; c < cellCount; ++c) {
    largest = std::max(largest, auxGrid3D.offsets[c + 1] - auxGrid3D.offsets[c]);
  }
  std::cout << INFO << "Max triangles per cell -> " << largest;
  return true;
}

void MeshSurface::prepareRayPanel() {
  auxGrid2D.clear();
  const AuxGridSize size = sizeAuxGrid(auxGrid2D, sizeAuxGrid2DFromInput
                                                      ? sizedFromInput(maxAuxGrid2DSize, grid->nx, grid->side, kCellSide2D)
                                                      : maxAuxGrid2DSize);
  const int a = auxGrid2D.cells;
  panelGridRows = a;
  panelGridColumns = a;
  const std::size_t cellCount = static_cast<std::size_t>(a) * a;
  if (!hasMesh()) {
    std::cout << WARNING << "Cannot get surface without a mesh!";
    // An empty grid: every ray of the panel finds no crossing.
    allocateVector(auxGrid2D.offsets, cellCount + 1, std::size_t{0});
    return;
  }
  ensureTrianglePlanes();
  int first = 0, second = 0;
  panelAxes(panel, first, second);
  const auto forCells = [this, a, first, second](int t, auto&& visit) {
    double low[3], high[3];
    if (!triangleCellRange(auxGrid2D, t, 1e100, low, high)) return;
    // Triangles outside the grid belong to its border cells.
    const auto clampIndex = [a](double index) {
      return static_cast<int>(std::min(std::max(index, 0.0), static_cast<double>(a - 1)));
    };
    const int c1lo = clampIndex(low[first]), c1hi = clampIndex(high[first]);
    const int c2lo = clampIndex(low[second]), c2hi = clampIndex(high[second]);
    for (int c1 = c1lo; c1 <= c1hi; ++c1) {
      for (int c2 = c2lo; c2 <= c2hi; ++c2) visit(static_cast<std::size_t>(c1) * a + c2);
    }
  };
  if (!fillCells(auxGrid2D, cellCount, numTriangles, maxTrianglesPerAux2DCell, kOverflow2D, forCells)) {
    auxGrid2D.clear();
    return;
  }
  if (!allocateVector(auxGrid2D.bounds, 4 * auxGrid2D.indices.size(), 0.0f)) {
    auxGrid2D.clear();
    return;
  }
  const float infinity = std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < auxGrid2D.indices.size(); ++k) {
    const int* f = triangle(auxGrid2D.indices[k]);
    float* b = &auxGrid2D.bounds[4 * k];
    int n = 0;
    for (const int axis : {first, second}) {
      const double x0 = vertex(f[0])[axis], x1 = vertex(f[1])[axis], x2 = vertex(f[2])[axis];
      b[n++] = std::nextafter(static_cast<float>(std::min({x0, x1, x2})), -infinity);
      b[n++] = std::nextafter(static_cast<float>(std::max({x0, x1, x2})), infinity);
    }
  }
  buildSlabs(first, size.multiplier);
}

void MeshSurface::buildSlabs(int first, int multiplier) {
  // A cell holds `multiplier` grid lines per axis; a ray only needs the entries of its own slab.
  AuxGrid& g = auxGrid2D;
  g.slabs = multiplier;
  const int a = g.cells;
  const std::size_t cellCount = static_cast<std::size_t>(a) * a;
  if (g.slabs <= 1) return;
  const auto slabRange = [&](std::size_t cell, std::size_t k, int& lo, int& hi) {
    const int c1 = static_cast<int>(cell / a);
    lo = g.slabOf(first, c1, g.bounds[4 * k]);
    hi = g.slabOf(first, c1, g.bounds[4 * k + 1]);
  };
  std::vector<std::size_t> offsets;
  if (!allocateVector(offsets, cellCount * g.slabs + 1, std::size_t{0})) {
    g.slabs = 1;
    return;
  }
  for (std::size_t cell = 0; cell < cellCount; ++cell)
    for (std::size_t k = g.offsets[cell]; k < g.offsets[cell + 1]; ++k) {
      int lo, hi;
      slabRange(cell, k, lo, hi);
      for (int s = lo; s <= hi; ++s) ++offsets[cell * g.slabs + s + 1];
    }
  for (std::size_t n = 1; n < offsets.size(); ++n) offsets[n] += offsets[n - 1];
  std::vector<std::uint32_t> entries;
  if (!allocateVector(entries, offsets.back(), std::uint32_t{0})) {
    g.slabs = 1;
    return;
  }
  std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
  for (std::size_t cell = 0; cell < cellCount; ++cell)
    for (std::size_t k = g.offsets[cell]; k < g.offsets[cell + 1]; ++k) {
      int lo, hi;
      slabRange(cell, k, lo, hi);
      for (int s = lo; s <= hi; ++s) entries[fill[cell * g.slabs + s]++] = static_cast<std::uint32_t>(k);
    }
  g.slabOffsets.swap(offsets);
  g.slabEntries.swap(entries);
}

void MeshSurface::releaseRayPanel() { auxGrid2D.clear(); }

void MeshSurface::intersectRay(const double start[3], const double end[3], IntersectionList& list,
                               int /*threadIndex*/) const {
  if (!auxGrid2D.built() || trianglePlanes.size() != 4 * static_cast<std::size_t>(numTriangles)) return;
  int first = 0, second = 0;
  panelAxes(panel, first, second);
  const int a = auxGrid2D.cells;
  const std::size_t cell = static_cast<std::size_t>(auxGrid2D.clampedCell(first, start[first])) * a +
                           auxGrid2D.clampedCell(second, start[second]);
  const double direction[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
  const std::size_t before = list.size();
  const double across1 = start[first], across2 = start[second];
  // Positions into the cell's entries: all of them, or those of the ray's slab.
  const bool slabbed = auxGrid2D.slabs > 1;
  std::size_t from = auxGrid2D.offsets[cell], to = auxGrid2D.offsets[cell + 1];
  if (slabbed) {
    const int c1 = auxGrid2D.clampedCell(first, across1);
    const std::size_t slab = cell * auxGrid2D.slabs + auxGrid2D.slabOf(first, c1, across1);
    from = auxGrid2D.slabOffsets[slab];
    to = auxGrid2D.slabOffsets[slab + 1];
  }
  for (std::size_t n = from; n < to; ++n) {
    const std::size_t k = slabbed ? auxGrid2D.slabEntries[n] : n;
    const float* b = &auxGrid2D.bounds[4 * k];
    if (across1 < b[0] || across1 > b[1] || across2 < b[2] || across2 > b[3]) continue;
    const int t = auxGrid2D.indices[k];
    const int* f = triangle(t);
    const double* A = vertex(f[0]);
    double e1[3], e2[3], p[3], tv[3], q[3];
    subtract(vertex(f[1]), A, e1);
    subtract(vertex(f[2]), A, e2);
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
  // Stable insertion sort by t: lists are short and this needs no temporary buffer.
  for (std::size_t i = before + 1; i < list.size(); ++i) {
    const auto entry = list[i];
    std::size_t j = i;
    while (j > before && list[j - 1].first > entry.first) {
      list[j] = list[j - 1];
      --j;
    }
    list[j] = entry;
  }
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
  if (auxGrid3D.built()) {
    const int a = auxGrid3D.cells;
    const std::size_t cell = (static_cast<std::size_t>(auxGrid3D.clampedCell(0, point[0])) * a +
                              auxGrid3D.clampedCell(1, point[1])) * a +
                             auxGrid3D.clampedCell(2, point[2]);
    first = auxGrid3D.offsets[cell];
    last = auxGrid3D.offsets[cell + 1];
  }
  for (int c = 0; c < 3; ++c) projected[c] = point[c];
  if (first == last) {
    boost::mutex::scoped_lock lock(messageMutex);
    errorLog() << WARNING << "Approximating bgp with grid point";
    return true;
  }
  // A cell lists each triangle once, in increasing index order.
  double best = 1e100;
  bool bestInside = false;
  for (std::size_t k = first; k < last; ++k) {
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
    }
  }
  return bestInside;
}

}  // namespace varnelo
