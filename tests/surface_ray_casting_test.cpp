#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "support/chord_volume.h"
#include "support/spheres_surface.h"
#include "surface/workers.h"

namespace varnelo {
namespace {

using test::Ball;
using test::SpheresSurface;

bool contains(const Ball& b, const double p[3]) {
  double d2 = 0;
  for (int n = 0; n < 3; ++n) d2 += (p[n] - b.centre[n]) * (p[n] - b.centre[n]);
  return d2 < b.radius * b.radius;
}

double exactChordVolume(const KorvaneShared& g, const Ball& s) { return test::chordVolume(g, s.centre, s.radius); }

struct CastRun {
  std::unique_ptr<KorvaneShared> grid;
  std::unique_ptr<SpheresSurface> surface;
};

CastRun castSpheres(const std::vector<Ball>& spheres, double scale, bool eps, bool status, bool accurate,
                bool project, int threads = 2) {
  std::vector<Atom> atoms;
  for (const Ball& s : spheres) {
    Atom a;
    for (int n = 0; n < 3; ++n) a.pos[n] = s.centre[n];
    a.radius = s.radius;
    atoms.push_back(a);
  }
  // Zero-radius dummies; one of them off-centre so that no grid point falls on a sphere.
  while (atoms.size() < 4) {
    Atom dummy = atoms[0];
    dummy.radius = 0;
    for (int n = 0; n < 3; ++n) dummy.pos[n] += spheres[0].radius + 0.37 + 0.05 * n;
    atoms.push_back(dummy);
  }
  CastRun run;
  run.grid = std::make_unique<KorvaneShared>(scale, 80, atoms, eps, status);
  run.surface = std::make_unique<SpheresSurface>(run.grid.get(), spheres);
  run.surface->accurateTriangulation = accurate;
  run.surface->projectBGP = project;
  run.surface->insideId = 5;
  threadCount() = threads;
  run.surface->computeGridMaps(false, 11.4);
  return run;
}

const Ball kOffGridSphere{{0.137, -0.211, 0.093}, 3.0, false};

TEST(RayCasting, SphereVolumeAndPanelsAgree) {
  const CastRun run = castSpheres({kOffGridSphere}, 4, true, true, false, false);
  const double chords = exactChordVolume(*run.grid, kOffGridSphere);
  EXPECT_NEAR(run.surface->getVolume(), chords, 1e-9 * chords);
  const double exact = 4.0 / 3.0 * M_PI * 27.0;
  EXPECT_NEAR(run.surface->getVolume(), exact, 0.003 * exact);
}

TEST(RayCasting, MapsMatchTheExactInsideTest) {
  const CastRun run = castSpheres({kOffGridSphere}, 2, true, true, false, false);
  const KorvaneShared& g = *run.grid;
  const Ball& s = kOffGridSphere;
  int mismatches = 0, inside = 0;
  for (int k = 0; k < g.nz; ++k)
    for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) {
        const double p[3] = {g.gridX[i], g.gridY[j], g.gridZ[k]};
        const bool in = contains(s, p);
        inside += in;
        mismatches += (g.status(i, j, k) == STATUS_INSIDE) != in;
        mismatches += (g.idebmap[g.debIndex(i, j, k)] == 0) != in;
        for (int d = 0; d < 3; ++d) {
          double q[3] = {p[0], p[1], p[2]};
          q[d] += g.halfSide;
          mismatches += (g.eps(i, j, k, d) == 5) != contains(s, q);
        }
      }
  EXPECT_GT(inside, 100);
  EXPECT_EQ(mismatches, 0);
}

TEST(RayCasting, StatusOnlyRunCastsPanelZeroAlone) {
  const CastRun run = castSpheres({kOffGridSphere}, 4, false, true, false, false);
  const double exact = 4.0 / 3.0 * M_PI * 27.0;
  EXPECT_NEAR(run.surface->getVolume(), exact, 0.005 * exact);
}

TEST(RayCasting, AccuratePassStoresCrossingsOnTheSurface) {
  const CastRun run = castSpheres({kOffGridSphere}, 2, true, true, true, false);
  const KorvaneShared& g = *run.grid;
  const SpheresSurface& s = *run.surface;
  EXPECT_GT(s.edgeIntersectionsX.size(), 0u);
  EXPECT_GT(s.edgeIntersectionsY.size(), 0u);
  EXPECT_GT(s.edgeIntersectionsZ.size(), 0u);
  int wrongVertices = 0, stored = 0, offSurface = 0;
  for (int i = 0; i < g.nx; ++i)
    for (int j = 0; j < g.ny; ++j)
      for (int k = 0; k < g.nz; ++k) {
        const double lattice[3] = {g.gridX[i] - g.halfSide, g.gridY[j] - g.halfSide, g.gridZ[k] - g.halfSide};
        wrongVertices += (s.dualVertexOutside(i, j, k) == 0) != contains(kOffGridSphere, lattice);
        for (const EdgeCrossings* c : {&s.edgeIntersectionsX, &s.edgeIntersectionsY, &s.edgeIntersectionsZ}) {
          const EdgeCrossings::Point* p = c->find(i, j, k);
          if (!p) continue;
          ++stored;
          double r2 = 0;
          for (int n = 0; n < 3; ++n) r2 += ((*p)[n] - kOffGridSphere.centre[n]) * ((*p)[n] - kOffGridSphere.centre[n]);
          offSurface += std::fabs(std::sqrt(r2) - 3.0) > 1e-9;
        }
      }
  EXPECT_EQ(wrongVertices, 0);
  EXPECT_GT(stored, 0);
  EXPECT_EQ(offSurface, 0);
}

TEST(RayCasting, NeitherMapWithAccuratePassUsesSecondPassVolume) {
  const CastRun run = castSpheres({kOffGridSphere}, 4, false, false, true, false);
  const double exact = 4.0 / 3.0 * M_PI * 27.0;
  EXPECT_NEAR(run.surface->getVolume(), exact, 0.005 * exact);
}

TEST(RayCasting, SurfaceThatIsMissedLeavesAllocationValues) {
  // A sphere placed far outside the grid: no line meets it.
  std::vector<Atom> atoms(4);
  for (int n = 0; n < 4; ++n) {
    atoms[n].pos[0] = n;
    atoms[n].radius = 1;
  }
  KorvaneShared grid(2, 80, atoms, true, true);
  SpheresSurface surface(&grid, {Ball{{100, 100, 100}, 1, false}});
  surface.projectBGP = false;
  surface.accurateTriangulation = false;
  threadCount() = 3;
  testing::internal::CaptureStdout();
  surface.computeGridMaps(false, 11.4);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Approximated 0 rays (0.00000 %)"), std::string::npos) << out;
  EXPECT_EQ(surface.getVolume(), 0.0);
  for (int v : grid.epsmap) ASSERT_EQ(v, 0);
  for (std::size_t n = 0; n < grid.status.size(); ++n) ASSERT_EQ(grid.status.data()[n], STATUS_UNCLASSIFIED);
}

TEST(RayCasting, FilledCavitiesAreInsideInTheIdebmap) {
  // A ball of radius 4 with a small void: the void is filled and must read as inside everywhere.
  KorvaneShared grid(2, 80, test::boxAtoms(-4.6, 4.7), true, true);
  SpheresSurface surface(&grid, {Ball{{0.1, 0.05, -0.1}, 4.0, false}, Ball{{0.3, 0.2, 0.1}, 1.3, true}});
  surface.projectBGP = false;
  surface.accurateTriangulation = false;
  surface.insideId = 5;
  testing::internal::CaptureStdout();
  test::castRays(surface, true, 100.0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(grid.cavityPoints.size(), 1u);
  ASSERT_TRUE(grid.cavityFilled[0]);
  for (const GridIndex& p : grid.cavityPoints[0]) {
    EXPECT_EQ(grid.idebmap[grid.debIndex(p[0], p[1], p[2])], 0);
    EXPECT_EQ(grid.status(p[0], p[1], p[2]), STATUS_FIRST_CAVITY);
  }
  EXPECT_EQ(grid.idebmap[grid.debIndex(0, 0, 0)], 1);
}

TEST(BoundaryGridPoints, ProjectedOnTheSphereWithUnitNormals) {
  const CastRun run = castSpheres({kOffGridSphere}, 4, true, true, false, true, 3);
  const KorvaneShared& g = *run.grid;
  ASSERT_GT(g.nbgp, 100);
  int previous = -1;
  for (int n = 0; n < g.nbgp; ++n) {
    const int i = g.ibgp[3 * n], j = g.ibgp[3 * n + 1], k = g.ibgp[3 * n + 2];
    ASSERT_GE(i, 1);
    ASSERT_GE(j, 1);
    ASSERT_GE(k, 1);
    const int order = (k * g.ny + j) * g.nx + i;  // i fastest, then j, then k
    ASSERT_GT(order, previous);
    previous = order;
    double r2 = 0, n2 = 0;
    for (int c = 0; c < 3; ++c) {
      r2 += std::pow(g.scspos[3 * n + c] - kOffGridSphere.centre[c], 2);
      n2 += g.scsnor[3 * n + c] * g.scsnor[3 * n + c];
    }
    ASSERT_NEAR(std::sqrt(r2), 3.0, 1e-9);
    ASSERT_NEAR(n2, 1.0, 1e-12);
  }
}

TEST(RayCasting, MapsDoNotDependOnTheThreadCount) {
  const std::vector<Ball> spheres = {kOffGridSphere, Ball{{2.5, 1.1, -0.7}, 2.0, false}};
  const CastRun one = castSpheres(spheres, 2, true, true, true, true, 1);
  for (int threads : {2, 15}) {
    const CastRun many = castSpheres(spheres, 2, true, true, true, true, threads);
    EXPECT_EQ(one.grid->epsmap, many.grid->epsmap) << threads;
    EXPECT_EQ(one.grid->idebmap, many.grid->idebmap) << threads;
    EXPECT_EQ(one.grid->ibgp, many.grid->ibgp) << threads;
    EXPECT_EQ(one.grid->scspos, many.grid->scspos) << threads;
    EXPECT_DOUBLE_EQ(one.surface->getVolume(), many.surface->getVolume()) << threads;
    EXPECT_EQ(one.surface->edgeIntersectionsX.size(), many.surface->edgeIntersectionsX.size()) << threads;
  }
}

}  // namespace
}  // namespace varnelo
