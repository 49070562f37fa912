#include "ses/alpha_complex.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <iterator>
#include <utility>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Fixed_alpha_shape_3.h>
#include <CGAL/Fixed_alpha_shape_cell_base_3.h>
#include <CGAL/Fixed_alpha_shape_vertex_base_3.h>
#include <CGAL/Spatial_sort_traits_adapter_3.h>
#include <CGAL/hilbert_sort.h>
#include <CGAL/property_map.h>
#include <CGAL/Regular_triangulation_3.h>
#include <CGAL/Regular_triangulation_cell_base_3.h>
#include <CGAL/Regular_triangulation_vertex_base_3.h>
#include <CGAL/Triangulation_data_structure_3.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>
#ifdef CGAL_LINKED_WITH_TBB
#include <tbb/task_arena.h>
#endif

namespace varnelo {

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using RegularVertexBase = CGAL::Regular_triangulation_vertex_base_3<Kernel>;
using InfoVertexBase = CGAL::Triangulation_vertex_base_with_info_3<int, Kernel, RegularVertexBase>;
using VertexBase = CGAL::Fixed_alpha_shape_vertex_base_3<Kernel, InfoVertexBase>;
using RegularCellBase = CGAL::Regular_triangulation_cell_base_3<Kernel>;
using CellBase = CGAL::Fixed_alpha_shape_cell_base_3<Kernel, RegularCellBase>;
using DataStructure = CGAL::Triangulation_data_structure_3<VertexBase, CellBase>;
using RegularTriangulation = CGAL::Regular_triangulation_3<Kernel, DataStructure>;
using WeightedPoint = RegularTriangulation::Weighted_point;
using BarePoint = Kernel::Point_3;
#ifdef CGAL_LINKED_WITH_TBB
// The same triangulation built by concurrent insertion: a thread-safe data structure and a grid
// of locks over the atoms' box.
using ParallelDataStructure = CGAL::Triangulation_data_structure_3<VertexBase, CellBase, CGAL::Parallel_tag>;
using ParallelTriangulation = CGAL::Regular_triangulation_3<Kernel, ParallelDataStructure>;
#endif

// Below this many atoms a parallel build does not pay for its set-up.
constexpr std::size_t PARALLEL_MIN_ATOMS = 20000;

template <class AlphaShape>
int toClass(typename AlphaShape::Classification_type type) {
  switch (type) {
    case AlphaShape::SINGULAR: return SIMPLEX_SINGULAR;
    case AlphaShape::REGULAR: return SIMPLEX_REGULAR;
    case AlphaShape::INTERIOR: return SIMPLEX_INTERIOR;
    default: return SIMPLEX_EXTERIOR;
  }
}

bool onBoundary(int classification) {
  return classification == SIMPLEX_REGULAR || classification == SIMPLEX_SINGULAR;
}

template <class AlphaShape>
void fromAlphaShape(AlphaShape& shape, AlphaComplex& complex) {
  auto toClass = [](typename AlphaShape::Classification_type type) { return varnelo::toClass<AlphaShape>(type); };
  // Both ends of a boundary edge are boundary vertices, so the boundary edges are found among
  // the edges incident to those, each from its lower atom; this avoids CGAL's finite-edge
  // iterator, which circulates around every edge of the triangulation.
  std::vector<typename AlphaShape::Edge> incident;
  for (auto v = shape.finite_vertices_begin(); v != shape.finite_vertices_end(); ++v) {
    const int classification = toClass(shape.classify(v));
    if (!onBoundary(classification)) continue;
    ComplexVertex vertex;
    vertex.atom = v->info();
    vertex.classification = classification;
    incident.clear();
    shape.finite_incident_edges(v, std::back_inserter(incident));
    for (const auto& edge : incident) {
      const int edgeClass = toClass(shape.classify(edge));
      const int a = edge.first->vertex(edge.second)->info();
      const int b = edge.first->vertex(edge.third)->info();
      if (edgeClass == SIMPLEX_INTERIOR) {
        vertex.interiorEdges.emplace_back(a, b);
      } else if (onBoundary(edgeClass) && vertex.atom == std::min(a, b)) {
        ComplexEdge boundary;
        boundary.classification = edgeClass;
        boundary.atoms[0] = a;
        boundary.atoms[1] = b;
        complex.edges.push_back(boundary);
      }
    }
    complex.vertices.push_back(std::move(vertex));
  }

  for (auto f = shape.finite_facets_begin(); f != shape.finite_facets_end(); ++f) {
    const int classification = toClass(shape.classify(*f));
    if (!onBoundary(classification)) continue;
    // The probe stands on the side that is outside the complex.
    typename AlphaShape::Facet side = *f;
    if (!shape.is_infinite(side.first) && shape.classify(side.first) == AlphaShape::INTERIOR)
      side = shape.mirror_facet(side);
    ComplexFacet facet;
    facet.classification = classification;
    const int i = side.second;
    for (int k = 0; k < 3; ++k) facet.atoms[k] = side.first->vertex((i + 1 + k) % 4)->info();
    facet.oddIndex = (i % 2) == 1;
    complex.facets.push_back(facet);
  }
}

// Below dimension 3 (every atom but at most three hidden inside others) CGAL does not classify
// the simplices, so they are classified here with the same rules: a simplex belongs to the
// complex when the inflated spheres of its vertices meet and no other vertex is nearer (in
// power) to the centre of their smallest orthogonal sphere.
struct LowDimension {
  const std::vector<Atom>& atoms;
  double probeRadius;
  std::vector<int> present;  // atoms with a vertex

