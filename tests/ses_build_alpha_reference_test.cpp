// The alpha complex computed from the regular triangulation equals the one CGAL's own
// Fixed_alpha_shape_3 gives on the same weighted points: every boundary vertex with its interior
// edges, every boundary edge and facet, their classes and the side the probe of a facet stands on.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <tuple>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Fixed_alpha_shape_3.h>
#include <CGAL/Fixed_alpha_shape_cell_base_3.h>
#include <CGAL/Fixed_alpha_shape_vertex_base_3.h>
#include <CGAL/Regular_triangulation_3.h>
#include <CGAL/Regular_triangulation_cell_base_3.h>
#include <CGAL/Regular_triangulation_vertex_base_3.h>
#include <CGAL/Triangulation_data_structure_3.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>

#include "ses/alpha_complex.h"
#include "ses_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::atomAt;

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Vb = CGAL::Fixed_alpha_shape_vertex_base_3<
    K, CGAL::Triangulation_vertex_base_with_info_3<int, K, CGAL::Regular_triangulation_vertex_base_3<K>>>;
using Cb = CGAL::Fixed_alpha_shape_cell_base_3<K, CGAL::Regular_triangulation_cell_base_3<K>>;
using Rt = CGAL::Regular_triangulation_3<K, CGAL::Triangulation_data_structure_3<Vb, Cb>>;
using Shape = CGAL::Fixed_alpha_shape_3<Rt>;

// Simplices as comparable tuples: sorted atoms, class, and for facets the orientation of the
// outer side (a, b, c with b < c after rotating the lowest atom first; fixed for singular ones).
using VertexKey = std::tuple<int, int, std::vector<std::pair<int, int>>>;
using EdgeKey = std::tuple<int, int, int>;
using FacetKey = std::tuple<int, int, int, bool, int>;

// Translates CGAL's classes into the constants the complex uses, so that both sides can be
// compared as plain integers. Whatever is not singular, regular or interior counts as exterior.
int classOf(Shape::Classification_type t) {
  switch (t) {
    case Shape::SINGULAR: return SIMPLEX_SINGULAR;
    case Shape::REGULAR: return SIMPLEX_REGULAR;
    case Shape::INTERIOR: return SIMPLEX_INTERIOR;
    default: return SIMPLEX_EXTERIOR;
  }
}

// Gives one key to every listing of the same oriented facet. Rotating the three atoms keeps the
// orientation, while swapping two reverses it, so only the swap flips odd. For example (5, 2, 9,
// false) rotates to (2, 9, 5) and is swapped to (2, 5, 9, true); (9, 5, 2, false) ends at the same
// key.
FacetKey facetKey(int a, int b, int c, bool odd, int type) {
  int t[3] = {a, b, c};
  while (t[0] > t[1] || t[0] > t[2]) std::rotate(t, t + 1, t + 3);
  if (t[1] > t[2]) {
    std::swap(t[1], t[2]);
    odd = !odd;
  }
  // A singular facet has the outside on both sides, so which one it was listed from means nothing
  // and must not enter the comparison.
  if (type == SIMPLEX_SINGULAR) odd = false;
  return {t[0], t[1], t[2], odd, type};
}

struct Keys {
  std::vector<VertexKey> vertices;
  std::vector<EdgeKey> edges;
  std::vector<FacetKey> facets;
};

