#include "ses/alpha_complex.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <tuple>
#include <iterator>
#include <memory>
#include <utility>

#include "ses/regular_triangulation.h"
#include "surface/patch_index.h"

namespace varnelo {

namespace {

using regular::WeightedPoint;
using regular::BarePoint;
using RegularTriangulation = regular::SerialTriangulation;

bool onBoundary(int classification) {
  return classification == SIMPLEX_REGULAR || classification == SIMPLEX_SINGULAR;
}

// The triangulation copied into flat arrays (the infinite cells included), so that the
// classification can run over plain indices on several threads. Cell k has the atoms
// atom[4k .. 4k+3] (-1 for the infinite vertex), its neighbour opposite local vertex i is
// neighbour[4k+i], and k sits at local index mirror[4k+i] of that neighbour; interior[k] says
// whether the orthosphere of its four weighted points has a radius^2 <= 0 (never for an infinite
// cell). The arrays are left uninitialised until the workers fill them, so that their pages are
// first touched there, not in one serial clearing pass.
struct FlatCells {
  std::size_t cells = 0;
  std::unique_ptr<int[]> atom;
  std::unique_ptr<int[]> neighbour;
  std::unique_ptr<std::int8_t[]> mirror;
  std::unique_ptr<std::uint8_t[]> interior;
  std::size_t size() const { return cells; }
};

template <class Triangulation>
FlatCells flatten(Triangulation& triangulation, int workers) {
  std::vector<typename Triangulation::Cell_handle> handles;
  handles.reserve(triangulation.number_of_cells() + triangulation.number_of_finite_cells() / 4 + 16);
  int index = 0;
  for (auto c = triangulation.all_cells_begin(); c != triangulation.all_cells_end(); ++c) {
    c->info() = index++;
    handles.push_back(c);
  }
  FlatCells flat;
  flat.cells = handles.size();
  flat.atom.reset(new int[4 * flat.cells]);
  flat.neighbour.reset(new int[4 * flat.cells]);
  flat.mirror.reset(new std::int8_t[4 * flat.cells]);
  flat.interior.reset(new std::uint8_t[flat.cells]);
  const auto infinite = triangulation.infinite_vertex();
  const auto radiusBelow = triangulation.geom_traits().compare_weighted_squared_radius_3_object();
  parallelChunks(workers, handles.size(), 4096, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t k = first; k < end; ++k) {
      const auto& c = handles[k];
      bool finite = true;
      for (int i = 0; i < 4; ++i) {
        const auto v = c->vertex(i);
        const auto n = c->neighbor(i);
        finite = finite && v != infinite;
        flat.atom[4 * k + i] = v == infinite ? -1 : v->info();
        flat.neighbour[4 * k + i] = n->info();
        flat.mirror[4 * k + i] = static_cast<std::int8_t>(n->index(c));
      }
      flat.interior[k] = finite && radiusBelow(c->vertex(0)->point(), c->vertex(1)->point(), c->vertex(2)->point(),
                                               c->vertex(3)->point(), 0.0) != CGAL::POSITIVE;
    }
  });
  return flat;
}

// The alpha complex at alpha 0 of a three-dimensional regular triangulation, classified with the
// rules (and the exact predicates) of CGAL's fixed alpha shape, without its per-edge map:
//   cell   - interior when the orthosphere of its four weighted points has a radius^2 <= 0;
//   facet  - interior between two interior cells, regular beside one, otherwise singular when
//            it is Gabriel (neither opposite vertex is strictly inside its smallest orthosphere)
//            and that orthosphere has a radius^2 <= 0;
//   edge   - interior when every finite facet around it is, regular when any of them belongs to
//            the complex, otherwise singular under the same Gabriel and radius tests;
//   vertex - interior when every edge is (regular on the convex hull), exterior-or-singular when
//            no edge belongs to the complex, regular otherwise.
// Every step writes only its own items, so the result does not depend on the thread count; the
// vertices and edges come out sorted by atom, as canonicalOrder wants them.
// The lesser of the two local indices of a cell other than i and j (i != j).
constexpr int kFirstOther[4][4] = {{-1, 2, 1, 1}, {2, -1, 0, 0}, {1, 0, -1, 0}, {1, 0, 0, -1}};

