// The planes that keep overlapping probes apart, against a search over every pair of probes.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ses/numeric.h"
#include "ses_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

// The plane halfway between probe centres p and q, with p on its inner (negative) side.
Plane bisector(const double p[3], const double q[3]) {
  double gap[3], mid[3], length = 0;
  for (int d = 0; d < 3; ++d) {
    gap[d] = p[d] - q[d];
    mid[d] = (p[d] + q[d]) / 2;
    length += gap[d] * gap[d];
  }
  length = std::sqrt(length);
  Plane plane{gap[0] / length, gap[1] / length, gap[2] / length, 0};
  plane[3] = -(plane[0] * mid[0] + plane[1] * mid[1] + plane[2] * mid[2]);
  if (planeValue(plane, p) > 0) plane = negated(plane);
  return plane;
}

bool samePlane(const Plane& a, const Plane& b) {
  for (int n = 0; n < 4; ++n)
    if (std::fabs(a[n] - b[n]) > 1e-9) return false;
  return true;
}

// Only regular probes that reach across the plane of their own atoms are looked for by the
// others; each such probe q near a probe p (centres closer than two probe radii) hands p the
// plane between them, and when p itself reaches across, p's own search adds the same plane
// again. So every probe must hold, as a multiset, one bisector per reaching neighbour plus one per
// neighbour when it reaches itself, and nothing else. A large probe radius makes the search's
// cells wide, so that some of its columns hold many probes.
TEST(SesBuildOverlap, EveryProbeHoldsThePlanesOfItsOverlappingNeighbours) {
  struct Case {
    const char* file;
    double probeRadius;
  };
  const Case cases[] = {{"1ajj.xyzr", 1.4}, {"1a63.xyzr", 1.4}, {"1ajj.xyzr", 3.0}, {"1a63.xyzr", 4.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " probe " + std::to_string(c.probeRadius));
    test::SesOptions options;
    options.cast = false;
    options.probeRadius = c.probeRadius;
    const auto run = test::runSesFile(test::dataFile(c.file), options);
    const ConnollySurface& s = *run.surface;
    const auto& atoms = run.grid->atoms;
    const double rp = s.probeRadius();

    std::vector<const FacetCell*> probes;
    std::vector<bool> reaches;
    for (const auto& cell : s.cells) {
      if (cell->patchType != REGULAR_FACET_CELL && cell->patchType != SINGULAR_FACET_CELL) continue;
      const auto& f = static_cast<const FacetCell&>(*cell);
      probes.push_back(&f);
      bool across = false;
      if (f.patchType == REGULAR_FACET_CELL) {
        double plane[4], distance = 0, unused[3];
        planeThroughPoints(atoms[f.atomIds[0]].pos, atoms[f.atomIds[1]].pos, atoms[f.atomIds[2]].pos, plane, true);
        projectOnPlane(f.probeCentre, plane, &distance, unused);
        ASSERT_GT(std::fabs(distance - rp), 1e-9) << "a probe on the edge of reaching across";
        across = distance <= rp;
      }
      reaches.push_back(across);
    }

    std::size_t pairs = 0;
    for (std::size_t p = 0; p < probes.size(); ++p) {
      std::vector<Plane> expected;
      for (std::size_t q = 0; q < probes.size(); ++q) {
        if (q == p) continue;
        double gap2 = 0;
        for (int d = 0; d < 3; ++d) gap2 += std::pow(probes[p]->probeCentre[d] - probes[q]->probeCentre[d], 2);
        if (!(4 * rp * rp > gap2)) continue;
        const int copies = static_cast<int>(reaches[q]) + static_cast<int>(reaches[p]);
        for (int n = 0; n < copies; ++n) expected.push_back(bisector(probes[p]->probeCentre, probes[q]->probeCentre));
      }
      pairs += expected.size();
      const std::vector<Plane>& found = probes[p]->extraPlanes;
      ASSERT_EQ(found.size(), expected.size()) << "probe " << p;
      std::vector<bool> used(found.size(), false);
      for (const Plane& plane : expected) {
        bool matched = false;
        for (std::size_t n = 0; n < found.size() && !matched; ++n)
          if (!used[n] && samePlane(found[n], plane)) used[n] = matched = true;
        ASSERT_TRUE(matched) << "probe " << p << " lacks a plane";
      }
      if (!expected.empty()) {
        EXPECT_TRUE(probes[p]->selfIntersecting) << "probe " << p;
      }
    }
    EXPECT_GT(pairs, 0u);  // the case separates some probes
  }
}

}  // namespace
}  // namespace varnelo