Keys reference(const std::vector<Atom>& atoms, double rp) {
  std::vector<std::pair<Rt::Weighted_point, int>> points;
  for (std::size_t a = 0; a < atoms.size(); ++a) {
    const double r = atoms[a].radius + rp;
    points.emplace_back(Rt::Weighted_point(K::Point_3(atoms[a].pos[0], atoms[a].pos[1], atoms[a].pos[2]), r * r),
                        static_cast<int>(a));
  }
  Rt triangulation(points.begin(), points.end());
  EXPECT_EQ(triangulation.dimension(), 3);
  // The shape takes over the contents of the triangulation, so the dimension has to be checked
  // before this line and everything after it must ask the shape.
  Shape shape(triangulation, 0);
  Keys keys;
  for (auto v = shape.finite_vertices_begin(); v != shape.finite_vertices_end(); ++v) {
    const int type = classOf(shape.classify(v));
    // Only simplices on the boundary are compared; interior and exterior ones are skipped here and
    // in the two loops below.
    if (type != SIMPLEX_REGULAR && type != SIMPLEX_SINGULAR) continue;
    std::vector<Shape::Edge> incident;
    shape.finite_incident_edges(v, std::back_inserter(incident));
    std::vector<std::pair<int, int>> interior;
    for (const auto& e : incident)
      if (shape.classify(e) == Shape::INTERIOR) {
        const int a = e.first->vertex(e.second)->info(), b = e.first->vertex(e.third)->info();
        interior.emplace_back(std::min(a, b), std::max(a, b));
      }
    // CGAL lists the incident edges in traversal order. keysOf copies interiorEdges unsorted, so
    // the complex itself must supply them ascending, lower atom first.
    std::sort(interior.begin(), interior.end());
    keys.vertices.emplace_back(v->info(), type, interior);
  }
  for (auto e = shape.finite_edges_begin(); e != shape.finite_edges_end(); ++e) {
    const int type = classOf(shape.classify(*e));
    if (type != SIMPLEX_REGULAR && type != SIMPLEX_SINGULAR) continue;
    const int a = e->first->vertex(e->second)->info(), b = e->first->vertex(e->third)->info();
    keys.edges.emplace_back(std::min(a, b), std::max(a, b), type);
  }
  for (auto f = shape.finite_facets_begin(); f != shape.finite_facets_end(); ++f) {
    const int type = classOf(shape.classify(*f));
    if (type != SIMPLEX_REGULAR && type != SIMPLEX_SINGULAR) continue;
    Shape::Facet side = *f;
    // A facet is a cell and the index of the vertex opposite, and the iterator may give it from
    // either side. A regular one is moved to its outer cell, where the probe stands. An infinite
    // cell is already outside, so it is kept without asking for its class.
    if (!shape.is_infinite(side.first) && shape.classify(side.first) == Shape::INTERIOR) side = shape.mirror_facet(side);
    const int i = side.second;
    // Taking the three vertices after i in cyclic order reverses their orientation with each step
    // of i, so the parity of i has to go into the key. With i = 3 they are vertices 0, 1 and 2,
    // and odd is true.
    keys.facets.push_back(facetKey(side.first->vertex((i + 1) % 4)->info(), side.first->vertex((i + 2) % 4)->info(),
                                   side.first->vertex((i + 3) % 4)->info(), i % 2 == 1, type));
  }
  std::sort(keys.vertices.begin(), keys.vertices.end());
  std::sort(keys.edges.begin(), keys.edges.end());
  std::sort(keys.facets.begin(), keys.facets.end());
  return keys;
}

// Turns the computed complex into keys without repairing its order: edge atoms are taken as they
// stand, so the lower one must come first, and the lists must already be sorted. Only facets are
// normalised, since their atoms may be listed from any corner.
Keys keysOf(const AlphaComplex& complex) {
  Keys keys;
  for (const ComplexVertex& v : complex.vertices) keys.vertices.emplace_back(v.atom, v.classification, v.interiorEdges);
  for (const ComplexEdge& e : complex.edges) keys.edges.emplace_back(e.atoms[0], e.atoms[1], e.classification);
  for (const ComplexFacet& f : complex.facets)
    keys.facets.push_back(facetKey(f.atoms[0], f.atoms[1], f.atoms[2], f.oddIndex, f.classification));
  // Already in canonical order: sorting must not move anything.
  Keys sorted = keys;
  std::sort(sorted.vertices.begin(), sorted.vertices.end());
  std::sort(sorted.edges.begin(), sorted.edges.end());
  std::sort(sorted.facets.begin(), sorted.facets.end());
  EXPECT_TRUE(sorted.vertices == keys.vertices && sorted.edges == keys.edges && sorted.facets == keys.facets);
  return keys;
}

