#ifndef VARNELO_SURFACE_AUXILIARY_GRID_SIZE_H
#define VARNELO_SURFACE_AUXILIARY_GRID_SIZE_H

#include <cmath>
#include <limits>

namespace varnelo {

// Size of a coarse grid over a main grid of `gridPoints` points per side with at most `maxCells`
// cells per side: `cells` (odd, so the grid stays centred) and the odd number of main-grid steps
// per cell, `multiplier`. A limit of 0 is taken as 1.
struct AuxiliaryGridSize {
  int cells = 0;
  int multiplier = 1;
};

inline AuxiliaryGridSize auxiliaryGridSize(int gridPoints, unsigned maxCells) {
  const long long limit = maxCells < 1 ? 1 : static_cast<long long>(maxCells);
  AuxiliaryGridSize size;
  size.cells = gridPoints;
  while (size.cells > limit) {
    size.multiplier += 2;
    size.cells = (gridPoints + size.multiplier - 1) / size.multiplier;
    if (size.cells % 2 == 0) ++size.cells;
  }
  return size;
}

// The per-cell capacity of a patch index whose capacity key was not set: the lists are stored
// compactly, so a cell may hold whatever the input puts in it.
constexpr unsigned UNLIMITED_CELL_CAPACITY = std::numeric_limits<unsigned>::max();

// Cell-count limit of a coarse grid whose size key was not set: the default limit, raised on
// large grids so that a cell spans at most `cellSide` angstrom (the largest odd number of steps
// of `spacing` that fits, on a grid of `gridPoints` points). Small inputs keep the default grid
// exactly; a large one keeps cells as fine as a small one gets, so the patches per cell do not
// grow with the input.
inline unsigned sizedFromInput(unsigned defaultLimit, int gridPoints, double spacing, double cellSide) {
  long long multiplier = 1;
  while (spacing > 0 && (multiplier + 2) * spacing <= cellSide) multiplier += 2;
  long long cells = (gridPoints + multiplier - 1) / multiplier;
  if (multiplier > 1 && cells % 2 == 0) ++cells;  // as auxiliaryGridSize rounds it
  if (cells <= static_cast<long long>(defaultLimit)) return defaultLimit;
  return cells < 65535 ? static_cast<unsigned>(cells) : 65535u;
}

}  // namespace varnelo

#endif