  double weight(int a) const {
    const double r = atoms[a].radius + probeRadius;
    return r * r;
  }
  double power(const double x[3], int a) const {
    double d2 = 0;
    for (int d = 0; d < 3; ++d) d2 += (x[d] - atoms[a].pos[d]) * (x[d] - atoms[a].pos[d]);
    return d2 - weight(a);
  }
  // True when no vertex outside `simplex` has a power at x below `own`.
  bool nearestTo(const double x[3], double own, const int* simplex, int size) const {
    for (int a : present) {
      bool member = false;
      for (int k = 0; k < size; ++k) member = member || simplex[k] == a;
      if (!member && !(power(x, a) > own)) return false;
    }
    return true;
  }

  int classifyFacet(const int t[3]) const {
    const double* A = atoms[t[0]].pos;
    const double* B = atoms[t[1]].pos;
    const double* C = atoms[t[2]].pos;
    double ab[3], ac[3], n[3];
    for (int d = 0; d < 3; ++d) {
      ab[d] = B[d] - A[d];
      ac[d] = C[d] - A[d];
    }
    n[0] = ab[1] * ac[2] - ab[2] * ac[1];
    n[1] = ab[2] * ac[0] - ab[0] * ac[2];
    n[2] = ab[0] * ac[1] - ab[1] * ac[0];
    const double n2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    if (n2 == 0) return SIMPLEX_EXTERIOR;
    // Centre of the orthogonal circle in the plane: equal power to the three spheres.
    const double alpha = (B[0] * B[0] + B[1] * B[1] + B[2] * B[2]) - (A[0] * A[0] + A[1] * A[1] + A[2] * A[2]) -
                         weight(t[1]) + weight(t[0]);
    const double beta = (C[0] * C[0] + C[1] * C[1] + C[2] * C[2]) - (A[0] * A[0] + A[1] * A[1] + A[2] * A[2]) -
                        weight(t[2]) + weight(t[0]);
    const double g = ab[0] * ac[0] + ab[1] * ac[1] + ab[2] * ac[2];
    const double ab2 = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
    const double ac2 = ac[0] * ac[0] + ac[1] * ac[1] + ac[2] * ac[2];
    const double nA = (n[0] * A[0] + n[1] * A[1] + n[2] * A[2]) / n2;
    double centre[3];
    for (int d = 0; d < 3; ++d)
      centre[d] = nA * n[d] + ((alpha * ac2 - beta * g) * ab[d] + (beta * ab2 - alpha * g) * ac[d]) / (2 * n2);
    const double own = power(centre, t[0]);
    if (own > 0) return SIMPLEX_EXTERIOR;  // the three inflated spheres do not meet
    return nearestTo(centre, own, t, 3) ? SIMPLEX_SINGULAR : SIMPLEX_EXTERIOR;
  }

  int classifyEdge(const int e[2]) const {
    const double* ci = atoms[e[0]].pos;
    const double* cj = atoms[e[1]].pos;
    double D[3], d2 = 0;
    for (int k = 0; k < 3; ++k) {
      D[k] = cj[k] - ci[k];
      d2 += D[k] * D[k];
    }
    if (d2 == 0) return SIMPLEX_EXTERIOR;
    const double dist = std::sqrt(d2);
    const double O = (d2 + weight(e[0]) - weight(e[1])) / (2 * dist);
    double centre[3];
    for (int k = 0; k < 3; ++k) centre[k] = ci[k] + O / dist * D[k];
    const double own = power(centre, e[0]);
    if (own > 0) return SIMPLEX_EXTERIOR;
    return nearestTo(centre, own, e, 2) ? SIMPLEX_SINGULAR : SIMPLEX_EXTERIOR;
  }

