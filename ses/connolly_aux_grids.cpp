// The two coarse indexes of the surface patches: the panel grid over the plane across the rays of
// one panel, and the 3D auxiliary grid used by the projection. Each lists, per coarse cell, the
// patches whose bounding sphere overlaps it. Both are stored compactly: a first pass counts the
// entries of every coarse cell (and enforces the per-cell capacity), a second pass fills one flat
// index array addressed through prefix offsets, so memory follows what is actually stored.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/memory.h"
#include "grid/numeric.h"
#include "ses/connolly_surface.h"
#include "surface/auxiliary_grid_size.h"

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

// Turns per-cell counts into prefix offsets (size cells + 1).
bool countsToOffsets(const std::vector<std::uint32_t>& counts, std::vector<std::size_t>& offsets) {
  if (!allocateVector(offsets, counts.size() + 1, std::size_t{0})) return false;
  for (std::size_t b = 0; b < counts.size(); ++b) offsets[b + 1] = offsets[b] + counts[b];
  return true;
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

  const std::size_t blocks = static_cast<std::size_t>(n) * n;
  std::vector<std::uint32_t> counts;
  if (!allocateVector(counts, blocks, std::uint32_t{0})) throw Error(VECTOR_ALLOCATION_MESSAGE);
  if (cells.empty()) {
    if (!countsToOffsets(counts, panelCellOffsets)) throw Error(VECTOR_ALLOCATION_MESSAGE);
    return;
  }

  // Axes of (outer, inner) loop and whether the inner one runs downwards; the block is always
  // column + columns * row with rows and columns as in the panel table.
  int rowAxis = 0, columnAxis = 0;
  switch (panel) {
    case 0: rowAxis = 1; columnAxis = 2; break;  // rays along x
    case 1: rowAxis = 0; columnAxis = 1; break;  // rays along z
    default: rowAxis = 0; columnAxis = 2; break;  // rays along y
  }

  auto visit = [&](auto&& action) {
    for (std::size_t c = 0; c < cells.size(); ++c) {
      double centre[3], radius = 0;
      boundingSphere(*cells[c], centre, &radius);
      const IndexRange rows = coarseRange(centre[rowAxis], radius, panelGridMin[rowAxis], panelGridSide, n);
      const IndexRange columns =
          coarseRange(centre[columnAxis], radius, panelGridMin[columnAxis], panelGridSide, n);
      if (panel == 0) {  // z outer ascending (columns), y inner descending (rows)
        for (int col = columns.low; col <= columns.high; ++col)
          for (int row = rows.high; row >= rows.low; --row) action(c, static_cast<std::size_t>(col) + n * row);
      } else if (panel == 1) {  // x outer ascending (rows), y inner descending (columns)
        for (int row = rows.low; row <= rows.high; ++row)
          for (int col = columns.high; col >= columns.low; --col)
            action(c, static_cast<std::size_t>(col) + n * row);
      } else {  // x outer ascending (rows), z inner ascending (columns)
        for (int row = rows.low; row <= rows.high; ++row)
          for (int col = columns.low; col <= columns.high; ++col)
            action(c, static_cast<std::size_t>(col) + n * row);
      }
    }
  };

  visit([&](std::size_t, std::size_t block) {
    if (counts[block] >= maxPatchesPerAux2DCell) throw Error(kPanelOverflow);
    ++counts[block];
  });
  if (!countsToOffsets(counts, panelCellOffsets) || !allocateVector(panelCellLists, panelCellOffsets.back(), 0) ||
      !allocateVector(panelCircles, panelCellOffsets.back()))
    throw Error(VECTOR_ALLOCATION_MESSAGE);
  // Reuse the counts as fill cursors.
  std::fill(counts.begin(), counts.end(), 0u);
  double largest = 0;  // coordinate or radius, for the rounding of the sphere test
  visit([&](std::size_t c, std::size_t block) {
    const std::size_t slot = panelCellOffsets[block] + counts[block]++;
    panelCellLists[slot] = static_cast<int>(c);
    double centre[3], radius = 0;
    boundingSphere(*cells[c], centre, &radius);
    panelCircles[slot] = PanelCircle{centre[rowAxis], centre[columnAxis], radius * radius};
    for (double q : centre) largest = std::max(largest, std::fabs(q));
    largest = std::max(largest, radius);
  });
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
  std::vector<std::uint32_t> counts;
  if (!allocateVector(counts, static_cast<std::size_t>(n) * n * n, std::uint32_t{0})) return fail();
  std::cout << "ok!";

  std::cout << INFO << "Mapping auxiliary grid...";
  auto visit = [&](auto&& action) {
    for (std::size_t c = 0; c < cells.size(); ++c) {
      double centre[3], radius = 0;
      boundingSphere(*cells[c], centre, &radius);
      IndexRange r[3];
      for (int d = 0; d < 3; ++d) r[d] = coarseRange(centre[d], radius, auxGridMin[d], auxGridSide, n);
      for (int z = r[2].low; z <= r[2].high; ++z)
        for (int y = r[1].high; y >= r[1].low; --y)
          for (int x = r[0].low; x <= r[0].high; ++x)
            action(c, static_cast<std::size_t>(z) + n * (static_cast<std::size_t>(y) + n * x));
    }
  };
  visit([&](std::size_t, std::size_t block) {
    if (counts[block] >= maxPatchesPerAuxCell) throw Error(kAuxOverflow);
    ++counts[block];
  });
  const std::uint32_t largest = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
  if (!countsToOffsets(counts, auxCellOffsets)) return fail();
  if (!allocateVector(auxCellLists, auxCellOffsets.back(), 0)) {
    std::vector<std::size_t>().swap(auxCellOffsets);
    return fail();
  }
  std::fill(counts.begin(), counts.end(), 0u);
  visit([&](std::size_t c, std::size_t block) {
    auxCellLists[auxCellOffsets[block] + counts[block]++] = static_cast<int>(c);
  });
  std::cout << "ok!";
  std::cout << INFO << "Max Connolly cells per auxiliary cell -> " << largest;
  return true;
}

}  // namespace varnelo
