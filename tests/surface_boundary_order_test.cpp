// The projection driver hands the boundary points to its workers grouped by cubes of the grid;
// whatever the order of the list (the detected one runs in increasing k, a list set by hand need
// not), every point is projected once, to what the surface gives for it on its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/spheres_surface.h"
#include "support/test_support.h"
#include "surface/engine.h"

namespace varnelo {
namespace {

TEST(BoundaryPointOrder, EveryPointIsProjectedOnceForAnyListOrder) {
  testing::internal::CaptureStdout();
  KorvaneShared grid(4, 80, test::boxAtoms(-3.0, 3.3), true, true);
  testing::internal::GetCapturedStdout();
  ASSERT_GE(grid.nx, 3 * 8);  // several cubes of 8 points per side
  test::SpheresSurface surface(&grid, {test::Ball{{0.11, -0.07, 0.05}, 3.0, false}});
  // Points over many cubes of the grid in every direction, in increasing k, then reversed.
  std::vector<int> sorted;
  for (int k = 1; k < grid.nz - 1; k += 2)
    for (int j = 2; j < grid.ny - 1; j += 3)
      for (int i = 1; i < grid.nx - 1; i += 2) sorted.insert(sorted.end(), {i, j, k});
  std::vector<int> reversed;
  for (std::size_t n = sorted.size() / 3; n-- > 0;)
    reversed.insert(reversed.end(), sorted.begin() + 3 * n, sorted.begin() + 3 * n + 3);
  ASSERT_GT(sorted.size(), 3000u);
  for (const std::vector<int>* list : {&sorted, &reversed})
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(threads);
      grid.ibgp.assign(list->begin(), list->end());
      grid.nbgp = static_cast<int>(list->size() / 3);
      grid.scspos.assign(list->size(), -7.0);
      grid.scsnor.assign(list->size(), -7.0);
      test::quiet([&] { EXPECT_GE(projectBoundaryPoints(surface, grid, threads), 0); });
      int wrong = 0;
      for (int n = 0; n < grid.nbgp; ++n) {
        const double point[3] = {grid.gridX[grid.ibgp[3 * n]], grid.gridY[grid.ibgp[3 * n + 1]],
                                 grid.gridZ[grid.ibgp[3 * n + 2]]};
        double w[3], normal[3];
        surface.getProjection(point, w, normal);
        for (int d = 0; d < 3; ++d) wrong += w[d] != grid.scspos[3 * n + d] || normal[d] != grid.scsnor[3 * n + d];
      }
      EXPECT_EQ(wrong, 0);
    }
}

}  // namespace
}  // namespace varnelo
