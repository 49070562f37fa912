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
  const long crossings = test::expectPanelLinesCrossEveryPatch(s, g, 1, 4, "1ajj", [&](int panel) {
    EXPECT_GT(s.panelGrid.largestBucket(), 600u) << "panel " << panel;
  });
  EXPECT_GT(crossings, 500);
}

}  // namespace
}  // namespace varnelo
