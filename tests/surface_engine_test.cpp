// The engine's free functions called directly, on a surface that is only read: the same maps as
// the Surface operations that forward to them, for any thread count.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "grid/error.h"
#include "support/spheres_surface.h"
#include "support/test_support.h"
#include "surface/engine.h"

namespace varnelo {
namespace {

using test::Ball;
using test::SpheresSurface;

constexpr double kPi = 3.14159265358979323846;

using test::quiet;

// A ball of radius 3 off the grid lines, on a grid with epsilon and status maps.
struct Ball3 {
  Ball3() : grid(4, 80, test::boxAtoms(-3.0, 3.3), true, true), surface(&grid, {Ball{{0.11, -0.07, 0.05}, 3.0, false}}) {
    surface.insideId = 5;
  }
  KorvaneShared grid;
  SpheresSurface surface;
};

CastOptions options(int threads) {
  CastOptions o;
  o.threads = threads;
  o.insideId = 5;
  return o;
}

bool sameLattice(const Array3D<std::uint8_t>& a, const Array3D<std::uint8_t>& b) {
  return a.nx() == b.nx() && a.ny() == b.ny() && a.nz() == b.nz() &&
         std::equal(a.data(), a.data() + a.size(), b.data());
}

// Casting through the free function gives, bit for bit, what computeGridMaps stores, with one
// or three workers; the boundary points found and projected by the free functions agree too and
// lie on the sphere.
TEST(Engine, FreeFunctionsMatchTheForwarderForAnyThreadCount) {
  Ball3 reference;
  reference.surface.projectBGP = true;
  quiet([&] { ASSERT_TRUE(reference.surface.computeGridMaps(false, 0, 2)); });
  const double exact = 4.0 / 3.0 * kPi * 27;
  ASSERT_NEAR(reference.surface.getVolume(), exact, 0.01 * exact);
  ASSERT_GT(reference.grid.nbgp, 0);

  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    Ball3 run;
    const Surface& readOnly = run.surface;
    std::vector<int> panels;
    CastOptions o = options(threads);
    o.beforePanel = [&](int panel) { panels.push_back(panel); };
    CastResult result;
    quiet([&] { result = castRays(readOnly, run.grid, o); });
    EXPECT_EQ(panels, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(result.volume, reference.surface.getVolume());
    EXPECT_TRUE(run.grid.epsmap == reference.grid.epsmap);
    EXPECT_TRUE(std::equal(run.grid.status.data(), run.grid.status.data() + run.grid.status.size(),
                           reference.grid.status.data()));
    EXPECT_TRUE(sameLattice(result.dualVertexOutside, reference.surface.dualVertexOutside));
    EXPECT_EQ(result.crossingsX.size(), reference.surface.edgeIntersectionsX.size());
    EXPECT_EQ(result.crossingsY.size(), reference.surface.edgeIntersectionsY.size());
    EXPECT_EQ(result.crossingsZ.size(), reference.surface.edgeIntersectionsZ.size());
    EXPECT_GT(result.castLines, 0);

    quiet([&] {
      writeIdebmap(run.grid, threads);
      detectBoundaryPoints(run.grid, threads);
      EXPECT_GE(projectBoundaryPoints(readOnly, run.grid, threads), 0);
    });
    EXPECT_TRUE(run.grid.idebmap == reference.grid.idebmap);
    EXPECT_EQ(run.grid.ibgp, reference.grid.ibgp);
    EXPECT_EQ(run.grid.scspos, reference.grid.scspos);
    EXPECT_EQ(run.grid.scsnor, reference.grid.scsnor);
    for (int n = 0; n < run.grid.nbgp; n += 17) {
      const double* p = &run.grid.scspos[3 * n];
      EXPECT_NEAR(std::hypot(p[0] - 0.11, p[1] + 0.07, p[2] - 0.05), 3.0, 1e-9);
    }
  }
}

// An inside id beyond the epsilon maps' byte is refused before any line is cast.
TEST(Engine, InsideIdOutsideTheByteThrowsBeforeCasting) {
  for (const int id : {0, 256}) {
    Ball3 run;
    CastOptions o = options(2);
    o.insideId = id;
    bool cast = false;
    o.beforePanel = [&](int) { cast = true; };
    EXPECT_THROW(castRays(run.surface, run.grid, o), Error) << id;
    EXPECT_FALSE(cast);
    for (int value : run.grid.epsmap) ASSERT_EQ(value, 0);
  }
}

// Filling a cavity marks the inside of exactly the triangulation source it is given: the
// scalar field's corners rise to 1e100 and a lattice map not named is left alone.
TEST(Engine, CavityFillMarksOnlyTheGivenCornerSource) {
  KorvaneShared grid(2, 80, test::boxAtoms(-4.0, 4.3), true, true);
  const Ball hollow{{0.21, -0.13, 0.07}, 1.6, true};
  SpheresSurface surface(&grid, {Ball{{0, 0, 0}, 4.0, false}, hollow});
  CastResult result;
  quiet([&] { result = castRays(surface, grid, options(2)); });
  ASSERT_EQ(detectCavities(grid, 2), 1);
  ASSERT_FALSE(grid.cavityPoints[0].empty());

  Array3D<double> field;
  field.allocate(grid.nx, grid.ny, grid.nz, 0.0);
  const Array3D<std::uint8_t> latticeBefore = [&] {
    Array3D<std::uint8_t> copy;
    copy.allocate(grid.nx, grid.ny, grid.nz, 0);
    std::copy(result.dualVertexOutside.data(), result.dualVertexOutside.data() + copy.size(), copy.data());
    return copy;
  }();
  CavityFill fill;
  fill.insideId = 7;
  fill.scalarField = &field;
  quiet([&] { fillCavitiesByVolume(grid, 1e9, fill); });
  ASSERT_EQ(grid.cavityFilled, std::vector<bool>{true});
  for (const GridIndex& p : grid.cavityPoints[0]) {
    for (int d = 0; d < 3; ++d) ASSERT_EQ(grid.eps(p[0], p[1], p[2], d), 7);
    for (int corner = 0; corner < 8; ++corner)
      ASSERT_EQ(field(p[0] + (corner & 1), p[1] + (corner >> 1 & 1), p[2] + (corner >> 2)), 1e100);
  }
  EXPECT_TRUE(sameLattice(result.dualVertexOutside, latticeBefore));
}

// Whole-map readers skip the rows of the epsilon maps left unmarked: every row holding an inside
// entry in any of the three maps must be marked, after the casting and after a cavity fill, and
// the rows far from the body must stay unmarked for the skip to be worth anything.
TEST(Engine, EveryEpsilonRowWithAnInsideEntryIsMarked) {
  KorvaneShared grid(2, 50, test::boxAtoms(-4.0, 4.3), true, true);
  SpheresSurface surface(&grid, {Ball{{0, 0, 0}, 4.0, false}, Ball{{0.21, -0.13, 0.07}, 1.6, true}});
  const auto unmarkedInside = [&grid] {
    int wrong = 0, unmarked = 0;
    for (int k = 0; k < grid.nz; ++k)
      for (int j = 0; j < grid.ny; ++j) {
        bool inside = false;
        for (int d = 0; d < 3; ++d)
          for (int i = 0; i < grid.nx; ++i) inside = inside || grid.eps(i, j, k, d) != EPS_OUTSIDE;
        wrong += inside && !grid.epsRows.marked(j, k);
        unmarked += !grid.epsRows.marked(j, k);
      }
    EXPECT_GT(unmarked, grid.ny * grid.nz / 4);
    return wrong;
  };
  quiet([&] { castRays(surface, grid, options(3)); });
  EXPECT_EQ(unmarkedInside(), 0);
  ASSERT_EQ(detectCavities(grid, 2), 1);
  CavityFill fill;
  fill.insideId = 7;
  quiet([&] { fillCavitiesByVolume(grid, 1e9, fill); });
  ASSERT_EQ(grid.cavityFilled, std::vector<bool>{true});
  EXPECT_EQ(unmarkedInside(), 0);
}

// A second triangulation replaces the mesh of the first instead of adding to it.
TEST(Engine, TriangulatingTwiceGivesTheSameMesh) {
  test::ScratchDirectory scratch;
  Ball3 run;
  run.surface.projectBGP = false;
  quiet([&] { run.surface.computeGridMaps(false, 0, 2); });
  quiet([&] { run.surface.triangulate(0.0, "first.off"); });
  const auto vertices = run.surface.vertices;
  const auto triangles = run.surface.triangles;
  const double area = run.surface.surfaceArea;
  ASSERT_FALSE(triangles.empty());
  quiet([&] { run.surface.triangulate(0.0, "second.off"); });
  EXPECT_EQ(run.surface.vertices, vertices);
  EXPECT_EQ(run.surface.triangles, triangles);
  EXPECT_EQ(run.surface.surfaceArea, area);
  EXPECT_NEAR(area, 4 * kPi * 9, 0.03 * 4 * kPi * 9);
}

// The regular octahedron on the unit sphere: each vertex's four neighbours average to the
// centre, so smoothing halves every vertex and quarters the area 4 sqrt(3).
TEST(Engine, SmoothingHalvesTheUnitOctahedron) {
  std::vector<std::array<double, 3>> vertices = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  const std::vector<std::array<int, 3>> triangles = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                                                     {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
  const auto before = vertices;
  const double area = laplacianSmooth(vertices, triangles);
  EXPECT_NEAR(area, std::sqrt(3.0), 1e-12);
  for (std::size_t v = 0; v < vertices.size(); ++v)
    for (int d = 0; d < 3; ++d) EXPECT_DOUBLE_EQ(vertices[v][d], before[v][d] / 2);
}

}  // namespace
}  // namespace varnelo
