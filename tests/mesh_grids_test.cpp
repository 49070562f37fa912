// Mesh auxiliary grids, ray/triangle crossings, projection on the mesh, and the mesh surface
// driven through the ray-casting engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <unistd.h>

#include "grid/console.h"
#include "grid/error.h"
#include "mesh/mesh_surface.h"
#include "surface/auxiliary_grid_size.h"
#include "mesh_fixture.h"
#include "support/test_support.h"
#include "surface/workers.h"

namespace varnelo {
namespace {

using test::errorOf;

using test::TriMesh;

const std::array<double, 3> kCentre = {0.3, -1.2, 2.1};
constexpr double kRadius = 5;

TEST(MeshAuxGridSize, FollowsTheOddMultiplierRule) {
  struct Case {
    int points;
    unsigned maxCells;
    int cells, multiplier;
  };
  const Case cases[] = {{65, 100, 65, 1},  {201, 100, 67, 3}, {205, 100, 69, 3}, {100, 100, 100, 1},
                        {101, 100, 35, 3}, {301, 100, 61, 5}, {301, 101, 101, 3}, {27, 5, 5, 7},
                        {27, 0, 1, 27}};
  for (const Case& c : cases) {
    const AuxGridSize size = MeshSurface::auxGridSize(c.points, c.maxCells);
    EXPECT_EQ(size.cells, c.cells) << c.points << " " << c.maxCells;
    EXPECT_EQ(size.multiplier, c.multiplier) << c.points << " " << c.maxCells;
  }
}

// The icosphere loaded on a grid at scale 2, shared by the geometric tests.
class IcosphereMesh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = new test::ScratchDirectory;
    mesh = new TriMesh(test::icosphere(kRadius, kCentre, 5));
    test::writeFile("sphere.off", test::offText(*mesh));
    testing::internal::CaptureStdout();
    grid = test::gridAround(kCentre, kRadius + 0.5, 2).release();
    surface = new MeshSurface(grid);
    const bool loaded = surface->loadSurface("sphere.off");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded);
  }
  static void TearDownTestSuite() {
    delete surface;
    delete grid;
    delete mesh;
    delete scratch;
  }

  static test::ScratchDirectory* scratch;
  static TriMesh* mesh;
  static KorvaneShared* grid;
  static MeshSurface* surface;
};
test::ScratchDirectory* IcosphereMesh::scratch = nullptr;
TriMesh* IcosphereMesh::mesh = nullptr;
KorvaneShared* IcosphereMesh::grid = nullptr;
MeshSurface* IcosphereMesh::surface = nullptr;

