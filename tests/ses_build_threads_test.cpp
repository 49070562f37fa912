// The ses model built on several threads is the one-thread model, cell for cell: same order, same
// geometry to the bit, same lists of clipping planes and spheres in the same order, same links.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "grid/korvane_shared.h"
#include "grid/numeric.h"
#include "ses/connolly_surface.h"
#include "ses_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::atomAt;

// Builds the surface of one set of atoms with one thread and again with several, and demands that
// the two models agree. Each build starts from the same random state, so the thread count is the
// only setting that differs. The comparison walks both cell lists in step and checks counts,
// types, geometry and lists. Doubles are compared by their bytes, not within a tolerance. Pointers
// between cells differ from build to build, so links are turned into positions in the cell list
// before they are compared.
struct Built {
  // The surface is constructed on a raw pointer to the grid, so the grid is declared first:
  // members are destroyed in reverse order, and the surface goes before the grid.
  std::unique_ptr<KorvaneShared> grid;
  std::unique_ptr<ConnollySurface> surface;
};

Built build(const std::vector<Atom>& atoms, int threads) {
  resetRandomUniform();
  Built b;
  // The build's messages are captured and dropped. GoogleTest allows one stdout capture at a time,
  // so this one has to end before the next build starts its own.
  testing::internal::CaptureStdout();
  b.grid = std::make_unique<KorvaneShared>(2, 80, atoms, true, true);
  b.surface = std::make_unique<ConnollySurface>(b.grid.get());
  b.surface->setProbeRadius(1.4);
  b.surface->buildThreads = threads;
  b.surface->buildSurface();
  testing::internal::GetCapturedStdout();
  return b;
}

