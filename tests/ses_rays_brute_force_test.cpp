#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ses/connolly_surface.h"
#include "ses_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

TEST(SesRays, PanelLinesFindTheCrossingsOfEveryPatch) {
  test::SesOptions o;
  o.scale = 2;
  o.cast = false;
  for (const char* name : {"1ajj.xyzr", "helix0.xyzr"}) {
    auto run = test::runSesFile(test::dataFile(name), o);
    ConnollySurface& s = *run.surface;
    const KorvaneShared& g = *run.grid;
    // Ray, row and column axes of the engine's panels.
    const int axes[3][3] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
    const int sizes[3] = {g.nx, g.ny, g.nz};
    long crossings = 0;
    for (int panel = 0; panel < 3; ++panel) {
      s.panel = panel;
      s.prepareRayPanel();
      const int ray = axes[panel][0], row = axes[panel][1], column = axes[panel][2];
      for (int a = 0; a < sizes[row]; a += 3)
        for (int b = 1; b < sizes[column]; b += 3) {
          double start[3], end[3];
          start[row] = end[row] = g.gridCoordinate(row, a);
          start[column] = end[column] = g.gridCoordinate(column, b);
          start[ray] = g.gridCoordinate(ray, 0);
          end[ray] = g.gridCoordinate(ray, sizes[ray] - 1);
          const double direction[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
          IntersectionList list;
          s.intersectRay(start, end, list, 0);
          const std::vector<double> expected = test::crossingsOfEveryPatch(s, start, direction);
          ASSERT_EQ(list.size(), expected.size()) << name << " panel " << panel << " line " << a << "," << b;
          for (std::size_t n = 0; n < expected.size(); ++n) {
            EXPECT_NEAR(list[n].first, expected[n], 1e-11) << name << " panel " << panel << " line " << a << "," << b;
            if (n > 0) {
              EXPECT_LE(list[n - 1].first, list[n].first);
            }
          }
          crossings += static_cast<long>(expected.size());
        }
    }
    s.releaseRayPanel();
    EXPECT_GT(crossings, 1000) << name;
  }
}

}  // namespace
}  // namespace varnelo
