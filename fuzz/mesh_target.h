#ifndef VARNELO_FUZZ_MESH_TARGET_H
#define VARNELO_FUZZ_MESH_TARGET_H

// What the mesh-file targets share: a small grid from four atoms in memory, a mesh surface on it,
// and, once a file has loaded, the whole map computation on the mesh read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "grid/error.h"
#include "grid/korvane_shared.h"
#include "mesh/mesh_surface.h"
#include "support.h"
#include "surface/workers.h"

namespace varnelo::fuzz {

struct MeshTarget {
  // Four balls on a tetrahedron around the origin; at scale 2 the grid has a few dozen points per
  // side, so the maps of one input cost milliseconds.
  static std::unique_ptr<KorvaneShared> makeGrid() {
    initialize();
    std::vector<Atom> atoms = {{{1, 1, 1}, 1.5}, {{-1, -1, 1}, 1.5}, {{-1, 1, -1}, 1.5}, {{1, -1, -1}, 1.5}};
    return std::make_unique<KorvaneShared>(2.0, 60, std::move(atoms), true, true);
  }

  MeshTarget() : grid(makeGrid()), surface(grid.get()) {
    surface.insideId = 5;
    // A full auxiliary-grid cell is a reported error, not a fault: keep the inputs away from it
    // so that the casting itself is exercised.
    surface.maxTrianglesPerAux2DCell = 1u << 30;
    surface.maxTrianglesPerAuxCell = 1 << 30;
  }

  // True when every vertex lies within the main grid, where the projection grid covers it.
  bool verticesInsideGrid() const {
    const int n = grid->nx;
    for (int i = 0; i < surface.numVertices; ++i) {
      const double* p = surface.vertex(i);
      for (int d = 0; d < 3; ++d) {
        if (!(p[d] >= grid->gridCoordinate(d, 0) && p[d] <= grid->gridCoordinate(d, n - 1))) return false;
      }
    }
    return true;
  }

  // Ray casting on the three panels, then boundary points when the projection grid is safe.
  void castRays() {
    surface.projectBGP = verticesInsideGrid();
    try {
      surface.computeGridMaps(false, 0, 2);
    } catch (const Error&) {
      // Reported errors (e.g. a triangle outside the projection grid) end a run cleanly.
    }
  }

  std::unique_ptr<KorvaneShared> grid;
  MeshSurface surface;
};

}  // namespace varnelo::fuzz

#endif
