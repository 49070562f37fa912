// Patch tests, primitives and small operations of the solvent-excluded surface, on hand-made cells.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <memory>

#include "ses/connolly_surface.h"
#include "ses_fixture.h"

namespace varnelo {
namespace {

using test::atomAt;
using test::padded;

// A grid object around one atom, for surfaces filled by hand.
std::unique_ptr<KorvaneShared> smallGrid() {
  testing::internal::CaptureStdout();
  auto g = std::make_unique<KorvaneShared>(2, 80, padded({atomAt(0, 0, 0, 2)}), true, true);
  testing::internal::GetCapturedStdout();
  return g;
}

TEST(ConnollySurfaceSettings, ProbeRadiusBoundIsExclusive) {
  auto g = smallGrid();
  ConnollySurface s(g.get());
  EXPECT_DOUBLE_EQ(s.probeRadius(), 1.4);
  s.setProbeRadius(0.011);
  EXPECT_DOUBLE_EQ(s.probeRadius(), 0.011);
  testing::internal::CaptureStdout();
  s.setProbeRadius(0.01);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n <<WARNING>> Cannot set 0.01<=0.01. Setting 1.4");
  EXPECT_DOUBLE_EQ(s.probeRadius(), 1.4);
  EXPECT_FALSE(s.saveSurface("x"));
  EXPECT_FALSE(s.loadSurface("x"));
}

TEST(ConnollySurfaceSettings, CoarseGridSizes) {
  struct Case {
    int points;
    unsigned limit, size;
    int factor;
  } cases[] = {{101, 100, 35, 3}, {99, 50, 33, 3}, {49, 50, 49, 1}, {50, 50, 50, 1}, {251, 50, 37, 7}};
  for (const Case& c : cases) {
    int factor = 0;
    EXPECT_EQ(ConnollySurface::coarseGridSize(c.points, c.limit, &factor), c.size) << c.points;
    EXPECT_EQ(factor, c.factor) << c.points;
  }
}

class PatchTest : public testing::Test {
 protected:
  void SetUp() override {
    grid = smallGrid();
    surface = std::make_unique<ConnollySurface>(grid.get());
  }
  std::unique_ptr<KorvaneShared> grid;
  std::unique_ptr<ConnollySurface> surface;
};

TEST_F(PatchTest, PointCellIsCutByClippingSpheres) {
  EdgeCell torus, buried;
  torus.clipCentre[0] = 2;
  torus.clipRadius = 1;
  buried.clipCentre[0] = -2;
  buried.clipRadius = 0.5;
  PointCell point;
  point.atomId = 0;
  point.tori.push_back(&torus);
  point.buriedEdges.push_back(buried);
  const double onClipSphere[3] = {1, 0, 0};  // value exactly 0: still on the patch
  const double insideTorusClip[3] = {1.1, 0, 0};
  const double insideBuriedClip[3] = {-1.6, 0, 0};
  const double free[3] = {0, 2, 0};
  EXPECT_TRUE(surface->isInsideConnollyCell(point, onClipSphere));
  EXPECT_FALSE(surface->isInsideConnollyCell(point, insideTorusClip));
  EXPECT_FALSE(surface->isInsideConnollyCell(point, insideBuriedClip));
  EXPECT_TRUE(surface->isInsideConnollyCell(point, free));
}

TEST_F(PatchTest, ArcModesOnPlaneBoundaries) {
  // Planes x = 0 and y = 0; the point at the origin has both values exactly 0.
  const double origin[3] = {0, 0, 0};
  const double quadrant[3] = {-1, -1, 5};
  const double halfPlane[3] = {-1, 1, 5};
  EdgeCell edge(REGULAR_EDGE_CELL);
  edge.arcPlane1 = {1, 0, 0, 0};
  edge.arcPlane2 = {0, 1, 0, 0};
  edge.arcMode = true;  // both planes must hold
  EXPECT_TRUE(surface->isInsideConnollyCell(edge, origin));
  EXPECT_TRUE(surface->isInsideConnollyCell(edge, quadrant));
  EXPECT_FALSE(surface->isInsideConnollyCell(edge, halfPlane));
  edge.arcMode = false;  // either plane suffices
  EXPECT_FALSE(surface->isInsideConnollyCell(edge, origin));
  EXPECT_TRUE(surface->isInsideConnollyCell(edge, halfPlane));

  // The same through the list of arcs: a second arc accepts what the first refuses.
  edge.arcPlanes = {{1, 0, 0, 0}, {0, 1, 0, 0}, {-1, 0, 0, 0}, {0, -1, 0, 0}};
  edge.arcModes = {true, true};
  const double opposite[3] = {1, 1, 0};
  EXPECT_TRUE(surface->isInsideConnollyCell(edge, quadrant));
  EXPECT_TRUE(surface->isInsideConnollyCell(edge, opposite));
  EXPECT_FALSE(surface->isInsideConnollyCell(edge, halfPlane));
  edge.arcModes = {false, false};
  EXPECT_FALSE(surface->isInsideConnollyCell(edge, origin));
}

TEST_F(PatchTest, SpindlePartIsNotSurface) {
  EdgeCell edge(SINGULAR_EDGE_CELL);
  edge.selfIntersecting = true;
  edge.spindleHalfHeight = 0.5;
  const double nearCentre[3] = {0.3, 0, 0};
  const double away[3] = {0.6, 0, 0};
  EXPECT_FALSE(surface->isInsideConnollyCell(edge, nearCentre));
  EXPECT_TRUE(surface->isInsideConnollyCell(edge, away));
  edge.selfIntersecting = false;
  EXPECT_TRUE(surface->isInsideConnollyCell(edge, nearCentre));
}

TEST_F(PatchTest, FacetPlanes) {
  FacetCell facet(REGULAR_FACET_CELL);
  facet.planes[0] = {0, 0, 1, 0};  // base plane z = 0, inner side below
  facet.planes[1] = {1, 0, 0, -1};
  facet.planes[2] = {0, 1, 0, -1};
  facet.planes[3] = {-1, -1, 0, -1};
  const double aboveBase[3] = {0, 0, 0.5};
  const double outsideSide[3] = {2, 0, -0.5};
  EXPECT_TRUE(surface->isInsideConnollyCell(facet, aboveBase));  // a regular facet ignores its base
  EXPECT_FALSE(surface->isInsideConnollyCell(facet, outsideSide));
  facet.patchType = SINGULAR_FACET_CELL;
  EXPECT_FALSE(surface->isInsideConnollyCell(facet, aboveBase));
  facet.extraPlanes.push_back({0, 0, -1, -1});  // inner side z > -1
  const double deep[3] = {0, 0, -2};
  EXPECT_FALSE(surface->isInsideConnollyCell(facet, deep));
}

TEST_F(PatchTest, UnknownPatchTypeIsOutsideWithAnError) {
  ConnollyCell odd(9);
  const double x[3] = {0, 0, 0};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(surface->isInsideConnollyCell(odd, x));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n <<ERROR>> Cannot get an answer in feasibility test");
}

TEST(SpherePrimitive, TangentRayGivesADoubleCrossing) {
  const double s[3] = {-5, 1, 0}, d[3] = {10, 0, 0}, c[3] = {0, 0, 0};
  double t1 = 0, t2 = 0;
  ASSERT_TRUE(ConnollySurface::intersectSphere(s, d, c, 1, &t1, &t2));
  EXPECT_DOUBLE_EQ(t1, 0.5);
  EXPECT_DOUBLE_EQ(t2, 0.5);
  const double miss[3] = {-5, 1.01, 0};
  EXPECT_FALSE(ConnollySurface::intersectSphere(miss, d, c, 1, &t1, &t2));
  const double through[3] = {-5, 0, 0};
  ASSERT_TRUE(ConnollySurface::intersectSphere(through, d, c, 1, &t1, &t2));
  EXPECT_DOUBLE_EQ(t1, 0.4);
  EXPECT_DOUBLE_EQ(t2, 0.6);
}

// A torus cell around the z axis, built by hand: R = 2, probe 1, clipping sphere at the centre.
EdgeCell handTorus(double clipRadius) {
  EdgeCell e(SINGULAR_EDGE_CELL);
  e.torusRadius = 2;
  e.clipRadius = clipRadius;
  e.u[1] = 1;  // u = y, axis = z, v = u x axis = x
  e.v[0] = 1;
  const double world[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // columns v, u, axis
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) e.toWorld[r][c] = e.toLocal[r][c] = world[r][c];
  return e;
}

TEST_F(PatchTest, TorusCrossingsInsideTheClippingSphere) {
  surface->setProbeRadius(1);
  const EdgeCell full = handTorus(10);  // the whole torus lies inside this clipping sphere
  double t[4];
  int count = 0;
  // Along x through the centre: the tube is crossed at x = -3, -1, 1, 3.
  const double s[3] = {-5, 0, 0}, d[3] = {10, 0, 0};
  ASSERT_TRUE(surface->intersectPatch(s, d, full, t, &count));
  ASSERT_EQ(count, 4);
  const double expected[4] = {0.2, 0.4, 0.6, 0.8};
  for (int n = 0; n < 4; ++n) EXPECT_NEAR(t[n], expected[n], 1e-7);
  // A clipping sphere of radius 2 keeps only the inner half of the tube.
  const EdgeCell inner = handTorus(2);
  ASSERT_TRUE(surface->intersectPatch(s, d, inner, t, &count));
  ASSERT_EQ(count, 2);
  EXPECT_NEAR(t[0], 0.4, 1e-7);
  EXPECT_NEAR(t[1], 0.6, 1e-7);
  // Along the axis of a ring torus: nothing.
  const double sz[3] = {0, 0, -5}, dz[3] = {0, 0, 10};
  EXPECT_FALSE(surface->intersectPatch(sz, dz, full, t, &count));
  // Off-centre, tangent-free chord at height z = 0.5: x^2 = (2 -+ sqrt(0.75))^2.
  const double sh[3] = {-5, 0, 0.5};
  ASSERT_TRUE(surface->intersectPatch(sh, d, full, t, &count));
  ASSERT_EQ(count, 4);
  const double a = 2 + std::sqrt(0.75), b = 2 - std::sqrt(0.75);
  const double chord[4] = {-a, -b, b, a};
  for (int n = 0; n < 4; ++n) EXPECT_NEAR(-5 + 10 * t[n], chord[n], 1e-6);
}

TEST_F(PatchTest, TorusProjectionIsTheNearestTubePoint) {
  surface->setProbeRadius(1);
  const EdgeCell e = handTorus(10);
  struct Case {
    double p[3], w[3];
  } cases[] = {
      {{0.5, 0, 0}, {1, 0, 0}},        // inside the hole: the inner equator
      {{0, 4, 0}, {0, 3, 0}},          // outside: the outer equator
      {{0, 2, 3}, {0, 2, 1}},          // above the tube
      {{2.3, 0, 0.4}, {2 + 0.6, 0, 0.8}},  // from the circle centre (2, 0, 0): direction (0.3, 0.4)
  };
  for (const Case& c : cases) {
    double w[3], distance = 0;
    surface->projectOnTorus(c.p, e, w, &distance);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(w[k], c.w[k], 1e-12) << c.p[0] << " " << c.p[1] << " " << c.p[2];
    EXPECT_NEAR(distance, std::sqrt(std::pow(w[0] - c.p[0], 2) + std::pow(w[1] - c.p[1], 2) + std::pow(w[2] - c.p[2], 2)),
                1e-12);
  }
}

// One 3D auxiliary cell listing the given cells, around the origin.
void indexAll(ConnollySurface& s, const std::vector<int>& listed) {
  s.auxGrid.lattice = PatchLattice{};
  s.auxGrid.lattice.setSide(10);
  s.auxGrid.offsets = {0, listed.size()};
  s.auxGrid.entries.assign(listed.begin(), listed.end());
}

TEST_F(PatchTest, SpindleCuspIsTheNearestSaddlePointNearTheAxis) {
  surface->setProbeRadius(1);
  // A spindle torus around the z axis (R = 0.5 < 1, cusps at z = +-h, h = sqrt(0.75)) whose arcs
  // accept every point; p lies between the cusps, where the tube projection crosses the axis
  // into the spindle and is refused.
  auto edge = std::make_unique<EdgeCell>(handTorus(10));
  edge->patchType = REGULAR_EDGE_CELL;
  edge->torusRadius = 0.5;
  edge->selfIntersecting = true;
  edge->spindleHalfHeight = std::sqrt(0.75);
  edge->arcPlane1 = {0, 0, 0, -1};  // the arcs accept every point
  surface->cells.push_back(std::move(edge));
  indexAll(*surface, {0});

  const double p[3] = {0, 0.05, 0.2};
  const double h = std::sqrt(0.75);
  for (const int type : {REGULAR_EDGE_CELL, SINGULAR_EDGE_CELL}) {
    SCOPED_TRACE(type);
    surface->cells[0]->patchType = type;
    double w[3], n[3] = {9, 9, 9};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(surface->getProjection(p, w, n));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The upper cusp (p is above the centre); the probe touching it in the azimuth of p (+y) is
    // centred at g = (0, 0.5, 0), a probe radius away, and sets the normal.
    const double cusp[3] = {0, 0, h}, normal[3] = {0, 0.5, -h};
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(w[k], cusp[k], 1e-12);
      EXPECT_NEAR(n[k], normal[k], 1e-12);
    }
  }