template <class Triangulation>
void classifyThreeDimensional(Triangulation& triangulation, std::size_t atomCount, int workers,
                              AlphaComplex& complex) {
  using Vertex_handle = typename Triangulation::Vertex_handle;
  const auto& traits = triangulation.geom_traits();
  const auto radiusBelow = traits.compare_weighted_squared_radius_3_object();
  const auto boundedSide = traits.power_side_of_bounded_power_sphere_3_object();
  const auto bare = traits.construct_point_3_object();
  const double alpha = 0;

  std::vector<Vertex_handle> handleOf(atomCount);
  std::vector<int> present;  // atoms with a vertex, ascending
  for (auto v = triangulation.finite_vertices_begin(); v != triangulation.finite_vertices_end(); ++v)
    handleOf[static_cast<std::size_t>(v->info())] = v;
  for (std::size_t a = 0; a < atomCount; ++a)
    if (handleOf[a] != Vertex_handle()) present.push_back(static_cast<int>(a));
  auto point = [&](int a) -> const WeightedPoint& { return handleOf[static_cast<std::size_t>(a)]->point(); };

  const FlatCells flat = flatten(triangulation, workers);
  const std::size_t cellCount = flat.size();
  const std::size_t chunk = 2048;

  const std::uint8_t* interior = flat.interior.get();

  // Each finite facet is classified by the lower-indexed of its two cells, then copied to the other.
  std::vector<std::uint8_t> facetClass(4 * cellCount, SIMPLEX_EXTERIOR);
  auto facetAtoms = [&](std::size_t k, int i, int out[3]) {
    for (int m = 0; m < 3; ++m) out[m] = flat.atom[4 * k + static_cast<std::size_t>((i + 1 + m) % 4)];
  };
  parallelChunks(workers, cellCount, chunk, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t k = first; k < end; ++k)
      for (int i = 0; i < 4; ++i) {
        const std::size_t n = static_cast<std::size_t>(flat.neighbour[4 * k + i]);
        if (n < k) continue;
        int t[3];
        facetAtoms(k, i, t);
        if (t[0] < 0 || t[1] < 0 || t[2] < 0) continue;
        const int inside = interior[k] + interior[n];
        std::uint8_t type = SIMPLEX_EXTERIOR;
        if (inside == 2) {
          type = SIMPLEX_INTERIOR;
        } else if (inside == 1) {
          type = SIMPLEX_REGULAR;
        } else {
          // The radius test is the cheaper one and fails for most exterior facets.
          bool singular = radiusBelow(point(t[0]), point(t[1]), point(t[2]), alpha) != CGAL::POSITIVE;
          const int across[2] = {flat.atom[4 * k + i], flat.atom[4 * n + static_cast<std::size_t>(flat.mirror[4 * k + i])]};
          for (int x : across)
            if (singular && x >= 0 && boundedSide(point(t[0]), point(t[1]), point(t[2]), point(x)) == CGAL::ON_BOUNDED_SIDE)
              singular = false;
          if (singular) type = SIMPLEX_SINGULAR;
        }
        facetClass[4 * k + i] = type;
      }
  });
  parallelChunks(workers, cellCount, chunk, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t k = first; k < end; ++k)
      for (int i = 0; i < 4; ++i) {
        const std::size_t n = static_cast<std::size_t>(flat.neighbour[4 * k + i]);
        if (n < k) facetClass[4 * k + i] = facetClass[4 * n + static_cast<std::size_t>(flat.mirror[4 * k + i])];
      }
  });

  // Cells around each atom, as (cell, local index) in one flat list, in increasing order. The
  // slots are cut into one block per worker; each block counts its entries per atom, so that it
  // knows where its own entries of an atom go after those of the blocks before it and fills them
  // in order on its own: the list is the one a single pass would make.
  const std::size_t slots = 4 * cellCount;
  const std::size_t blocks = std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)),
                                                   std::max<std::size_t>(slots / 65536, 1));
  const std::size_t blockSlots = (slots + blocks - 1) / blocks;
  std::vector<std::vector<std::uint32_t>> blockCount(blocks);
  parallelChunks(static_cast<int>(blocks), blocks, 1, [&](int, std::size_t b, std::size_t) {
    std::vector<std::uint32_t>& count = blockCount[b];
    count.assign(atomCount, 0);
    for (std::size_t s = b * blockSlots; s < std::min(slots, (b + 1) * blockSlots); ++s)
      if (flat.atom[s] >= 0) ++count[static_cast<std::size_t>(flat.atom[s])];
  });
  std::vector<std::uint32_t> start(atomCount + 1, 0);
  for (std::size_t a = 0; a < atomCount; ++a) {
    std::uint32_t total = start[a];
    for (std::vector<std::uint32_t>& count : blockCount) {
      const std::uint32_t own = count[a];
      count[a] = total;  // becomes the block's first slot for the atom
      total += own;
    }
    start[a + 1] = total;
  }
  std::vector<std::uint32_t> around(start[atomCount]);
  parallelChunks(static_cast<int>(blocks), blocks, 1, [&](int, std::size_t b, std::size_t) {
    std::vector<std::uint32_t>& cursor = blockCount[b];
    for (std::size_t s = b * blockSlots; s < std::min(slots, (b + 1) * blockSlots); ++s)
      if (flat.atom[s] >= 0) around[cursor[static_cast<std::size_t>(flat.atom[s])]++] = static_cast<std::uint32_t>(s);
    std::vector<std::uint32_t>().swap(cursor);
  });

  // Per vertex: its edges, their classes, its own class. Chunks keep their results apart and
  // are joined in order.
  struct Link {
    int atom;
    bool allInterior;
    bool anyInComplex;
  };
  struct Part {
    std::vector<ComplexVertex> vertices;
    std::vector<ComplexEdge> edges;
  };
  const std::size_t vertexChunk = 256;
  std::vector<Part> parts((present.size() + vertexChunk - 1) / vertexChunk);
  // Per worker, from a neighbour atom to its entry in `links` (-1: none yet), emptied after each
  // vertex: one entry per atom, set up by the worker's first chunk.
  std::vector<std::vector<int>> linkSlots(static_cast<std::size_t>(std::max(workers, 1)));
  parallelChunks(workers, present.size(), vertexChunk, [&](int worker, std::size_t first, std::size_t end) {
    Part& part = parts[first / vertexChunk];
    std::vector<Link> links;
    std::vector<int> classes;
    std::vector<int>& slot = linkSlots[static_cast<std::size_t>(worker)];
    if (slot.empty()) slot.assign(atomCount, -1);
    for (std::size_t p = first; p < end; ++p) {
      const int a = present[p];
      // Inside interior cells only, every facet and edge at the atom is interior, and so is the
      // atom: nothing of it reaches the surface. Most buried atoms leave here.
      bool buried = true;
      for (std::uint32_t s = start[static_cast<std::size_t>(a)]; buried && s < start[static_cast<std::size_t>(a) + 1]; ++s)
        buried = interior[around[s] / 4] != 0;
      if (buried) continue;
      links.clear();
      bool onHull = false;
      auto linkOf = [&](int b) -> Link& {
        int& entry = slot[static_cast<std::size_t>(b)];
        if (entry < 0) {
          entry = static_cast<int>(links.size());
          links.push_back(Link{b, true, false});
        }
        return links[static_cast<std::size_t>(entry)];
      };
      for (std::uint32_t s = start[static_cast<std::size_t>(a)]; s < start[static_cast<std::size_t>(a) + 1]; ++s) {
        const std::size_t k = around[s] / 4;
        const int self = static_cast<int>(around[s] % 4);
        const int* t = &flat.atom[4 * k];
        for (int q = 0; q < 4; ++q) {
          if (q == self) continue;
          if (t[q] < 0) {
            onHull = true;
            continue;
          }
          // The two facets of this cell through the edge (a, t[q]) lie opposite its other two
          // vertices r and o; the one opposite r contains o and is infinite with it.
          Link& link = linkOf(t[q]);
          const int r = kFirstOther[self][q], o = 6 - self - q - r;
          if (t[o] >= 0) {
            const int type = facetClass[4 * k + static_cast<std::size_t>(r)];
            link.allInterior = link.allInterior && type == SIMPLEX_INTERIOR;
            link.anyInComplex = link.anyInComplex || type != SIMPLEX_EXTERIOR;
          }
          if (t[r] >= 0) {
            const int type = facetClass[4 * k + static_cast<std::size_t>(o)];
            link.allInterior = link.allInterior && type == SIMPLEX_INTERIOR;
            link.anyInComplex = link.anyInComplex || type != SIMPLEX_EXTERIOR;
          }
        }
      }
      for (const Link& link : links) slot[static_cast<std::size_t>(link.atom)] = -1;
      std::sort(links.begin(), links.end(), [](const Link& x, const Link& y) { return x.atom < y.atom; });

      classes.assign(links.size(), SIMPLEX_EXTERIOR);
      bool allInterior = true, allExterior = true;
      for (std::size_t l = 0; l < links.size(); ++l) {
        const int b = links[l].atom;
        int type = SIMPLEX_EXTERIOR;
        if (links[l].allInterior) {
          type = SIMPLEX_INTERIOR;
        } else if (links[l].anyInComplex) {
          type = SIMPLEX_REGULAR;
        } else {
          // Gabriel: no vertex of the link of the edge strictly inside its smallest orthosphere.
          bool singular = radiusBelow(point(a), point(b), alpha) != CGAL::POSITIVE;
          for (std::uint32_t s = start[static_cast<std::size_t>(a)]; singular && s < start[static_cast<std::size_t>(a) + 1]; ++s) {
            const int* t = &flat.atom[4 * (around[s] / 4)];
            if (t[0] != b && t[1] != b && t[2] != b && t[3] != b) continue;
            for (int q = 0; q < 4 && singular; ++q)
              if (t[q] >= 0 && t[q] != a && t[q] != b &&
                  boundedSide(point(a), point(b), point(t[q])) == CGAL::ON_BOUNDED_SIDE)
                singular = false;
          }
          if (singular) type = SIMPLEX_SINGULAR;
        }
        classes[l] = type;
        allInterior = allInterior && type == SIMPLEX_INTERIOR;
        allExterior = allExterior && type == SIMPLEX_EXTERIOR;
      }

      int vertexClass = SIMPLEX_REGULAR;
      if (allInterior) {
        vertexClass = onHull ? SIMPLEX_REGULAR : SIMPLEX_INTERIOR;
      } else if (allExterior) {
        const Vertex_handle v = handleOf[static_cast<std::size_t>(a)];
        const Vertex_handle nearest = triangulation.nearest_power_vertex(bare(v->point()), v->cell());
        vertexClass = boundedSide(v->point(), nearest->point()) != CGAL::ON_BOUNDED_SIDE &&
                              radiusBelow(v->point(), alpha) != CGAL::POSITIVE
                          ? SIMPLEX_SINGULAR
                          : SIMPLEX_EXTERIOR;
      }
      if (!onBoundary(vertexClass)) continue;
      ComplexVertex vertex;
      vertex.atom = a;
      vertex.classification = vertexClass;
      vertex.interiorEdges.reserve(static_cast<std::size_t>(std::count(classes.begin(), classes.end(), SIMPLEX_INTERIOR)));
      for (std::size_t l = 0; l < links.size(); ++l) {
        const int b = links[l].atom;
        if (classes[l] == SIMPLEX_INTERIOR) {
          vertex.interiorEdges.emplace_back(std::min(a, b), std::max(a, b));
        } else if (onBoundary(classes[l]) && a < b) {
          ComplexEdge edge;
          edge.atoms[0] = a;
          edge.atoms[1] = b;
          edge.classification = classes[l];
          part.edges.push_back(edge);
        }
      }
      part.vertices.push_back(std::move(vertex));
    }
  });
  for (Part& part : parts) {
    std::move(part.vertices.begin(), part.vertices.end(), std::back_inserter(complex.vertices));
    complex.edges.insert(complex.edges.end(), part.edges.begin(), part.edges.end());
  }

  // Boundary facets, each seen from its cell outside the complex (either one for a singular
  // facet), found by chunks of cells and joined in cell order.
  const std::size_t facetChunk = 8192;
  std::vector<std::vector<ComplexFacet>> facetParts((cellCount + facetChunk - 1) / facetChunk);
  parallelChunks(workers, cellCount, facetChunk, [&](int, std::size_t first, std::size_t end) {
    std::vector<ComplexFacet>& part = facetParts[first / facetChunk];
    for (std::size_t k = first; k < end; ++k)
      for (int i = 0; i < 4; ++i) {
        const int type = facetClass[4 * k + i];
        if (!onBoundary(type)) continue;
        const std::size_t n = static_cast<std::size_t>(flat.neighbour[4 * k + i]);
        if (n < k) continue;
        std::size_t cell = k;
        int side = i;
        if (interior[k]) {
          cell = n;
          side = flat.mirror[4 * k + i];
        }
        ComplexFacet facet;
        facet.classification = type;
        facetAtoms(cell, side, facet.atoms);
        facet.oddIndex = (side % 2) == 1;
        part.push_back(facet);
      }
  });
  std::size_t facetCount = 0;
  for (const auto& part : facetParts) facetCount += part.size();
  complex.facets.reserve(facetCount);
  for (const auto& part : facetParts) complex.facets.insert(complex.facets.end(), part.begin(), part.end());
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
// Every list holds each simplex once, so its sorted order is unique: the classification of a
// three-dimensional triangulation already lists the vertices, their buried edges and the edges
// in it, which a pass over them confirms for far less than a sort.
template <class Iterator, class Less>
void sortUnlessSorted(Iterator first, Iterator last, Less less) {
  if (!std::is_sorted(first, last, less)) std::sort(first, last, less);
}

