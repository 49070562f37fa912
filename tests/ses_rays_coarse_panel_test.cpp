#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ses/connolly_surface.h"
#include "ses_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

// A panel grid of a few cells lists hundreds of patches per cell, so the lines screen their
// cell's entries over several chunks: the crossings must still be those of every patch, in order.
TEST(SesRays, CoarsePanelCellsOfManyPatchesGiveEveryCrossing) {
  test::SesOptions o;
  o.scale = 2;
  o.cast = false;
  auto run = test::runSesFile(test::dataFile("1ajj.xyzr"), o);
  ConnollySurface& s = *run.surface;
  const KorvaneShared& g = *run.grid;
  s.sizeAuxGrid2DFromInput = false;
  s.maxAuxGrid2DSize = 3;
  s.maxPatchesPerAux2DCell = 1 << 20;
  const int axes[3][3] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};  // ray, row, column of each panel
  const int sizes[3] = {g.nx, g.ny, g.nz};
  long crossings = 0;
  for (int panel = 0; panel < 3; ++panel) {
    s.panel = panel;
    s.prepareRayPanel();
    const std::size_t largest = s.panelGrid.largestBucket();
    EXPECT_GT(largest, 600u) << "panel " << panel;
    const int ray = axes[panel][0], row = axes[panel][1], column = axes[panel][2];
    for (int a = 1; a < sizes[row]; a += 4)
      for (int b = 2; b < sizes[column]; b += 4) {
        double start[3], end[3];
        start[row] = end[row] = g.gridCoordinate(row, a);
        start[column] = end[column] = g.gridCoordinate(column, b);
        start[ray] = g.gridCoordinate(ray, 0);
        end[ray] = g.gridCoordinate(ray, sizes[ray] - 1);
        const double direction[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
        IntersectionList list;
        s.intersectRay(start, end, list, 0);
        const std::vector<double> expected = test::crossingsOfEveryPatch(s, start, direction);
        ASSERT_EQ(list.size(), expected.size()) << "panel " << panel << " line " << a << "," << b;
        for (std::size_t n = 0; n < expected.size(); ++n)
          EXPECT_NEAR(list[n].first, expected[n], 1e-11) << "panel " << panel << " line " << a << "," << b;
        crossings += static_cast<long>(expected.size());
      }
  }
  s.releaseRayPanel();
  EXPECT_GT(crossings, 500);
}

}  // namespace
}  // namespace varnelo