// Stricter than ==: 0.0 and -0.0 count as different, while two NaNs with the same bits count as
// equal.
bool sameBits(const void* a, const void* b, std::size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

template <class T>
bool sameVector(const std::vector<T>& a, const std::vector<T>& b) {
  // The sizes are compared first, so memcmp cannot read past the shorter vector. Two empty vectors
  // are equal without a call to memcmp, since data() may then be null.
  return a.size() == b.size() && (a.empty() || sameBits(a.data(), b.data(), a.size() * sizeof(T)));
}

// Positions of the cells, to compare links between cells across two builds.
std::map<const ConnollyCell*, std::size_t> positions(const ConnollySurface& s) {
  // The keys are addresses of the cells, so the map serves only as long as the surface lives and
  // its cell list stays unchanged.
  std::map<const ConnollyCell*, std::size_t> at;
  for (std::size_t c = 0; c < s.cells.size(); ++c) at[s.cells[c].get()] = c;
  return at;
}

// Uses EXPECT throughout, so one run reports all the fields in which an edge differs, not just the
// first.
void expectSameEdge(const EdgeCell& a, const EdgeCell& b) {
  EXPECT_TRUE(sameBits(a.centre, b.centre, sizeof a.centre));
  EXPECT_TRUE(sameBits(a.atomIds, b.atomIds, sizeof a.atomIds));
  EXPECT_EQ(a.selfIntersecting, b.selfIntersecting);
  EXPECT_TRUE(sameBits(a.clipCentre, b.clipCentre, sizeof a.clipCentre));
  EXPECT_TRUE(sameBits(&a.clipRadius, &b.clipRadius, sizeof a.clipRadius));
  EXPECT_TRUE(sameBits(&a.torusRadius, &b.torusRadius, sizeof a.torusRadius));
  EXPECT_TRUE(sameBits(a.toLocal, b.toLocal, sizeof a.toLocal));
  EXPECT_TRUE(sameBits(a.toWorld, b.toWorld, sizeof a.toWorld));
  EXPECT_TRUE(sameBits(&a.spindleHalfHeight, &b.spindleHalfHeight, sizeof a.spindleHalfHeight));
  EXPECT_TRUE(sameBits(a.arcPlane1.data(), b.arcPlane1.data(), sizeof(Plane)));
  EXPECT_TRUE(sameBits(a.arcPlane2.data(), b.arcPlane2.data(), sizeof(Plane)));
  EXPECT_TRUE(sameVector(a.arcPlanes, b.arcPlanes));
  EXPECT_EQ(a.arcModes, b.arcModes);
  EXPECT_EQ(a.arcMode, b.arcMode);
}

void expectSameModel(const ConnollySurface& one, const ConnollySurface& many) {
  EXPECT_EQ(many.delPointCount, one.delPointCount);
  EXPECT_EQ(many.regularDelEdgeCount, one.regularDelEdgeCount);
  EXPECT_EQ(many.singularDelEdgeCount, one.singularDelEdgeCount);
  EXPECT_EQ(many.regularDelFacetCount, one.regularDelFacetCount);
  EXPECT_EQ(many.singularDelFacetCount, one.singularDelFacetCount);
  // The loop below indexes both lists with one counter, so a difference in length ends the
  // comparison here.
  ASSERT_EQ(many.cells.size(), one.cells.size());
  const auto atOne = positions(one);
  const auto atMany = positions(many);
  // A null link becomes the largest size_t, which no position reaches, so null matches only null.
  // A link to a cell outside its own surface's list makes at() throw.
  auto place = [](const std::map<const ConnollyCell*, std::size_t>& at, const ConnollyCell* c) {
    return c == nullptr ? static_cast<std::size_t>(-1) : at.at(c);
  };
  std::size_t selfIntersectingProbes = 0;
  for (std::size_t c = 0; c < one.cells.size(); ++c) {
    SCOPED_TRACE("cell " + std::to_string(c));
    const ConnollyCell& a = *one.cells[c];
    const ConnollyCell& b = *many.cells[c];
    // The casts below rely on both cells being of the same kind, so a mismatch has to stop the
    // function.
    ASSERT_EQ(b.patchType, a.patchType);
    if (a.patchType == POINT_CELL) {
      const auto& p = static_cast<const PointCell&>(a);
      const auto& q = static_cast<const PointCell&>(b);
      EXPECT_EQ(q.atomId, p.atomId);
      ASSERT_EQ(q.tori.size(), p.tori.size());
      for (std::size_t k = 0; k < p.tori.size(); ++k) EXPECT_EQ(place(atMany, q.tori[k]), place(atOne, p.tori[k]));
      ASSERT_EQ(q.probes.size(), p.probes.size());
      for (std::size_t k = 0; k < p.probes.size(); ++k) EXPECT_EQ(place(atMany, q.probes[k]), place(atOne, p.probes[k]));
      ASSERT_EQ(q.buriedEdges.size(), p.buriedEdges.size());
      for (std::size_t k = 0; k < p.buriedEdges.size(); ++k) {
        EXPECT_TRUE(sameBits(q.buriedEdges[k].clipCentre, p.buriedEdges[k].clipCentre, sizeof p.buriedEdges[k].clipCentre));
        EXPECT_TRUE(sameBits(&q.buriedEdges[k].clipRadius, &p.buriedEdges[k].clipRadius, sizeof(double)));
      }
      EXPECT_TRUE(sameVector(q.clipSpheres, p.clipSpheres));
    } else if (a.patchType == REGULAR_EDGE_CELL || a.patchType == SINGULAR_EDGE_CELL) {
      expectSameEdge(static_cast<const EdgeCell&>(a), static_cast<const EdgeCell&>(b));
    } else {
      const auto& p = static_cast<const FacetCell&>(a);
      const auto& q = static_cast<const FacetCell&>(b);
      EXPECT_TRUE(sameBits(q.probeCentre, p.probeCentre, sizeof p.probeCentre));
      EXPECT_TRUE(sameBits(q.atomIds, p.atomIds, sizeof p.atomIds));
      EXPECT_EQ(q.selfIntersecting, p.selfIntersecting);
      EXPECT_TRUE(sameBits(q.planes, p.planes, sizeof p.planes));
      EXPECT_TRUE(sameBits(q.planeAtomPairs, p.planeAtomPairs, sizeof p.planeAtomPairs));
      EXPECT_TRUE(sameVector(q.extraPlanes, p.extraPlanes));
      EXPECT_EQ(place(atMany, q.twin), place(atOne, p.twin));
      // Adds 1 for a probe with at least one extra plane and 0 otherwise.
      selfIntersectingProbes += !p.extraPlanes.empty();
    }
  }
  EXPECT_GT(selfIntersectingProbes, 0u);  // the cases do exercise the overlap planes
  ASSERT_EQ(many.atomToPointCell.size(), one.atomToPointCell.size());
  // The table is indexed by atom, and an atom with no point cell must be null in both builds.
  for (std::size_t a = 0; a < one.atomToPointCell.size(); ++a)
    EXPECT_EQ(place(atMany, many.atomToPointCell[a]), place(atOne, one.atomToPointCell[a]));
}

TEST(SesBuildThreads, ModelIsTheSameForAnyThreadCount) {
  std::vector<Atom> protein;
  {
    std::ifstream in(test::dataFile("mache.xyzr"));
    double x, y, z, r;
    while (in >> x >> y >> z >> r) protein.push_back(atomAt(x, y, z, r));
  }
  // A loose random cloud: many exterior and singular simplices, probes overlapping across thin
  // layers, an irregular convex hull.
  std::vector<Atom> cloud;
  std::uint64_t state = 12345;
  auto next = [&state] {
    // A fixed generator keeps the input the same from run to run. The unsigned state wraps modulo
    // 2^64. Shifting by 11 leaves 53 bits, and dividing by 2^53 gives a double from 0 up to but
    // not including 1.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  // Centres fill a 40 by 40 by 12 slab and radii run from 1 up to 2.
  for (int n = 0; n < 1500; ++n) cloud.push_back(atomAt(40 * next(), 40 * next(), 12 * next(), 1 + next()));
  const struct {
    const char* name;
    const std::vector<Atom>* atoms;
  } cases[] = {{"protein", &protein}, {"cloud", &cloud}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Built one = build(*c.atoms, 1);
    // Guards against a hollow pass: if the data file could not be read, the protein would be
    // empty, and two empty models would agree.
    ASSERT_GT(one.surface->cells.size(), 1000u);
    // Both thread counts are held against the same one-thread model, so they also agree with each
    // other.
    for (int threads : {3, 8}) {
      SCOPED_TRACE(threads);
      const Built many = build(*c.atoms, threads);
      expectSameModel(*one.surface, *many.surface);
    }
  }
}

}  // namespace
}  // namespace varnelo