void canonicalOrder(AlphaComplex& complex) {
  for (ComplexVertex& vertex : complex.vertices) {
    for (auto& edge : vertex.interiorEdges)
      if (edge.first > edge.second) std::swap(edge.first, edge.second);
    sortUnlessSorted(vertex.interiorEdges.begin(), vertex.interiorEdges.end(), std::less<std::pair<int, int>>());
  }
  sortUnlessSorted(complex.vertices.begin(), complex.vertices.end(),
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
  sortUnlessSorted(complex.edges.begin(), complex.edges.end(), [](const ComplexEdge& a, const ComplexEdge& b) {
    return std::make_pair(a.atoms[0], a.atoms[1]) < std::make_pair(b.atoms[0], b.atoms[1]);
  });
}

}  // namespace

namespace {

template <class Triangulation>
AlphaComplex complexOf(Triangulation& triangulation, const std::vector<Atom>& atoms, double probeRadius,
                       int workers) {
  AlphaComplex complex;
  complex.dimension = triangulation.dimension();
  if (complex.dimension == 3) {
    classifyThreeDimensional(triangulation, atoms.size(), workers, complex);
  } else {
    fromLowDimension(triangulation, atoms, probeRadius, complex);
  }
  canonicalOrder(complex);
  return complex;
}

}  // namespace