  int classifyVertex(int a) const {
    return nearestTo(atoms[a].pos, -weight(a), &a, 1) ? SIMPLEX_SINGULAR : SIMPLEX_EXTERIOR;
  }
};

template <class Triangulation>
void fromLowDimension(const Triangulation& triangulation, const std::vector<Atom>& atoms, double probeRadius,
                      AlphaComplex& complex) {
  LowDimension low{atoms, probeRadius, {}};
  std::vector<typename Triangulation::Vertex_handle> handles;
  for (auto v = triangulation.finite_vertices_begin(); v != triangulation.finite_vertices_end(); ++v) {
    handles.push_back(v);
    low.present.push_back(v->info());
  }

  std::vector<ComplexFacet> facets;
  if (triangulation.dimension() == 2) {
    for (auto f = triangulation.finite_facets_begin(); f != triangulation.finite_facets_end(); ++f) {
      ComplexFacet facet;
      const int i = f->second;
      for (int k = 0; k < 3; ++k) facet.atoms[k] = f->first->vertex((i + 1 + k) % 4)->info();
      facet.oddIndex = (i % 2) == 1;
      facet.classification = low.classifyFacet(facet.atoms);
      if (onBoundary(facet.classification)) facets.push_back(facet);
    }
  }

  std::vector<ComplexEdge> edges;
  if (triangulation.dimension() >= 1) {
    for (auto e = triangulation.finite_edges_begin(); e != triangulation.finite_edges_end(); ++e) {
      ComplexEdge edge;
      edge.atoms[0] = e->first->vertex(e->second)->info();
      edge.atoms[1] = e->first->vertex(e->third)->info();
      bool onFacet = false;
      for (const ComplexFacet& facet : facets) {
        int shared = 0;
        for (int k = 0; k < 3; ++k) shared += (facet.atoms[k] == edge.atoms[0] || facet.atoms[k] == edge.atoms[1]);
        onFacet = onFacet || shared == 2;
      }
      edge.classification = onFacet ? SIMPLEX_REGULAR : low.classifyEdge(edge.atoms);
      if (onBoundary(edge.classification)) edges.push_back(edge);
    }
  }

  for (const auto& handle : handles) {
    ComplexVertex vertex;
    vertex.atom = handle->info();
    bool onEdge = false;
    for (const ComplexEdge& edge : edges) onEdge = onEdge || edge.atoms[0] == vertex.atom || edge.atoms[1] == vertex.atom;
    vertex.classification = onEdge ? SIMPLEX_REGULAR : low.classifyVertex(vertex.atom);
    if (onBoundary(vertex.classification)) complex.vertices.push_back(std::move(vertex));
  }
  complex.facets = std::move(facets);
  complex.edges = std::move(edges);
}

// The triangulation's own iteration order depends on where its elements landed in memory, so
// it differs from run to run. The simplices are put in an order that depends on the atoms only:
// edges and buried edges run from the lower atom index to the higher, a facet lists its atoms in
// increasing order with the orientation carried by oddIndex, and each list is sorted by atoms.
void canonicalOrder(AlphaComplex& complex) {
  for (ComplexVertex& vertex : complex.vertices) {
    for (auto& edge : vertex.interiorEdges)
      if (edge.first > edge.second) std::swap(edge.first, edge.second);
    std::sort(vertex.interiorEdges.begin(), vertex.interiorEdges.end());
  }
  std::sort(complex.vertices.begin(), complex.vertices.end(),
            [](const ComplexVertex& a, const ComplexVertex& b) { return a.atom < b.atom; });

  for (ComplexFacet& facet : complex.facets) {
    int* t = facet.atoms;
    while (t[0] > t[1] || t[0] > t[2]) std::rotate(t, t + 1, t + 3);
    // How a cell orders its vertices depends on how it was built, so the same side of a facet
    // can come as (a, b, c, odd) or as (a, c, b, !odd), which give the same normal (see
    // probeCentres): it is written with b < c. A singular facet has the outside on both sides,
    // and the side the triangulation hands over depends on its memory layout: it is fixed as
    // the even one.
    if (t[1] > t[2]) {
      std::swap(t[1], t[2]);
      facet.oddIndex = !facet.oddIndex;
    }
    if (facet.classification == SIMPLEX_SINGULAR) facet.oddIndex = false;
  }
  auto facetKey = [](const ComplexFacet& f) { return std::make_tuple(f.atoms[0], f.atoms[1], f.atoms[2]); };
  std::sort(complex.facets.begin(), complex.facets.end(),
            [&](const ComplexFacet& a, const ComplexFacet& b) { return facetKey(a) < facetKey(b); });

  for (ComplexEdge& edge : complex.edges)
    if (edge.atoms[0] > edge.atoms[1]) std::swap(edge.atoms[0], edge.atoms[1]);
  std::sort(complex.edges.begin(), complex.edges.end(), [](const ComplexEdge& a, const ComplexEdge& b) {
    return std::make_pair(a.atoms[0], a.atoms[1]) < std::make_pair(b.atoms[0], b.atoms[1]);
  });
}

}  // namespace