double norm(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

TEST_F(IcosphereMesh, GridLinesCrossTheSphereTwiceOnTheMesh) {
  const KorvaneShared& g = *grid;
  // Panel p casts along axis kRay[p].
  const int kRay[3] = {0, 2, 1};
  int crossedLines = 0;
  for (int p = 0; p < 3; ++p) {
    surface->panel = p;
    surface->prepareRayPanel();
    EXPECT_EQ(surface->panelGridRows, g.nx);
    EXPECT_EQ(surface->panelGridColumns, g.nx);
    const int axis = kRay[p];
    const int u = axis == 0 ? 1 : 0;
    const int w = axis == 2 ? 1 : 2;
    IntersectionList list;
    list.reserve(2000);
    for (int i = 0; i < g.nx; ++i) {
      for (int j = 0; j < g.nx; ++j) {
        double start[3], end[3];
        start[u] = end[u] = g.gridCoordinate(u, i);
        start[w] = end[w] = g.gridCoordinate(w, j);
        start[axis] = g.gridCoordinate(axis, 0);
        end[axis] = g.gridCoordinate(axis, g.nx - 1);
        list.clear();
        surface->intersectRay(start, end, list, 0);
        const double du = start[u] - kCentre[u], dw = start[w] - kCentre[w];
        const double off = std::sqrt(du * du + dw * dw);
        if (off > kRadius + 0.01) {
          ASSERT_TRUE(list.empty());
          continue;
        }
        if (off > kRadius - 0.05) continue;  // grazing lines may miss the chords
        ++crossedLines;
        ASSERT_GE(list.size(), 2u);
        ASSERT_EQ(list.size() % 2, 0u) << "lines through shared edges report each triangle";
        for (std::size_t k = 1; k < list.size(); ++k) ASSERT_LE(list[k - 1].first, list[k].first);
        // The chord of the sphere, within the faceting error.
        const double half = std::sqrt(kRadius * kRadius - off * off);
        const double length = end[axis] - start[axis];
        const double tIn = (kCentre[axis] - half - start[axis]) / length;
        const double tOut = (kCentre[axis] + half - start[axis]) / length;
        EXPECT_NEAR(list.front().first * length, tIn * length, 0.02);
        EXPECT_NEAR(list.back().first * length, tOut * length, 0.02);
        // The normals are the unit outward triangle normals: against the ray in, along it out.
        EXPECT_NEAR(norm(list.front().second), 1, 1e-12);
        EXPECT_LT(list.front().second[axis], 0);
        EXPECT_GT(list.back().second[axis], 0);
        // Each crossing lies on the mesh.
        for (const auto& hit : list) {
          std::array<double, 3> point;
          for (int c = 0; c < 3; ++c) point[c] = start[c] + hit.first * (end[c] - start[c]);
          const double* n = hit.second;
          const double* plane = n;  // the normal is the plane's first three entries
          ASSERT_NEAR(plane[0] * point[0] + plane[1] * point[1] + plane[2] * point[2] + plane[3], 0, 1e-9);
        }
      }
    }
  }
  surface->releaseRayPanel();
  EXPECT_GT(crossedLines, 3 * 250);
}

TEST_F(IcosphereMesh, EntriesBeyondTheSegmentEndsAreReturned) {
  surface->panel = 0;
  surface->prepareRayPanel();
  // A short segment inside the sphere along x: both crossings lie outside [0, 1].
  const double start[3] = {kCentre[0] - 0.5, kCentre[1] + 0.1, kCentre[2] + 0.2};
  const double end[3] = {kCentre[0] + 0.5, kCentre[1] + 0.1, kCentre[2] + 0.2};
  IntersectionList list;
  surface->intersectRay(start, end, list, 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_LT(list[0].first, 0);
  EXPECT_GT(list[1].first, 1);
  surface->releaseRayPanel();
  list.clear();
  surface->intersectRay(start, end, list, 0);
  EXPECT_TRUE(list.empty()) << "no grid after release";
}

TEST_F(IcosphereMesh, ProjectionsLieOnTheMeshWithUnitNormals) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(surface->prepareProjection());
  const std::string out = testing::internal::GetCapturedStdout();
  const int n = grid->nx;
  EXPECT_NE(out.find(" <<INFO>> Auxiliary grid is " + std::to_string(n) + " auxiliary scale is 2 grid mul 1"),
            std::string::npos)
      << out;
  std::ostringstream mb;
  mb << " <<INFO>> Allocating " << static_cast<double>(n) * n * n * 250 * 4 / 1024 / 1024
     << " MB for the auxiliary grid...";
  EXPECT_NE(out.find(mb.str()), std::string::npos) << out;
  EXPECT_NE(out.find(" <<INFO>> Max triangles per cell -> "), std::string::npos);

  // Points close to the sphere, like boundary grid points. One whose 3D cell lists no triangle
  // stays where it is (checked below); every other lands on the mesh.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(-1, 1), shell(-0.1, 0.1);
  int kept = 0;
  for (int sample = 0; sample < 300; ++sample) {
    double dir[3] = {unit(random), unit(random), unit(random)};
    const double l = norm(dir);
    const double r = kRadius + shell(random);
    const double point[3] = {kCentre[0] + r * dir[0] / l, kCentre[1] + r * dir[1] / l, kCentre[2] + r * dir[2] / l};
    double projected[3], normal[3] = {0, 0, 0};
    testing::internal::CaptureStderr();
    surface->getProjection(point, projected, normal);
    const bool approximated = !testing::internal::GetCapturedStderr().empty();
    if (approximated) {
      ++kept;
      continue;
    }
    const std::array<double, 3> p = {projected[0], projected[1], projected[2]};
    ASSERT_LT(test::distanceToMesh(*mesh, p), 1e-6);
    ASSERT_NEAR(norm(normal), 1, 1e-9);
    // Never closer than the surface really is, and near the radial foot; the normal points out.
    double d[3];
    for (int c = 0; c < 3; ++c) d[c] = point[c] - projected[c];
    EXPECT_GE(norm(d), test::distanceToMesh(*mesh, {point[0], point[1], point[2]}) - 1e-9);
    EXPECT_LT(norm(d), std::fabs(r - kRadius) + 0.05);
    double radial = 0;
    for (int c = 0; c < 3; ++c) radial += normal[c] * (projected[c] - kCentre[c]) / kRadius;
    EXPECT_GT(radial, 0.98);
  }
  EXPECT_LT(kept, 5);
}

TEST_F(IcosphereMesh, ProjectionNearAVertexUsesItsVertexNormal) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(surface->prepareProjection());
  testing::internal::GetCapturedStdout();
  for (int v : {0, 5, 777, 10000}) {
    const double* p = surface->vertex(v);
    // Moved out along the averaged normal, which lies in the vertex's normal cone on a convex
    // mesh: the nearest mesh point is the vertex itself.
    double point[3];
    for (int c = 0; c < 3; ++c) point[c] = p[c] + 0.05 * surface->vertexNormals[3 * v + c];
    double projected[3], normal[3];
    EXPECT_FALSE(surface->getProjection(point, projected, normal));
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(projected[c], p[c], 1e-9);
      EXPECT_NEAR(normal[c], surface->vertexNormals[3 * v + c], 1e-9);
    }
  }
  // A point off a face interior projects onto the face with the face normal. (Kept within the
  // triangle's cells: the 3D cell of a point further out may not list the triangle.)
  const int t = 1234;
  const int* f = surface->triangle(t);
  double centroid[3] = {0, 0, 0};
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) centroid[c] += surface->vertex(f[k])[c] / 3;
  const double* plane = surface->trianglePlane(t);
  const double point[3] = {centroid[0] + 1e-3 * plane[0], centroid[1] + 1e-3 * plane[1], centroid[2] + 1e-3 * plane[2]};
  double projected[3], normal[3];
  EXPECT_TRUE(surface->getProjection(point, projected, normal));
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(projected[c], centroid[c], 1e-9);
    EXPECT_EQ(normal[c], plane[c]);
  }
}

