#ifndef VARNELO_SURFACE_DEGENERATE_TRIANGLES_H
#define VARNELO_SURFACE_DEGENERATE_TRIANGLES_H

// Removal of (near) zero-area triangles from a closed, consistently oriented triangle mesh
// without opening it.
//
// Marching cubes with exact edge crossings makes them where the surface passes (nearly) through a
// lattice corner: the crossings on the edges around that corner (nearly) coincide, and the
// triangles between them have no area. Two local operations remove them and keep every edge
// shared by exactly two triangles:
//  - a triangle with an edge shorter than the tolerance has that edge collapsed: its two ends
//    merge at their midpoint and the two triangles on the edge disappear;
//  - a triangle whose edges are all long enough but whose height over its longest edge is below
//    the tolerance (its third vertex lies on that edge) has the edge flipped: with the triangle
//    (a, b, c) and its neighbour (b, a, d), the pair becomes (c, a, d), (d, b, c), which covers
//    the neighbour split at c, so the surface stays where it was.
// An operation is skipped when it would change the topology (the two ends of a collapsed edge
// share a neighbour besides the two opposite corners; the flipped diagonal exists already) or
// turn a triangle around it over. Passes repeat until nothing is left or nothing can be done.

#include "surface/mesh_files.h"

namespace varnelo {

struct DegenerateTriangleReport {
  int collapsedEdges = 0;
  int flippedEdges = 0;
  int trianglesRemoved = 0;
  int remaining = 0;  // degenerate triangles no operation could remove
};

// True when the triangle has an edge shorter than `tolerance` or a height over its longest edge
// below it.
bool isDegenerateTriangle(const std::array<double, 3>& a, const std::array<double, 3>& b,
                          const std::array<double, 3>& c, double tolerance);

// Cleans the mesh in place. Vertices and triangles keep their relative order; vertices merged away
// are removed and the indices renumbered. Triangles with an index out of range are left alone.
DegenerateTriangleReport removeDegenerateTriangles(MeshVertices& vertices, MeshTriangles& triangles,
                                                   double tolerance);

}  // namespace varnelo

#endif