  // Arcs that refuse everything leave no admissible point: the point itself is returned.
  surface->cells[0]->patchType = REGULAR_EDGE_CELL;
  static_cast<EdgeCell&>(*surface->cells[0]).arcPlane1 = {0, 0, 0, 1};
  static_cast<EdgeCell&>(*surface->cells[0]).arcPlane2 = {0, 0, 0, 1};
  double w[3], n[3];
  testing::internal::CaptureStderr();
  EXPECT_TRUE(surface->getProjection(p, w, n));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n <<WARNING>> Approximating bgp with grid point ");
  for (int k = 0; k < 3; ++k) EXPECT_EQ(w[k], p[k]);
}

// Two overlapping probes of radius 1 at x = -+0.6, each patch cut at the halfway plane x = 0:
// their spheres meet on the circle x = 0, y^2 + z^2 = 0.64, where the surface folds. From a
// point inside both probes whose nearest point on each sphere falls on the other's side, the
// nearest surface point is on that circle; with a side plane z <= 0.6 cutting the circle, it is
// the corner where the circle crosses the side plane. The normal is that of the probe that p
// leans into most.
TEST_F(PatchTest, OverlappingProbesFoldWhereTheirSpheresMeet) {
  surface->setProbeRadius(1);
  for (const double side : {1.0, -1.0}) {
    auto probe = std::make_unique<FacetCell>(REGULAR_FACET_CELL);
    probe->probeCentre[0] = -0.6 * side;
    for (int k = 1; k < 4; ++k) probe->planes[k] = {0, 0, 0, -1};  // accept everything
    probe->extraPlanes.push_back({side, 0, 0, 0});                  // keep the own side of x = 0
    surface->cells.push_back(std::move(probe));
  }
  indexAll(*surface, {0, 1});
  struct Case {
    double p[3], w[3], n[3];
  };
  const double y = std::sqrt(0.28);
  const Case cases[] = {
      {{0.1, 0, 0.5}, {0, 0, 0.8}, {0.6, 0, -0.8}},     // the circle's own nearest point
      {{0.1, 0.1, 0.5}, {0, y, 0.6}, {0.6, -y, -0.6}},  // the corner on the side plane
  };
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    if (c == 1)
      for (int k = 0; k < 2; ++k) static_cast<FacetCell&>(*surface->cells[k]).planes[1] = {0, 0, 1, -0.6};
    double w[3], n[3];
    testing::internal::CaptureStderr();
    EXPECT_TRUE(surface->getProjection(cases[c].p, w, n));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(w[k], cases[c].w[k], 1e-12);
      EXPECT_NEAR(n[k], cases[c].n[k], 1e-12);
    }
  }
}

