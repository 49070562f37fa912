// Auxiliary grids of the skin: the panel grid across the ray direction (ray casting) and the 3D
// grid (projection). A cell is listed in every grid cell its bounding box touches.

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>

#include "grid/console.h"
#include "grid/memory.h"
#include "grid/numeric.h"
#include "skin/skin_surface.h"

namespace varnelo {

namespace {

constexpr const char* NO_COMPLEX_WARNING = "Cannot get surface without a computed mixed complex!";
constexpr const char* PANEL_OVERFLOW =
    "Number of mixed cells is superior to maximum allowed, please increase "
    "Max_skin_patches_per_auxiliary_grid_2d_cell";
constexpr const char* GRID_OVERFLOW =
    "Number of mixed cells is superior to maximum allowed, please increase "
    "Max_skin_patches_per_auxiliary_grid_cell";

// Axes across the rays of each panel: {row axis, column axis}. Panel 0 casts along x, 1 along z,
// 2 along y.
constexpr int PANEL_AXES[3][2] = {{1, 2}, {0, 1}, {0, 2}};

}  // namespace

int auxiliaryGridSize(int gridPoints, int limit, int* step) {
  // A zero limit could never be met; one cell per axis always can.
  const unsigned cap = limit == 0 ? 1u : static_cast<unsigned>(limit);
  int b = 1;
  int a = gridPoints;
  if (static_cast<unsigned>(a) > cap) {
    do {
      b += 2;
      a = (gridPoints + b - 1) / b;
      if ((a * b) % 2 == 0) ++a;  // keep a odd so that the grid stays centred
    } while (static_cast<unsigned>(a) > cap);
  }
  if (step) *step = b;
  return a;
}

int AuxLattice::index(int d, double v) const {
  const double x = roundNearest((v - min[d]) / side);
  if (!(x > 0)) return 0;  // also NaN
  if (x >= size - 1) return size - 1;
  return static_cast<int>(x);
}

void SkinSurface::sizeLattice(int limit, AuxLattice& lattice) const {
  lattice.size = auxiliaryGridSize(grid->nx, limit, &lattice.step);
  lattice.scale = grid->scale / lattice.step;
  lattice.side = 1 / lattice.scale;
  const double half = (lattice.size - 1) / (2 * lattice.scale);
  for (int d = 0; d < 3; ++d) {
    lattice.min[d] = grid->baricenter[d] - half;
    lattice.max[d] = grid->baricenter[d] + half;
  }
}

bool SkinSurface::cellBox(const MixedCell& cell, double lo[3], double hi[3]) const {
  if (cell.patchType == SKIN_VERTEX_CELL) {
    const int id = static_cast<const Del0Cell&>(cell).atomId;
    if (id < 0 || id >= grid->numAtoms) return false;
    const Atom& atom = grid->atoms[id];
    for (int d = 0; d < 3; ++d) {
      lo[d] = atom.pos[d] - atom.radius;
      hi[d] = atom.pos[d] + atom.radius;
    }
    return true;
  }
  if (cell.corners.empty()) return false;
  for (int d = 0; d < 3; ++d) {
    lo[d] = 1e100;
    hi[d] = -1e100;
  }
  for (const double* p : cell.corners)
    for (int d = 0; d < 3; ++d) {
      lo[d] = std::min(lo[d], p[d]);
      hi[d] = std::max(hi[d], p[d]);
    }
  return true;
}

// Two passes over the cells: the first counts (and enforces the per-cell capacity), the second
// writes the indices, so every list is in increasing cell order and storage is exact.
void SkinSurface::fillBins(CellBins& bins, const AuxLattice& lattice, const int axes[3], int capacity,
                           const char* overflowMessage) const {
  const int dims = axes[2] < 0 ? 2 : 3;
  const std::size_t binCount = bins.offsets.size() - 1;
  std::vector<int> counts(binCount, 0);
  std::vector<std::array<int, 6>> ranges(mixedCells.size());
  for (std::size_t i = 0; i < mixedCells.size(); ++i) {
    std::array<int, 6>& r = ranges[i];
    double lo[3], hi[3];
    if (!cellBox(*mixedCells[i], lo, hi)) {
      r = {1, 0, 1, 0, 1, 0};  // empty
      continue;
    }
    for (int n = 0; n < 3; ++n) {
      if (n < dims) {
        r[2 * n] = lattice.index(axes[n], lo[axes[n]]);
        r[2 * n + 1] = lattice.index(axes[n], hi[axes[n]]);
      } else {
        r[2 * n] = r[2 * n + 1] = 0;
      }
    }
    for (int a = r[0]; a <= r[1]; ++a)
      for (int b = r[2]; b <= r[3]; ++b)
        for (int c = r[4]; c <= r[5]; ++c) {
          int& count = counts[bins.bin(a, b, c)];
          if (count >= capacity) {
            std::cout << ERR << overflowMessage;
            fatalExit();
          }
          ++count;
        }
  }
  for (std::size_t b = 0; b < binCount; ++b) bins.offsets[b + 1] = bins.offsets[b] + counts[b];
  if (!allocateVector<int>(bins.indices, bins.offsets[binCount], -1)) {
    std::fill(bins.offsets.begin(), bins.offsets.end(), 0);  // every list empty
    return;
  }
  std::vector<std::size_t> next(bins.offsets.begin(), bins.offsets.end() - 1);
  for (std::size_t i = 0; i < mixedCells.size(); ++i) {
    const std::array<int, 6>& r = ranges[i];
    for (int a = r[0]; a <= r[1]; ++a)
      for (int b = r[2]; b <= r[3]; ++b)
        for (int c = r[4]; c <= r[5]; ++c) bins.indices[next[bins.bin(a, b, c)]++] = static_cast<int>(i);
  }
}

void SkinSurface::buildProjectionBounds() {
  const ProjectionBound open = {{-1e100, 1e100, -1e100, 1e100, -1e100, 1e100}, {0, 0, 0}};
  projectionBounds.assign(mixedCells.size(), open);
  gradientBound = std::max(1 / shrinkFactor, 1 / (1 - shrinkFactor));
  for (std::size_t i = 0; i < mixedCells.size(); ++i) {
    const MixedCell& cell = *mixedCells[i];
    ProjectionBound& bound = projectionBounds[i];
    if (cell.quadric.empty()) continue;
    const double* q = cell.quadric.data();
    if (cell.patchType == SKIN_VERTEX_CELL) {
      // Projections land on the sphere itself.
      if (q[0] == 0) continue;
      const double c[3] = {-q[9] / q[0], -q[8] / q[0], -q[6] / q[0]};
      const double rho = c[0] * c[0] + c[1] * c[1] + c[2] * c[2] - q[3] / q[0];
      if (!(rho >= 0)) continue;
      const double r = std::sqrt(rho) * (1 + 1e-9) + 1e-9;
      for (int d = 0; d < 3; ++d) {
        bound.box[2 * d] = c[d] - r;
        bound.box[2 * d + 1] = c[d] + r;
      }
      continue;
    }
    if (cell.corners.empty()) continue;
    // Accepted projections lie inside the cell, the hull of its corners.
    double lo[3], hi[3];
    cellBox(cell, lo, hi);
    for (int d = 0; d < 3; ++d) {
      const double pad = 1e-9 * (1 + std::fabs(lo[d]) + std::fabs(hi[d]));
      bound.box[2 * d] = lo[d] - pad;
      bound.box[2 * d + 1] = hi[d] + pad;
    }
    if (cell.patchType == SKIN_EDGE_CELL || cell.patchType == SKIN_FACET_CELL) {
      // Centre y = -A^-1 b by Cramer's rule.
      const double A[3][3] = {{q[0], q[4], q[7]}, {q[4], q[1], q[5]}, {q[7], q[5], q[2]}};
      const double rhs[3] = {-q[9], -q[8], -q[6]};
      auto det = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
      };
      const double D = det(A);
      for (int k = 0; k < 3; ++k) {
        double M[3][3];
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c) M[r][c] = c == k ? rhs[r] : A[r][c];
        bound.centre[k] = det(M) / D;
      }
    }
  }
}

