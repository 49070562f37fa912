#ifndef VARNELO_SURFACE_AUXILIARY_GRID_SIZE_H
#define VARNELO_SURFACE_AUXILIARY_GRID_SIZE_H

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

}  // namespace varnelo

#endif