namespace {

template <class Triangulation>
AlphaComplex complexOf(Triangulation& triangulation, const std::vector<Atom>& atoms, double probeRadius) {
  AlphaComplex complex;
  complex.dimension = triangulation.dimension();
  if (complex.dimension == 3) {
    CGAL::Fixed_alpha_shape_3<Triangulation> shape(triangulation, 0);
    fromAlphaShape(shape, complex);
  } else {
    fromLowDimension(triangulation, atoms, probeRadius, complex);
  }
  canonicalOrder(complex);
  return complex;
}

}  // namespace

AlphaComplex computeAlphaComplex(const std::vector<Atom>& atoms, double probeRadius, const std::vector<bool>& skip,
                                 int workers) {
  // CGAL's range insertion shuffles the points with std::rand, whose state depends on what ran
  // before in the process; a Hilbert order is deterministic and keeps the insertion local, so
  // the triangulation, the order of the cells and every value computed from it are the same in
  // every build.
  using Indexed = std::pair<BarePoint, int>;
  std::vector<Indexed> order;
  order.reserve(atoms.size());
  for (std::size_t a = 0; a < atoms.size(); ++a)
    if (a >= skip.size() || !skip[a])
      order.emplace_back(BarePoint(atoms[a].pos[0], atoms[a].pos[1], atoms[a].pos[2]), static_cast<int>(a));
  auto weighted = [&](const Indexed& entry) {
    const double r = atoms[entry.second].radius + probeRadius;
    return WeightedPoint(entry.first, r * r);
  };

#ifdef CGAL_LINKED_WITH_TBB
  // The regular triangulation of points in general position is unique, and CGAL breaks the ties
  // of degenerate ones by a symbolic perturbation that depends on the points, not on the order
  // of insertion: a concurrent build gives the same simplices, which canonicalOrder then lists
  // in the same order as the serial one.
  if (workers > 1 && order.size() >= PARALLEL_MIN_ATOMS) {
    CGAL::Bbox_3 box;
    for (const Indexed& entry : order) box += entry.first.bbox();
    ParallelTriangulation::Lock_data_structure locks(box, 50);
    ParallelTriangulation triangulation(Kernel(), &locks);
    std::vector<std::pair<WeightedPoint, int>> input;
    input.reserve(order.size());
    for (const Indexed& entry : order) input.emplace_back(weighted(entry), entry.second);
    tbb::task_arena arena(workers);
    arena.execute([&] { triangulation.insert(input.begin(), input.end()); });
    triangulation.set_lock_data_structure(nullptr);
    return complexOf(triangulation, atoms, probeRadius);
  }
#endif

  using SortTraits = CGAL::Spatial_sort_traits_adapter_3<Kernel, CGAL::First_of_pair_property_map<Indexed>>;
  CGAL::hilbert_sort(order.begin(), order.end(), SortTraits());
  RegularTriangulation triangulation;
  RegularTriangulation::Cell_handle hint;
  for (const Indexed& entry : order) {
    const RegularTriangulation::Vertex_handle v = triangulation.insert(weighted(entry), hint);
    if (v == RegularTriangulation::Vertex_handle()) continue;  // hidden inside other atoms
    v->info() = entry.second;
    hint = v->cell();
  }
  return complexOf(triangulation, atoms, probeRadius);
}

}  // namespace varnelo