TEST(SesBuildAlphaComplex, EqualsCgalFixedAlphaShape) {
  std::vector<Atom> protein;
  {
    std::ifstream in(test::dataFile("1a63.xyzr"));
    double x, y, z, r;
    while (in >> x >> y >> z >> r) protein.push_back(atomAt(x, y, z, r));
  }
  // The fixed seed and the wrapping 64-bit arithmetic repeat the same sequence on each run. The
  // top 53 bits divided by 2^53 give a double in [0, 1). The sparse atoms and the slab draw from
  // one state, so changing the number of sparse atoms also changes the slab.
  std::uint64_t state = 99;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  // Sparse atoms: isolated (singular) vertices, singular edges and facets between pairs and
  // triples that touch only through the probe.
  std::vector<Atom> sparse;
  for (int n = 0; n < 400; ++n) sparse.push_back(atomAt(60 * next(), 60 * next(), 60 * next(), 0.5 + next()));
  // A slab: a thin layer with most atoms on the convex hull.
  std::vector<Atom> slab;
  for (int n = 0; n < 800; ++n) slab.push_back(atomAt(30 * next(), 30 * next(), 3 * next(), 1 + 0.8 * next()));
  // A lattice: cospherical atoms everywhere, ties broken symbolically by CGAL.
  std::vector<Atom> lattice;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 6; ++k) lattice.push_back(atomAt(3.1 * i, 3.1 * j, 3.1 * k, 1.5));
  // Atoms buried in a larger one have no vertex.
  std::vector<Atom> buried = {atomAt(0, 0, 0, 4), atomAt(0.5, 0.2, 0.1, 1), atomAt(5, 0, 0, 1.7), atomAt(2, 4.5, 0, 1.6),
                              atomAt(1, 1, 5, 1.5), atomAt(-4, -2, 1, 1.8)};
  // The lattice runs twice because the probe decides whether its atoms meet. Neighbours are 3.1
  // apart: with probe 1.4 the enlarged radii add up to 5.8 and overlap, with no probe they add up
  // to 3.0 and leave each atom isolated.
  const struct {
    const char* name;
    const std::vector<Atom>* atoms;
    double probe;
  } cases[] = {{"protein", &protein, 1.4}, {"sparse", &sparse, 1.4}, {"slab", &slab, 1.4},
               {"lattice", &lattice, 1.4},  {"lattice, no probe", &lattice, 0.0}, {"buried", &buried, 1.4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Keys expected = reference(*c.atoms, c.probe);
    // Two empty results would compare equal and prove nothing.
    ASSERT_FALSE(expected.vertices.empty());
    for (int workers : {1, 4}) {
      SCOPED_TRACE(workers);
      const Keys got = keysOf(computeAlphaComplex(*c.atoms, c.probe, {}, workers));
      EXPECT_TRUE(got.vertices == expected.vertices);
      EXPECT_TRUE(got.edges == expected.edges);
      EXPECT_TRUE(got.facets == expected.facets);
      // The comparisons above report only true or false; the sizes show in a failure message how
      // far the lists differ.
      EXPECT_EQ(got.facets.size(), expected.facets.size());
      EXPECT_EQ(got.edges.size(), expected.edges.size());
    }
    // The cases cover every class that reaches the surface.
    bool singularVertex = false, singularEdge = false, singularFacet = false;
    for (const auto& v : expected.vertices) singularVertex = singularVertex || std::get<1>(v) == SIMPLEX_SINGULAR;
    for (const auto& e : expected.edges) singularEdge = singularEdge || std::get<2>(e) == SIMPLEX_SINGULAR;
    for (const auto& f : expected.facets) singularFacet = singularFacet || std::get<4>(f) == SIMPLEX_SINGULAR;
    // Only the sparse atoms are required to produce all three singular kinds; the pointer
    // comparison picks out that case.
    if (c.atoms == &sparse) {
      EXPECT_TRUE(singularVertex && singularEdge && singularFacet);
    }
  }
}

}  // namespace
}  // namespace varnelo