TEST_F(IcosphereMesh, PointInAnEmptyCellStaysPutWithAWarning) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(surface->prepareProjection());
  testing::internal::GetCapturedStdout();
  // The centre of the sphere is far from every triangle; far away outside queries are clamped.
  for (const std::array<double, 3>& q : {kCentre, std::array<double, 3>{1e6, -1e6, 1e6}}) {
    double projected[3] = {9, 9, 9}, normal[3] = {7, 7, 7};
    testing::internal::CaptureStderr();
    const bool result = surface->getProjection(q.data(), projected, normal);
    const std::string log = testing::internal::GetCapturedStderr();
    if (q[0] == kCentre[0]) {
      EXPECT_TRUE(result);
      EXPECT_NE(log.find(" <<WARNING>> Approximating bgp with grid point"), std::string::npos);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(projected[c], q[c]);
        EXPECT_EQ(normal[c], 7);
      }
    } else {
      // A corner cell of the grid, outside the sphere's cells too.
      EXPECT_TRUE(result);
      EXPECT_EQ(projected[0], q[0]);
    }
  }
}

TEST(MeshProjectionSetup, RefusedWithoutMeshOrWhenNotAsked) {
  test::ScratchDirectory scratch;
  testing::internal::CaptureStdout();
  auto grid = test::gridAround(kCentre, kRadius, 2);
  MeshSurface surface(grid.get());
  surface.projectBGP = false;
  EXPECT_FALSE(surface.prepareProjection());
  surface.projectBGP = true;
  EXPECT_FALSE(surface.prepareProjection());
  surface.panel = 1;
  surface.prepareRayPanel();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" <<WARNING>> Cannot get surface without a loaded mesh!"), std::string::npos);
  EXPECT_NE(out.find(" <<WARNING>> Cannot get surface without a mesh!"), std::string::npos);
  const double s[3] = {0, 0, -10}, e[3] = {0, 0, 10};
  IntersectionList list;
  surface.intersectRay(s, e, list, 0);
  EXPECT_TRUE(list.empty());
}

