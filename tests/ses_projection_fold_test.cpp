// The fold search of the solvent-excluded surface's projection when another patch has already set
// the best distance: a crease corner nearer than that must still be found, however close p lies
// to the plane that makes the corner.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "ses/connolly_surface.h"
#include "ses_fixture.h"

namespace varnelo {
namespace {

// Two overlapping probes of radius 1 at x = -+0.6, each patch kept on its own side of x = 0 and
// below the side plane z = 0.6: their spheres meet on the circle x = 0, y^2 + z^2 = 0.64, which
// the side plane cuts at the corners (0, +-sqrt(0.28), 0.6). p lies inside the probe at +0.6,
// 0.058 from the corner and 0.04 above the side plane; both spheres' nearest points and the
// circle's are cut away, so the corner is the nearest point of the two patches. A third probe,
// whose whole sphere is its patch, offers a point just farther or just nearer than the corner,
// and it is tried first (the folds wait for every patch's own nearest point).
TEST(SesProjectionFold, CornerNearerThanTheBestSoFarIsFound) {
  testing::internal::CaptureStdout();
  KorvaneShared grid(2, 80, test::padded({test::atomAt(0, 0, 0, 2)}), true, true);
  testing::internal::GetCapturedStdout();
  ConnollySurface surface(&grid);
  surface.setProbeRadius(1);
  const double y = std::sqrt(0.28);
  const double p[3] = {0.03, y - 0.03, 0.64};
  const double corner[3] = {0, y, 0.6};
  const double toCorner = std::sqrt(0.03 * 0.03 + 0.03 * 0.03 + 0.04 * 0.04);
  for (const double side : {1.0, -1.0}) {
    auto probe = std::make_unique<FacetCell>(REGULAR_FACET_CELL);
    probe->probeCentre[0] = -0.6 * side;
    probe->planes[1] = {0, 0, 1, -0.6};
    for (int k = 2; k < 4; ++k) probe->planes[k] = {0, 0, 0, -1};  // accept everything
    probe->extraPlanes.push_back({side, 0, 0, 0});
    surface.cells.push_back(std::move(probe));
  }
  auto other = std::make_unique<FacetCell>(REGULAR_FACET_CELL);
  for (int k = 1; k < 4; ++k) other->planes[k] = {0, 0, 0, -1};
  FacetCell& third = *other;
  surface.cells.push_back(std::move(other));
  surface.auxGrid.lattice = PatchLattice{};
  surface.auxGrid.lattice.setSide(10);
  surface.auxGrid.offsets = {0, 3};
  surface.auxGrid.entries = {0, 1, 2};

  struct Case {
    double gap;  // the third probe's distance from p less the corner's
    bool corner;
  };
  for (const Case c : {Case{0.005, true}, Case{-0.005, false}}) {
    SCOPED_TRACE(c.gap);
    // Straight below p, so that its nearest point is p - (toCorner + gap) z.
    const double reach = toCorner + c.gap;
    third.probeCentre[0] = p[0];
    third.probeCentre[1] = p[1];
    third.probeCentre[2] = p[2] - 1 - reach;
    double w[3], n[3];
    ASSERT_TRUE(surface.getProjection(p, w, n));
    if (c.corner) {
      const double normal[3] = {0.6, -y, -0.6};  // of the probe p is in
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(w[k], corner[k], 1e-12);
        EXPECT_NEAR(n[k], normal[k], 1e-12);
      }
    } else {
      const double nearer[3] = {p[0], p[1], p[2] - reach};
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(w[k], nearer[k], 1e-12);
    }
  }
}

}  // namespace
}  // namespace varnelo
