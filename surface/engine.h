#ifndef VARNELO_SURFACE_ENGINE_H
#define VARNELO_SURFACE_ENGINE_H

// The engine: everything the program does on the grid once a surface kind can answer its two
// geometric questions (intersectRay and getProjection). It is a set of free functions over a
// const Surface and the grid object, so that the kinds stay small and the engine can be called,
// tested and changed without going through the base class.
//
// Who owns what:
// - The grid object (KorvaneShared) owns the maps the solver reads: the epsilon maps, the status
//   map, the idebmap, the boundary grid points with their projections and normals, and the
//   cavity lists. The engine writes them in place.
// - The surface is only read (const): its settings and its two primitives. The one thing a kind
//   must do between panels, choosing the panel and building its ray index, changes the surface;
//   it is the caller's hook (CastOptions::beforePanel), so the engine never casts the const away.
// - What the engine computes beyond the solver's maps comes back in a result: the volume, the
//   ray counters, the exact lattice-edge crossings and the lattice map of the accurate pass
//   (CastResult), and the marching-cubes mesh (TriangleMesh). The Surface keeps a copy of these
//   only because its operations read them later: getVolume the volume, triangulate the lattice
//   and its crossings, smoothTriangulation the mesh.
// - The number of worker threads is always an argument, never process-wide state. Functions
//   that take `threads` want a resolved count (>= 1; see resolveWorkerCount in workers.h).
//
// Every result is independent of the thread count: rows, slabs and points are the units of work
// and each writes only its own outputs; sums are added in a fixed order.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "grid/korvane_shared.h"
#include "surface/edge_crossings.h"

namespace varnelo {

class Surface;

// --- Ray casting.

struct CastOptions {
  int threads = 1;  // workers (>= 1)
  // The second pass on the half-shifted lattice (edge crossings and the lattice map); it runs
  // when accurateTriangulation is set and the surface has no scalar field of its own.
  bool accurateTriangulation = true;
  bool scalarFieldMode = false;
  int insideId = 1;  // epsilon code of the inside, 1..EPS_CODE_MAX
  double rayShiftEpsilon = 1e-10;
  // Called on the calling thread before each panel p = 0, 1, 2 is cast: sets the surface's
  // current panel and builds whatever per-panel index its intersectRay reads. Required for every
  // kind whose intersectRay depends on the panel.
  std::function<void(int panel)> beforePanel;
};

struct CastResult {
  double volume = 0;  // A^3: panel 0's estimate with a status map only, else the three panels' mean
  // Crossings of the accurate pass on the lattice edges along x, y and z.
  EdgeCrossings crossingsX, crossingsY, crossingsZ;
  // 1 = lattice vertex (half-shifted grid point) outside; allocated when accurateTriangulation.
  Array3D<std::uint8_t> dualVertexOutside;
  long long approximatedRows = 0;  // rows that needed at least one re-cast
  long long recastLines = 0;
  long long copiedLines = 0;  // lines that used up their row's re-casts and copied a neighbour
  long long castLines = 0;    // calls of intersectRay
};

// Casts the three panels and fills the grid's epsilon maps and status map (and the idebmap
// without a status map). Prints the panel progress and records the panel phases and counters.
// Throws Error for an inside id outside 1..EPS_CODE_MAX.
CastResult castRays(const Surface& surface, KorvaneShared& grid, const CastOptions& options);

// Writes the idebmap from the status map (inside, or in a filled cavity, = 0).
void writeIdebmap(KorvaneShared& grid, int threads);

// --- Boundary grid points.

// Finds the boundary grid points of the epsilon maps and stores them in the grid (ibgp, nbgp,
// with room for scspos and scsnor). Without epsilon maps the grid gets zero points.
void detectBoundaryPoints(KorvaneShared& grid, int threads);
// Projects the grid's boundary points on the surface (scspos, scsnor). The surface must be
// prepared for projection. Returns the seconds it took, or a negative value when the projection
// arrays are missing (the point count is then set to zero).
double projectBoundaryPoints(const Surface& surface, KorvaneShared& grid, int threads);

// --- Cavities (on the status map).

// Where filling a cavity point must also mark the triangulation's inside: the lattice map of the
// accurate pass, or the scalar field of a kind that has one (at most one of them; none = maps only).
struct CavityFill {
  int insideId = 1;
  Array3D<std::uint8_t>* dualVertexOutside = nullptr;
  Array3D<double>* scalarField = nullptr;
};

// Labels the outside regions of the status map (the first is the bulk) and lists each cavity's
// points in the grid, on `threads` workers (the result does not depend on them). Returns the
// number of cavities.
int detectCavities(KorvaneShared& grid, int threads);
// Fills the cavities of at most `threshold` A^3 (negative: the default threshold).
void fillCavitiesByVolume(KorvaneShared& grid, double threshold, const CavityFill& fill);
// Fills the unfilled cavities in which no probe of `probeRadius` fits.
void filterCavityShapes(KorvaneShared& grid, double probeRadius, const CavityFill& fill);

// --- Marching cubes.

struct TriangleMesh {
  std::vector<std::array<double, 3>> vertices;
  std::vector<std::array<int, 3>> triangles;
  double area = 0;  // A^2
};

// The inside/outside source of the cube corners, in order of preference: a scalar field (inside
// below the iso value), the lattice map of the accurate pass with its exact edge crossings, or
// else the status map.
struct MarchingCubesInput {
  const Array3D<double>* scalarField = nullptr;
  const Array3D<std::uint8_t>* dualVertexOutside = nullptr;
  const EdgeCrossings* crossingsX = nullptr;
  const EdgeCrossings* crossingsY = nullptr;
  const EdgeCrossings* crossingsZ = nullptr;
  // Triangles wound (a, b, c) for a scalar-field kind, else (c, b, a): both face outwards.
  bool scalarFieldWinding = false;
};

// Triangulates the grid's surface into `mesh` and removes the degenerate triangles. False (with
// a warning printed, `mesh` untouched) when the corner source is missing or smaller than the grid.
// Slabs of slices go to `threads` workers; the mesh is the same for any number of them.
bool marchingCubes(const KorvaneShared& grid, const MarchingCubesInput& input, double isoValue, TriangleMesh& mesh,
                   int threads = 1);
// One pass of Laplacian-style smoothing: each vertex moves half-way to the mean of its (first 19)
// neighbours. Returns the area of the smoothed mesh.
double laplacianSmooth(std::vector<std::array<double, 3>>& vertices, const std::vector<std::array<int, 3>>& triangles);

}  // namespace varnelo

#endif