// A ray through the shared edge of two triangles reports both; one parallel to a plane none.
TEST(MeshRayTriangle, SharedEdgeAndParallelCases) {
  test::ScratchDirectory scratch;
  test::writeFile("square.off", "OFF\n4 2 0\n-1 -1 0\n1 -1 0\n1 1 0\n-1 1 0\n3 0 1 2\n3 0 2 3\n");
  testing::internal::CaptureStdout();
  auto grid = test::gridAround({0, 0, 0}, 2, 2);
  MeshSurface surface(grid.get());
  // Loaded without loadSurface: the grids compute the missing planes themselves.
  ASSERT_TRUE(surface.loadOFF("square.off"));
  EXPECT_TRUE(surface.trianglePlanes.empty());
  surface.panel = 1;  // rays along z
  surface.prepareRayPanel();
  testing::internal::GetCapturedStdout();
  IntersectionList list;
  const double s[3] = {0.25, 0.25, -1}, e[3] = {0.25, 0.25, 1};  // on the diagonal edge 0-2
  surface.intersectRay(s, e, list, 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_DOUBLE_EQ(list[0].first, 0.5);
  EXPECT_DOUBLE_EQ(list[1].first, 0.5);
  EXPECT_EQ(list[0].second, surface.trianglePlane(0)) << "equal t keeps triangle order";
  EXPECT_EQ(list[1].second, surface.trianglePlane(1));
  list.clear();
  const double s2[3] = {0.5, -0.25, -1}, e2[3] = {0.5, -0.25, 1};
  surface.intersectRay(s2, e2, list, 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].second, surface.trianglePlane(0));
  // Rays along x lie in the square's plane: det is 0, no entry.
  surface.panel = 0;
  surface.prepareRayPanel();
  list.clear();
  const double s3[3] = {-2, 0.1, 0}, e3[3] = {2, 0.1, 0};
  surface.intersectRay(s3, e3, list, 0);
  EXPECT_TRUE(list.empty());
}


TEST(MeshAuxGridOverflow, TooManyTrianglesInOneCellThrowUnlessTheCapacityIsUnset) {
  // 251 small triangles stacked in one 3D cell: the default capacity is 250.
  test::ScratchDirectory scratch;
  std::ostringstream off;
  off << "OFF\n3 251 0\n0 0 0\n0.1 0 0\n0 0.1 0\n";
  for (int t = 0; t < 251; ++t) off << "3 0 1 2\n";
  test::writeFile("stack.off", off.str());
  auto grid = test::gridAround({0, 0, 0}, 2, 2);
  MeshSurface surface(grid.get());
  ASSERT_TRUE(surface.loadSurface("stack.off"));
  EXPECT_EQ(errorOf([&] { surface.prepareProjection(); }),
            "Number of triangles is superior to maximum allowed, please increase Max_mesh_patches_per_auxiliary_grid_cell");
  // 250 fit; the 2D capacity has its own message.
  surface.maxTrianglesPerAuxCell = 251;
  EXPECT_EQ(errorOf([&] { EXPECT_TRUE(surface.prepareProjection()); }), "");
  surface.maxTrianglesPerAux2DCell = 250;
  EXPECT_EQ(errorOf([&] { surface.prepareRayPanel(); }),
            "Number of triangles is superior to maximum allowed, please increase "
            "Max_mesh_patches_per_auxiliary_grid_2d_cell");
  // Without a capacity (a key not set) every triangle is listed.
  surface.maxTrianglesPerAuxCell = -1;
  surface.maxTrianglesPerAux2DCell = UNLIMITED_CELL_CAPACITY;
  EXPECT_EQ(errorOf([&] {
              EXPECT_TRUE(surface.prepareProjection());
              surface.prepareRayPanel();
            }),
            "");
  std::size_t largest = 0;
  for (std::size_t c = 0; c + 1 < surface.auxGrid3D.index.offsets.size(); ++c)
    largest = std::max(largest, surface.auxGrid3D.index.offsets[c + 1] - surface.auxGrid3D.index.offsets[c]);
  EXPECT_EQ(largest, 251u);
  // A triangle reaching outside the 3D grid.
  test::writeFile("far.off", "OFF\n3 1 0\n0 0 0\n100 0 0\n0 1 0\n3 0 1 2\n");
  MeshSurface far(grid.get());
  ASSERT_TRUE(far.loadSurface("far.off"));
  far.panel = 2;
  EXPECT_EQ(errorOf([&] { far.prepareRayPanel(); }), "");  // clamped into the border cells, no error
  EXPECT_EQ(errorOf([&] { far.prepareProjection(); }), "Triangle bounding box out of grid. Increase perfil");
}