void SkinSurface::prepareRayPanel() {
  sizeLattice(maxAuxGrid2DSize, panelLattice_);
  panelBins_.release();
  const int* axes2 = PANEL_AXES[(panel >= 0 && panel < 3) ? panel : 0];
  panelGridRows = panelLattice_.size;
  panelGridColumns = panelLattice_.size;
  panelBins_.nx = panelGridRows;
  panelBins_.ny = panelGridColumns;
  panelBins_.nz = 1;
  if (!allocateVector<std::size_t>(panelBins_.offsets,
                                   static_cast<std::size_t>(panelGridRows) * panelGridColumns + 1, 0)) {
    panelBins_.release();
    return;
  }
  if (!mixedComplexBuilt) {
    std::cout << WARNING << NO_COMPLEX_WARNING;
    return;
  }
  const int axes[3] = {axes2[0], axes2[1], -1};
  fillBins(panelBins_, panelLattice_, axes, maxPatchesPerAux2DCell, PANEL_OVERFLOW);
}

void SkinSurface::releaseRayPanel() { panelBins_.release(); }

bool SkinSurface::prepareProjection() {
  if (!projectBGP) return false;
  return buildProjectionGrid();
}

bool SkinSurface::buildProjectionGrid() {
  sizeLattice(maxAuxGridSize, auxLattice);
  const int a = auxLattice.size;
  std::cout << INFO << "Auxiliary grid is " << a;
  auxBins.release();
  // The figure is the capacity of the grid; the lists are stored compactly, so they take at most this.
  const double megabytes = static_cast<double>(a) * a * a * maxPatchesPerAuxCell * 4.0 / 1024 / 1024;
  std::cout << INFO << "Allocating " << megabytes << " MB" << " for the auxiliary grid...";
  auxBins.nx = auxBins.ny = auxBins.nz = a;
  if (!allocateVector<std::size_t>(auxBins.offsets, static_cast<std::size_t>(a) * a * a + 1, 0)) {
    auxBins.release();
    return false;
  }
  std::cout << "ok!";
  if (!mixedComplexBuilt) {
    std::cout << WARNING << NO_COMPLEX_WARNING;
    return false;
  }
  std::cout << INFO << "Mapping auxiliary grid...";
  const int axes[3] = {0, 1, 2};
  fillBins(auxBins, auxLattice, axes, maxPatchesPerAuxCell, GRID_OVERFLOW);
  buildProjectionBounds();
  std::cout << "ok!";
  int largest = 0;
  for (std::size_t b = 0; b + 1 < auxBins.offsets.size(); ++b) largest = std::max(largest, auxBins.count(b));
  std::cout << INFO << "Max mixed cells per auxiliary cell -> " << largest;
  return true;
}

}  // namespace varnelo
