// The cells the ray index and the projection leave out because their patch misses them: the
// bound of |q| must hold at every point of the cell, and it must take out a good share of them.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "skin_support.h"

namespace varnelo {
namespace {

using test::dataFile;
using test::makeSkin;
using test::readAtoms;

TEST(SkinRaysGap, TheBoundHoldsAtRandomPointsOfEveryCellAndPrunesMany) {
  const test::SkinRun run = makeSkin(readAtoms(dataFile("1ajj.xyzr")), 2, false);
  ASSERT_TRUE(run.built);
  const SkinSurface& skin = *run.skin;
  std::mt19937 generator(12);
  std::exponential_distribution<double> weight(1.0);
  int withGap[4] = {0, 0, 0, 0}, total[4] = {0, 0, 0, 0};
  for (const auto& cell : skin.cells()) {
    if (cell->quadric.size() != QUADRIC_SIZE) continue;
    const double* q = cell->quadric.data();
    SkinSurface::HyperboloidFrame frame{{0, 0, 0}, 0, 0, 0, false};
    if (cell->patchType == SKIN_EDGE_CELL || cell->patchType == SKIN_FACET_CELL) frame = SkinSurface::hyperboloidFrame(q);
    const double gap = SkinSurface::cellQuadricGap(*cell, q, frame);
    ++total[cell->patchType];
    if (gap <= 0) continue;
    ++withGap[cell->patchType];
    ASSERT_FALSE(cell->corners.empty());
    // The corners themselves, then random convex combinations (uniform on the simplex of
    // weights), which fill the hull; all on one side of the patch, |q| >= gap.
    int side = 0;
    for (int sample = 0; sample < 40 + static_cast<int>(cell->corners.size()); ++sample) {
      double p[3] = {0, 0, 0};
      if (sample < static_cast<int>(cell->corners.size())) {
        for (int d = 0; d < 3; ++d) p[d] = cell->corners[sample][d];
      } else {
        double sum = 0;
        for (const double* c : cell->corners) {
          const double w = weight(generator);
          sum += w;
          for (int d = 0; d < 3; ++d) p[d] += w * c[d];
        }
        for (double& v : p) v /= sum;
      }
      const double value = skinQuadricValue(q, p);
      ASSERT_GE(std::fabs(value), gap) << "type " << cell->patchType;
      const int sign = value > 0 ? 1 : -1;
      if (side == 0) side = sign;
      ASSERT_EQ(sign, side);
    }
  }
  std::cout << "\ncells with a gap: edges " << withGap[SKIN_EDGE_CELL] << "/" << total[SKIN_EDGE_CELL] << ", facets "
            << withGap[SKIN_FACET_CELL] << "/" << total[SKIN_FACET_CELL] << ", tetrahedra "
            << withGap[SKIN_TETRAHEDRON_CELL] << "/" << total[SKIN_TETRAHEDRON_CELL] << "\n";
  EXPECT_EQ(withGap[SKIN_VERTEX_CELL], 0);  // no corners: nothing is claimed
  EXPECT_GT(withGap[SKIN_EDGE_CELL] + withGap[SKIN_FACET_CELL] + withGap[SKIN_TETRAHEDRON_CELL],
            (total[SKIN_EDGE_CELL] + total[SKIN_FACET_CELL] + total[SKIN_TETRAHEDRON_CELL]) / 5);
}

// A sphere cell whose corners all lie inside the ball has a gap; one corner outside, none.
TEST(SkinRaysGap, ATetrahedronInsideItsBallHasAGapAndOnePokingOutHasNone) {
  // The cell's views point at local arrays, as the model's would at its flat ones.
  double quadric[QUADRIC_SIZE] = {};
  const double centre[3] = {0, 0, 0};
  sphereQuadric(centre, 4.0, quadric);  // radius 2
  double vertices[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-0.5, -0.5, -0.5}};
  const std::uint32_t cornerIndex[4] = {0, 1, 2, 3};
  Del3Cell cell;
  cell.quadric.values = quadric;
  cell.corners = SkinCorners{&vertices[0][0], cornerIndex, 4};
  const SkinSurface::HyperboloidFrame none{{0, 0, 0}, 0, 0, 0, false};
  // The nearest corner to the sphere has q = 1 - 4 = -3.
  EXPECT_NEAR(SkinSurface::cellQuadricGap(cell, cell.quadric.data(), none), 3, 1e-4);
  vertices[0][0] = 2.5;
  EXPECT_EQ(SkinSurface::cellQuadricGap(cell, cell.quadric.data(), none), 0);
}

}  // namespace
}  // namespace varnelo