// The mesh surface through the ray-casting engine: the volume of the epsilon maps matches the
// mesh's own enclosed volume.
TEST(MeshEndToEnd, VolumeMatchesTheEnclosedVolume) {
  test::ScratchDirectory scratch;
  const TriMesh mesh = test::icosphere(kRadius, kCentre, 5);
  const double exact = mesh.enclosedVolume();
  test::writeFile("sphere.off", test::offText(mesh));
  for (double scale : {2.0, 4.0}) {
    testing::internal::CaptureStdout();
    // Grid lines off the sphere's symmetry planes, so the lattice sum of chords is not biased.
    auto grid = test::gridAround({kCentre[0] + 0.13, kCentre[1] + 0.21, kCentre[2] + 0.07}, kRadius + 0.7, scale, true);
    MeshSurface surface(grid.get());
    surface.insideId = 5;
    ASSERT_TRUE(surface.loadSurface("sphere.off"));
    surface.computeGridMaps(false, 0, 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NEAR(surface.getVolume(), exact, 0.005 * exact) << "scale " << scale;
    // Boundary points were projected onto the mesh.
    ASSERT_GT(grid->nbgp, 0) << out;
    for (int b = 0; b < grid->nbgp; b += 37) {
      const std::array<double, 3> p = {grid->scspos[3 * b], grid->scspos[3 * b + 1], grid->scspos[3 * b + 2]};
      ASSERT_LT(test::distanceToMesh(mesh, p), 1e-6) << "boundary point " << b;
      ASSERT_NEAR(norm(&grid->scsnor[3 * b]), 1, 1e-9);
    }
    // The centre is inside, a corner outside.
    const int mid = grid->nx / 2;
    EXPECT_EQ(grid->eps(mid, mid, mid, 0), 5);
    EXPECT_EQ(grid->eps(0, 0, 0, 0), 0);
  }
}

}  // namespace
}  // namespace varnelo

namespace varnelo {
namespace {

// A coarse 2D grid (several grid lines per cell, so each ray searches only its slab of a cell)
// gives exactly the maps of a 2D grid with one cell per line.
TEST(MeshEndToEnd, CoarseRayGridGivesTheMapsOfAFineOne) {
  test::ScratchDirectory scratch;
  test::writeFile("sphere.off", test::offText(test::icosphere(kRadius, kCentre, 5)));
  test::GridMaps maps[2];
  for (int run = 0; run < 2; ++run) {
    testing::internal::CaptureStdout();
    auto grid = test::gridAround({kCentre[0] + 0.13, kCentre[1] + 0.21, kCentre[2] + 0.07}, kRadius + 0.7, 4, true);
    MeshSurface surface(grid.get());
    surface.insideId = 5;
    surface.maxAuxGrid2DSize = run == 0 ? 1000 : 9;  // 9 cells per side: 5 or more lines per cell
    ASSERT_TRUE(surface.loadSurface("sphere.off"));
    surface.computeGridMaps(false, 0, 2);
    testing::internal::GetCapturedStdout();
    maps[run].epsmap = grid->epsmap;
    maps[run].idebmap = grid->idebmap;
    maps[run].ibgp = grid->ibgp;
    maps[run].scspos = grid->scspos;
    maps[run].scsnor = grid->scsnor;
  }
  ASSERT_GT(std::count(maps[0].epsmap.begin(), maps[0].epsmap.end(), 5), 1000);
  test::expectSameMaps(maps[0], maps[1], "coarse against fine ray grid");
}

}  // namespace
}  // namespace varnelo
