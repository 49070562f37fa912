#ifndef VARNELO_SES_ALPHA_COMPLEX_H
#define VARNELO_SES_ALPHA_COMPLEX_H

// The weighted alpha complex at alpha 0 of the atoms inflated by the probe radius, reduced to the
// simplices the surface construction needs, in an order that depends only on the atoms (sorted
// by atom indices). Keeping CGAL behind this interface keeps its heavy headers out of the rest of
// the surface code.

#include <cstddef>
#include <vector>

#include "grid/atom.h"

namespace varnelo {

enum SimplexClass { SIMPLEX_EXTERIOR = 0, SIMPLEX_SINGULAR = 1, SIMPLEX_REGULAR = 2, SIMPLEX_INTERIOR = 3 };

struct ComplexVertex {
  int atom = -1;
  int classification = SIMPLEX_EXTERIOR;  // regular or singular
  // Interior edges incident to the vertex: (lower, higher) atom index of each edge.
  std::vector<std::pair<int, int>> interiorEdges;
};

// A boundary facet seen from the side where its probe stands (outside the complex): its atoms in
// the cyclic order of that cell, starting at the lowest index, and whether the facet's index in the cell is odd (orientation of the
// normal that points into the cell).
struct ComplexFacet {
  int atoms[3] = {-1, -1, -1};
  bool oddIndex = false;
  int classification = SIMPLEX_EXTERIOR;  // regular or singular
};

struct ComplexEdge {
  int atoms[2] = {-1, -1};
  int classification = SIMPLEX_EXTERIOR;  // regular or singular
};

struct AlphaComplex {
  int dimension = -1;  // of the regular triangulation
  std::vector<ComplexVertex> vertices;
  std::vector<ComplexFacet> facets;
  std::vector<ComplexEdge> edges;
};

// Weights (r + probeRadius)^2. Atoms hidden in the power diagram (inside others) have no vertex,
// nor have atoms flagged in `skip` (copies of another atom). The simplices are classified on
// `workers` threads, and inputs of `parallelFrom` atoms or more (0: from where that starts to
// pay) are also triangulated on them; the result is the same for any number.
AlphaComplex computeAlphaComplex(const std::vector<Atom>& atoms, double probeRadius,
                                 const std::vector<bool>& skip = {}, int workers = 1,
                                 std::size_t parallelFrom = 0);

}  // namespace varnelo

#endif
