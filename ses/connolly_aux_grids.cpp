// The two coarse indexes of the surface patches: the panel grid over the plane across the rays of
// one panel, and the 3D auxiliary grid used by the projection. Each lists, per coarse cell, the
// patches whose bounding sphere overlaps it. Both are stored compactly: a first pass counts the
// entries of every coarse cell (and enforces the per-cell capacity), a second pass fills one flat
// index array addressed through prefix offsets, so memory follows what is actually stored.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/memory.h"
#include "grid/numeric.h"
#include "ses/connolly_surface.h"
#include "surface/auxiliary_grid_size.h"
#include "surface/patch_index.h"

namespace varnelo {

namespace {

// Index range [low, high] of the interval centre +- radius on a coarse axis, clamped to 0..n-1.
struct IndexRange {
  int low = 0, high = 0;
};

int coarseIndex(double q, double min, double side, unsigned n) {
  const double index = roundNearest((q - min) / side);
  if (!(index > 0)) return 0;  // also catches NaN
  const double last = static_cast<double>(n) - 1;
  return static_cast<int>(std::min(index, last));
}

IndexRange coarseRange(double centre, double radius, double min, double side, unsigned n) {
  return IndexRange{coarseIndex(centre - radius, min, side, n), coarseIndex(centre + radius, min, side, n)};
}

// A capacity of the settings as a bound on a list's length.
std::size_t capacityOf(unsigned capacity) {
  return capacity == UNLIMITED_CELL_CAPACITY ? static_cast<std::size_t>(-1) : capacity;
}

// Cell sides (angstrom) that grids sized from the input do not exceed.
constexpr double kPanelCellSide = 2.5;
constexpr double kAuxCellSide = 1.5;

constexpr const char* kPanelOverflow =
    "Number of connolly cells is superior to maximum allowed, please increase "
    "Max_ses_patches_per_auxiliary_grid_2d_cell";
constexpr const char* kAuxOverflow =
    "Number of connolly cells is superior to maximum allowed, please increase "
    "Max_ses_patches_per_auxiliary_grid_cell";

}  // namespace

std::vector<std::array<double, 4>> ConnollySurface::boundingSpheres() const {
  std::vector<std::array<double, 4>> spheres(cells.size());
  parallelChunks(buildThreads, cells.size(), 8192, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t c = first; c < end; ++c) boundingSphere(*cells[c], spheres[c].data(), &spheres[c][3]);
  });
  return spheres;
}

void ConnollySurface::releaseRayPanel() {
  std::vector<int>().swap(panelCellLists);
  std::vector<std::size_t>().swap(panelCellOffsets);
  std::vector<PanelCircle>().swap(panelCircles);
  panelCirclesPanel = -1;
}

void ConnollySurface::prepareRayPanel() {
  int factor = 1;
  const unsigned n = coarseGridSize(
      grid->nx,
      sizeAuxGrid2DFromInput ? sizedFromInput(maxAuxGrid2DSize, grid->nx, grid->side, kPanelCellSide) : maxAuxGrid2DSize,
      &factor);
  panelGridScale = grid->scale / factor;
  panelGridSide = 1 / panelGridScale;
  for (int d = 0; d < 3; ++d) {
    panelGridMin[d] = grid->baricenter[d] - (n - 1) / (2 * panelGridScale);
    panelGridSize[d] = n;
  }
  releaseRayPanel();
  panelGridRows = static_cast<int>(n);
  panelGridColumns = static_cast<int>(n);

  if (cells.empty()) {
    if (!allocateVector(panelCellOffsets, static_cast<std::size_t>(n) * n + 1, std::size_t{0}))
      throw Error(VECTOR_ALLOCATION_MESSAGE);
    return;
  }

  // Axes across the rays; the block is column + columns * row with rows and columns as in the
  // panel table.
  int rowAxis = 0, columnAxis = 0;
  switch (panel) {
    case 0: rowAxis = 1; columnAxis = 2; break;  // rays along x
    case 1: rowAxis = 0; columnAxis = 1; break;  // rays along z
    default: rowAxis = 0; columnAxis = 2; break;  // rays along y
  }

  const std::vector<std::array<double, 4>> spheres = boundingSpheres();
  // Rows are the slabs the workers take; a list holds its cells in increasing order however the
  // blocks of one cell are visited.
  auto visit = [&](std::size_t c, std::size_t low, std::size_t high, auto&& emit) {
    const double* centre = spheres[c].data();
    const double radius = spheres[c][3];
    IndexRange rows = coarseRange(centre[rowAxis], radius, panelGridMin[rowAxis], panelGridSide, n);
    const IndexRange columns = coarseRange(centre[columnAxis], radius, panelGridMin[columnAxis], panelGridSide, n);
    rows.low = std::max(rows.low, static_cast<int>(low));
    rows.high = std::min(rows.high, static_cast<int>(high));
    for (int row = rows.low; row <= rows.high; ++row)
      for (int col = columns.low; col <= columns.high; ++col) emit(static_cast<std::size_t>(col) + n * row);
  };
  countThenFill(
      buildThreads, n, n, cells.size(), capacityOf(maxPatchesPerAux2DCell), kPanelOverflow, panelCellOffsets, visit,
      [&](std::size_t total) {
        if (allocateVector(panelCellLists, total, 0) && allocateVector(panelCircles, total)) return true;
        throw Error(VECTOR_ALLOCATION_MESSAGE);
      },
      [&](std::size_t slot, std::size_t c) {
        panelCellLists[slot] = static_cast<int>(c);
        const std::array<double, 4>& sphere = spheres[c];
        panelCircles[slot] = PanelCircle{sphere[rowAxis], sphere[columnAxis], sphere[3] * sphere[3]};
      });
  double largest = 0;  // coordinate or radius, for the rounding of the sphere test
  for (const std::array<double, 4>& sphere : spheres)
    largest = std::max({largest, std::fabs(sphere[0]), std::fabs(sphere[1]), std::fabs(sphere[2]), sphere[3]});
  // The sphere test's discriminant is 4 |Dr|^2 (r^2 - distance^2) up to a rounding of a few
  // ulps of |Dr|^2 (|S - c|^2 + r^2); this margin exceeds that by orders of magnitude.
  for (int d = 0; d < 3; ++d)
    largest = std::max({largest, std::fabs(grid->gridCoordinate(d, 0)), std::fabs(grid->gridCoordinate(d, grid->nx - 1))});
  panelCircleMargin = 1e-9 * (1 + 16 * largest * largest);
  panelCirclesPanel = panel;
}