TEST_F(PatchTest, NearestAdmissiblePatchWinsAndTiesKeepTheLowerIndex) {
  surface->setProbeRadius(1);
  // Two probe spheres at the same distance from p, and an atom patch that is nearer but cut away.
  auto first = std::make_unique<FacetCell>(REGULAR_FACET_CELL);
  auto second = std::make_unique<FacetCell>(REGULAR_FACET_CELL);
  first->probeCentre[0] = 3;
  second->probeCentre[0] = -3;
  auto atom = std::make_unique<PointCell>();
  atom->atomId = 0;  // the grid's atom: radius 2 at the origin
  EdgeCell cap;
  cap.clipRadius = 5;  // swallows the whole atom sphere
  atom->buriedEdges.push_back(cap);
  surface->cells.push_back(std::move(atom));
  surface->cells.push_back(std::move(first));
  surface->cells.push_back(std::move(second));
  indexAll(*surface, {0, 1, 2});
  const double p[3] = {0, 0, 0};
  double w[3], n[3];
  EXPECT_TRUE(surface->getProjection(p, w, n));
  EXPECT_NEAR(w[0], 2, 1e-12);  // on the probe of cell 1, not cell 2 and not the atom
  EXPECT_NEAR(w[1], 0, 1e-12);
}

TEST_F(PatchTest, ProjectionWithoutAuxiliaryGridReportsAnEmptyCell) {
  const double p[3] = {0, 0, 0};
  double w[3] = {7, 7, 7}, n[3];
  testing::internal::CaptureStdout();
  EXPECT_FALSE(surface->getProjection(p, w, n));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n <<WARNING>> Empty cell in getProjection!");
  EXPECT_EQ(w[0], 7);
  // An empty model cannot be indexed in 3D; without boundary points nothing is built.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(surface->prepareProjection());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n <<WARNING>> Cannot get surface with an empty SES complex!\n <<ERROR>> Cannot build 3D auxiliary grid");
  surface->projectBGP = false;
  EXPECT_TRUE(surface->prepareProjection());
  EXPECT_FALSE(surface->auxGrid.built());
}

}  // namespace
}  // namespace varnelo
