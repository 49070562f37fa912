// The alpha complex depends on the atoms, not on the order they come in: the same atoms listed
// in another order give the same simplices (renamed by the permutation), with the same classes
// and the probe of each facet on the same side. A construction whose insertion order, memory
// layout or traversal leaked into the result would break the thread-count identity of the maps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <tuple>
#include <utility>
#include <vector>

#include "ses/alpha_complex.h"
#include "ses_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::atomAt;

// A complex with its atoms renamed by `name`, in canonical form: the tuples sorted, each facet
// written from its lowest atom with the two others ascending and the orientation flipped to
// match (as a triangulation cell may list them either way), a singular facet's side dropped.
struct Renamed {
  std::vector<std::tuple<int, int, std::vector<std::pair<int, int>>>> vertices;
  std::vector<std::tuple<int, int, int>> edges;
  std::vector<std::tuple<int, int, int, bool, int>> facets;
  bool operator==(const Renamed& o) const { return vertices == o.vertices && edges == o.edges && facets == o.facets; }
};

Renamed renamed(const AlphaComplex& complex, const std::vector<int>& name) {
  Renamed r;
  for (const ComplexVertex& v : complex.vertices) {
    std::vector<std::pair<int, int>> interior;
    for (const auto& e : v.interiorEdges)
      interior.emplace_back(std::min(name[e.first], name[e.second]), std::max(name[e.first], name[e.second]));
    std::sort(interior.begin(), interior.end());
    r.vertices.emplace_back(name[v.atom], v.classification, interior);
  }
  for (const ComplexEdge& e : complex.edges) {
    const int a = name[e.atoms[0]], b = name[e.atoms[1]];
    r.edges.emplace_back(std::min(a, b), std::max(a, b), e.classification);
  }
  for (const ComplexFacet& f : complex.facets) {
    int t[3] = {name[f.atoms[0]], name[f.atoms[1]], name[f.atoms[2]]};
    bool odd = f.oddIndex;
    while (t[0] > t[1] || t[0] > t[2]) std::rotate(t, t + 1, t + 3);
    if (t[1] > t[2]) {
      std::swap(t[1], t[2]);
      odd = !odd;
    }
    if (f.classification == SIMPLEX_SINGULAR) odd = false;
    r.facets.emplace_back(t[0], t[1], t[2], odd, f.classification);
  }
  std::sort(r.vertices.begin(), r.vertices.end());
  std::sort(r.edges.begin(), r.edges.end());
  std::sort(r.facets.begin(), r.facets.end());
  return r;
}

TEST(SesAlphaOrder, SameAtomsInAnotherOrderGiveTheSameComplex) {
  std::vector<Atom> protein;
  {
    std::ifstream in(test::dataFile("1a63.xyzr"));
    double x, y, z, r;
    while (in >> x >> y >> z >> r) protein.push_back(atomAt(x, y, z, r));
  }
  // Cospherical and coplanar atoms everywhere: the ties must be broken by the points, not by
  // which of them came first.
  std::vector<Atom> lattice;
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j)
      for (int k = 0; k < 5; ++k) lattice.push_back(atomAt(3.1 * i, 3.1 * j, 3.1 * k, 1.5));
  const struct {
    const char* name;
    const std::vector<Atom>* atoms;
  } cases[] = {{"protein", &protein}, {"lattice", &lattice}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Atom>& atoms = *c.atoms;
    std::vector<int> identity(atoms.size());
    std::iota(identity.begin(), identity.end(), 0);
    const Renamed expected = renamed(computeAlphaComplex(atoms, 1.4), identity);
    ASSERT_FALSE(expected.facets.empty());

    // Reversed, and shuffled by a fixed generator: position p of the new list holds atom from[p].
    std::vector<int> reversed(identity.rbegin(), identity.rend());
    std::vector<int> shuffled = identity;
    std::uint64_t state = 2024;
    for (std::size_t n = shuffled.size(); n > 1; --n) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      std::swap(shuffled[n - 1], shuffled[static_cast<std::size_t>((state >> 33) % n)]);
    }
    for (const std::vector<int>* from : {&reversed, &shuffled}) {
      std::vector<Atom> permuted;
      for (int a : *from) permuted.push_back(atoms[static_cast<std::size_t>(a)]);
      // One thread, three, and three with the triangulation inserted concurrently.
      const struct {
        int workers;
        std::size_t parallelFrom;
      } builds[] = {{1, 0}, {3, 0}, {3, 1}};
      for (const auto& build : builds) {
        SCOPED_TRACE(testing::Message() << build.workers << " workers, concurrent from " << build.parallelFrom);
        EXPECT_TRUE(renamed(computeAlphaComplex(permuted, 1.4, {}, build.workers, build.parallelFrom), *from) == expected);
      }
    }
  }
}

}  // namespace
}  // namespace varnelo