AlphaComplex computeAlphaComplex(const std::vector<Atom>& atoms, double probeRadius, const std::vector<bool>& skip,
                                 int workers, std::size_t parallelFrom) {
  std::vector<regular::IndexedPoint> points;
  points.reserve(atoms.size());
  for (std::size_t a = 0; a < atoms.size(); ++a)
    if (a >= skip.size() || !skip[a]) {
      const double r = atoms[a].radius + probeRadius;
      points.emplace_back(WeightedPoint(BarePoint(atoms[a].pos[0], atoms[a].pos[1], atoms[a].pos[2]), r * r),
                          static_cast<int>(a));
    }

  // Any insertion gives the same simplices (see regular_triangulation.h), which canonicalOrder
  // then lists in an order of their atoms: the result does not depend on the thread count.
#ifdef CGAL_LINKED_WITH_TBB
  // A threshold given by the caller is kept to whatever the machine's load (the tests use it).
  if (regular::insertsConcurrently(points.size(), workers, parallelFrom > 0 ? parallelFrom : regular::PARALLEL_MIN_POINTS) &&
      (parallelFrom > 0 || regular::concurrentInsertionHasRoom(workers))) {
    regular::ParallelTriangulation triangulation;
    regular::insertConcurrently(triangulation, points, workers);
    return complexOf(triangulation, atoms, probeRadius, workers);
  }
#else
  (void)parallelFrom;  // without TBB every insertion is serial
#endif
  RegularTriangulation triangulation;
  // Atoms give about 6.6 cells each (8,279 atoms of a protein: 54,685 cells): with room for
  // them made up front, no cell block is allocated while the insertion runs.
  triangulation.tds().cells().reserve(7 * points.size() + 64);
  triangulation.tds().vertices().reserve(points.size() + 1);
  regular::insertSerially(triangulation, points);
  return complexOf(triangulation, atoms, probeRadius, workers);
}

}  // namespace varnelo