bool ConnollySurface::prepareProjection() {
  if (!projectBGP) return true;
  auto fail = [] {
    std::cout << ERR << "Cannot build 3D auxiliary grid";
    return false;
  };
  if (cells.empty()) {
    std::cout << WARNING << "Cannot get surface with an empty SES complex!";
    return fail();
  }
  int factor = 1;
  const unsigned n = coarseGridSize(
      grid->nx, sizeAuxGridFromInput ? sizedFromInput(maxAuxGridSize, grid->nx, grid->side, kAuxCellSide) : maxAuxGridSize,
      &factor);
  auxGridScale = grid->scale / factor;
  auxGridSide = 1 / auxGridScale;
  for (int d = 0; d < 3; ++d) {
    auxGridMin[d] = grid->baricenter[d] - (n - 1) / (2 * auxGridScale);
    auxGridSize[d] = n;
  }
  std::cout << INFO << "Auxiliary grid is " << n;

  std::vector<int>().swap(auxCellLists);
  std::vector<std::size_t>().swap(auxCellOffsets);
  // The figure is the size of a fixed-capacity layout (the offsets alone without a capacity); the
  // compact one needs at most this much.
  const double cubed = static_cast<double>(n) * n * n;
  const double perCell = maxPatchesPerAuxCell == UNLIMITED_CELL_CAPACITY ? 2.0 : maxPatchesPerAuxCell;
  std::cout << INFO << "Allocating " << (perCell * cubed * 4 / 1024 / 1024)
            << " MB" << " for the auxiliary grid...";
  std::cout << "ok!";

  std::cout << INFO << "Mapping auxiliary grid...";
  const std::vector<std::array<double, 4>> spheres = boundingSpheres();
  // Slabs of constant x go to the workers.
  auto visit = [&](std::size_t c, std::size_t low, std::size_t high, auto&& emit) {
    IndexRange r[3];
    for (int d = 0; d < 3; ++d) r[d] = coarseRange(spheres[c][d], spheres[c][3], auxGridMin[d], auxGridSide, n);
    r[0].low = std::max(r[0].low, static_cast<int>(low));
    r[0].high = std::min(r[0].high, static_cast<int>(high));
    for (int x = r[0].low; x <= r[0].high; ++x)
      for (int y = r[1].low; y <= r[1].high; ++y)
        for (int z = r[2].low; z <= r[2].high; ++z)
          emit(static_cast<std::size_t>(z) + n * (static_cast<std::size_t>(y) + n * x));
  };
  bool stored = true;
  countThenFill(
      buildThreads, n, static_cast<std::size_t>(n) * n, cells.size(), capacityOf(maxPatchesPerAuxCell), kAuxOverflow,
      auxCellOffsets, visit, [&](std::size_t total) { return stored = allocateVector(auxCellLists, total, 0); },
      [&](std::size_t slot, std::size_t c) { auxCellLists[slot] = static_cast<int>(c); });
  if (!stored) {
    std::vector<std::size_t>().swap(auxCellOffsets);
    return fail();
  }
  std::size_t largest = 0;
  for (std::size_t b = 0; b + 1 < auxCellOffsets.size(); ++b)
    largest = std::max(largest, auxCellOffsets[b + 1] - auxCellOffsets[b]);
  std::cout << "ok!";
  std::cout << INFO << "Max Connolly cells per auxiliary cell -> " << largest;
  prepareProjectionBounds();
  return true;
}

}  // namespace varnelo
