#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "grid/error.h"
#include "support/icosphere.h"
#include "support/spheres_surface.h"
#include "support/test_support.h"
#include "surface/degenerate_triangles.h"
#include "surface/marching_cubes_tables.h"

namespace varnelo {
namespace {

using test::Ball;
using test::SpheresSurface;

constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------------------------
// Case tables

using test::quiet;

std::vector<int> tableRow(int index) {
  std::vector<int> row;
  for (int m = 0; m < 16 && kMarchingCubesTriangleTable[index][m] != -1; ++m)
    row.push_back(kMarchingCubesTriangleTable[index][m]);
  return row;
}

TEST(MarchingCubesTables, PublishedRows) {
  EXPECT_EQ(tableRow(0), std::vector<int>{});
  EXPECT_EQ(tableRow(1), (std::vector<int>{0, 8, 3}));
  EXPECT_EQ(tableRow(3), (std::vector<int>{1, 8, 3, 9, 8, 1}));
  EXPECT_EQ(tableRow(254), (std::vector<int>{0, 3, 8}));
  EXPECT_EQ(tableRow(255), std::vector<int>{});
  EXPECT_EQ(kMarchingCubesEdgeTable[1], 0x109);
  EXPECT_EQ(kMarchingCubesEdgeTable[255], 0);
}

// Every case crosses exactly the edges whose corners differ, uses each of them, and its
// triangles form a surface whose open edges lie on the cube faces, all normals pointing from
// the below-iso corners to the others in the same rotational sense.
TEST(MarchingCubesTables, EveryCaseIsConsistentWithItsCorners) {
  auto midpoint = [](int edge, int d) {
    return (kCubeCornerOffset[kCubeEdgeCorners[edge][0]][d] + kCubeCornerOffset[kCubeEdgeCorners[edge][1]][d]) / 2.0;
  };
  for (int index = 0; index < 256; ++index) {
    SCOPED_TRACE(index);
    int crossed = 0;
    for (int e = 0; e < 12; ++e)
      if (((index >> kCubeEdgeCorners[e][0]) & 1) != ((index >> kCubeEdgeCorners[e][1]) & 1)) crossed |= 1 << e;
    EXPECT_EQ(kMarchingCubesEdgeTable[index], crossed);
    const std::vector<int> row = tableRow(index);
    ASSERT_EQ(row.size() % 3, 0u);
    for (int m = static_cast<int>(row.size()); m < 16; ++m) EXPECT_EQ(kMarchingCubesTriangleTable[index][m], -1);
    int used = 0;
    std::map<std::pair<int, int>, int> directed;
    for (std::size_t t = 0; t < row.size(); t += 3) {
      double normalDotDirection = 0;
      double p[3][3];
      for (int v = 0; v < 3; ++v)
        for (int d = 0; d < 3; ++d) p[v][d] = midpoint(row[t + v], d);
      const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
      const double w[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
      const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
      for (int v = 0; v < 3; ++v) {
        const int e = row[t + v];
        used |= 1 << e;
        directed[{row[t + v], row[t + (v + 1) % 3]}]++;
        const int a = kCubeEdgeCorners[e][0], b = kCubeEdgeCorners[e][1];
        const int below = ((index >> a) & 1) ? a : b, above = below == a ? b : a;
        for (int d = 0; d < 3; ++d)
          normalDotDirection += n[d] * (kCubeCornerOffset[below][d] - kCubeCornerOffset[above][d]);
      }
      EXPECT_GT(normalDotDirection, 0) << "triangle " << t / 3;
    }
    EXPECT_EQ(used, crossed);
    for (const auto& [edge, count] : directed) {
      EXPECT_EQ(count, 1);
      if (directed.count({edge.second, edge.first})) continue;
      bool onFace = false;
      for (int d = 0; d < 3; ++d)
        onFace = onFace || (midpoint(edge.first, d) == midpoint(edge.second, d) &&
                            (midpoint(edge.first, d) == 0 || midpoint(edge.first, d) == 1));
      EXPECT_TRUE(onFace) << "open edge " << edge.first << "-" << edge.second << " crosses the cube";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Mesh checks

struct MeshReport {
  bool closedManifold = true;  // every edge in exactly two triangles, once in each direction
  bool indicesInRange = true;
  int euler = 0;
  double signedVolume = 0;
};

MeshReport inspect(const MeshVertices& vertices, const MeshTriangles& triangles) {
  MeshReport r;
  std::map<std::pair<int, int>, int> directed;
  std::set<int> used;
  const int nv = static_cast<int>(vertices.size());
  for (const auto& t : triangles) {
    for (int v = 0; v < 3; ++v) {
      if (t[v] < 0 || t[v] >= nv) {
        r.indicesInRange = false;
        return r;
      }
      used.insert(t[v]);
      directed[{t[v], t[(v + 1) % 3]}]++;
    }
    const auto &a = vertices[t[0]], &b = vertices[t[1]], &c = vertices[t[2]];
    r.signedVolume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                       a[2] * (b[0] * c[1] - b[1] * c[0])) / 6;
  }
  int undirected = 0;
  for (const auto& [edge, count] : directed) {
    if (count != 1 || directed.count({edge.second, edge.first}) == 0) r.closedManifold = false;
    if (edge.first < edge.second) ++undirected;
  }
  r.euler = static_cast<int>(used.size()) - undirected + static_cast<int>(triangles.size());
  return r;
}

MeshReport inspect(const Surface& s) { return inspect(s.vertices, s.triangles); }

// A sphere of radius 2 whose centre is off the grid lines, ray cast for real.
struct CastSphere {
  explicit CastSphere(double scale, bool accurate)
      : grid(scale, 80, test::boxAtoms(-2.0, 2.3), true, true),
        surface(&grid, {Ball{{0, 0, 0}, 2.0, false}}) {
    surface.accurateTriangulation = accurate;
    surface.projectBGP = false;
    surface.insideId = 5;
    test::castRays(surface);
  }
  KorvaneShared grid;
  SpheresSurface surface;
};

// Puts `s` in scalar-field mode with field(x - cx, y - cy, z - cz) at every grid point.
template <class Field>
void setScalarField(SpheresSurface& s, const KorvaneShared& g, double cx, double cy, double cz, Field field) {
  s.accurateTriangulation = true;
  s.scalarFieldMode = true;
  ASSERT_TRUE(s.scalarField.allocate(g.nx, g.ny, g.nz, 0.0));
  for (int a = 0; a < g.nx; ++a)
    for (int b = 0; b < g.ny; ++b)
      for (int c = 0; c < g.nz; ++c) s.scalarField(a, b, c) = field(g.gridX[a] - cx, g.gridY[b] - cy, g.gridZ[c] - cz);
}

TEST(Triangulation, AccurateSphereIsAClosedOutwardSphere) {
  test::ScratchDirectory scratch;
  for (double scale : {2.0, 4.0, 8.0}) {
    SCOPED_TRACE(scale);
    CastSphere sphere(scale, true);
    testing::internal::CaptureStdout();
    sphere.surface.triangulate(0.0, "triangulatedSurf.off");
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.find("Mesh with hole!"), std::string::npos);
    const MeshReport mesh = inspect(sphere.surface);
    ASSERT_TRUE(mesh.indicesInRange);
    EXPECT_TRUE(mesh.closedManifold);
    EXPECT_EQ(mesh.euler, 2);
    const double volume = 4.0 / 3.0 * kPi * 8, area = 4 * kPi * 4;
    std::printf("scale %.0f: %zu vertices, area %.4f (%.3f%% off), mesh volume %.4f (%.3f%% off)\n", scale,
                sphere.surface.vertices.size(), sphere.surface.surfaceArea,
                (sphere.surface.surfaceArea / area - 1) * 100, mesh.signedVolume, (mesh.signedVolume / volume - 1) * 100);
    EXPECT_GT(mesh.signedVolume, 0);
    if (scale >= 4) {
      EXPECT_NEAR(sphere.surface.getVolume(), volume, 0.01 * volume);  // the ray-cast estimate
      EXPECT_NEAR(mesh.signedVolume, volume, 0.01 * volume);
      EXPECT_NEAR(sphere.surface.surfaceArea, area, 0.02 * area);
    }
    // Vertices taken from the accurate pass lie on the sphere; the rest are interpolated
    // lattice midpoints no further than a half step from it.
    int onSurface = 0;
    for (const auto& v : sphere.surface.vertices) {
      const double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      EXPECT_LT(std::fabs(r - 2.0), sphere.grid.side);
      if (std::fabs(r - 2.0) < 1e-6) ++onSurface;
    }
    EXPECT_GT(onSurface, static_cast<int>(sphere.surface.vertices.size()) * 9 / 10);
  }
}

// The slabs of the parallel sweep give the serial sweep's mesh, index for index, for each corner
// source: the accurate lattice with its crossings, the status vote, a scalar field, and a
// status map whose surface reaches the border cubes (holes).
TEST(Triangulation, MeshIsTheSameForAnyNumberOfWorkers) {
  test::ScratchDirectory scratch;
  struct Mesh {
    MeshVertices vertices;
    MeshTriangles triangles;
    double area;
    std::string output;
  };
  const auto triangulate = [](Surface& s, double iso, int threads) {
    Mesh m;
    m.output = quiet([&] { s.triangulate(iso, "mesh.off", threads); });
    m.vertices = s.vertices;
    m.triangles = s.triangles;
    m.area = s.surfaceArea;
    return m;
  };
  const auto sameForAllWorkers = [&](Surface& s, double iso) {
    const Mesh serial = triangulate(s, iso, 1);
    ASSERT_FALSE(serial.triangles.empty());
    for (int threads : {2, 5, 16}) {
      const Mesh parallel = triangulate(s, iso, threads);
      EXPECT_EQ(parallel.vertices, serial.vertices) << threads;
      EXPECT_EQ(parallel.triangles, serial.triangles) << threads;
      EXPECT_EQ(parallel.area, serial.area) << threads;
      EXPECT_EQ(parallel.output, serial.output) << threads;
    }
  };
  {
    CastSphere accurate(4.0, true);
    sameForAllWorkers(accurate.surface, 0.0);
    CastSphere status(3.0, false);
    sameForAllWorkers(status.surface, 0.0);
  }
  {
    KorvaneShared g(4, 80, test::boxAtoms(-2.0, 2.3), false, false);
    SpheresSurface s(&g, {});
    setScalarField(s, g, 0.3, 0, -0.2, [](double x, double y, double z) {
      return 4.0 / (x * x + y * y + z * z + 1e-12) + 2.0 / ((x - 2) * (x - 2) + y * y + z * z + 1e-12);
    });
    sameForAllWorkers(s, 1.0);
  }
  {
    KorvaneShared g(2, 80, test::boxAtoms(-2, 2), false, true);
    SpheresSurface s(&g, {});
    s.accurateTriangulation = false;
    const int c = g.ny / 2;
    for (int i = 0; i < g.nx; ++i)
      for (int j = c; j <= c + 1; ++j)
        for (int k = 0; k <= c; ++k) g.status(i, j, k) = STATUS_INSIDE;
    const Mesh serial = triangulate(s, 0.0, 1);
    EXPECT_NE(serial.output.find("Mesh with hole!"), std::string::npos);
    sameForAllWorkers(s, 0.0);
  }
}

bool onGridValue(double x, double origin, double side) {
  const double steps = (x - origin) / side;
  return std::fabs(steps - std::round(steps)) < 1e-9;
}

TEST(Triangulation, StatusModePutsEveryVertexOnACubeEdgeMidpoint) {
  test::ScratchDirectory scratch;
  CastSphere sphere(3.0, false);
  testing::internal::CaptureStdout();
  sphere.surface.triangulate(0.0, "triangulatedSurf.off");
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(output.find("Mesh with hole!"), std::string::npos);
  const KorvaneShared& g = sphere.grid;
  ASSERT_FALSE(sphere.surface.vertices.empty());
  for (const auto& v : sphere.surface.vertices) {
    // One coordinate on the grid, the other two half a step off it.
    int onGrid = 0, halfway = 0;
    const double origin[3] = {g.xmin, g.ymin, g.zmin};
    for (int d = 0; d < 3; ++d) {
      onGrid += onGridValue(v[d], origin[d], g.side);
      halfway += onGridValue(v[d], origin[d] - g.halfSide, g.side);
    }
    EXPECT_EQ(onGrid, 1);
    EXPECT_EQ(halfway, 2);
  }
  const MeshReport mesh = inspect(sphere.surface);
  EXPECT_TRUE(mesh.closedManifold);
  EXPECT_EQ(mesh.euler, 2);
  EXPECT_GT(mesh.signedVolume, 0);
}

// A status map with a 2x2x2 block of inside points: the lattice vertex at the block centre and
// the six around it (ties of four inside against four outside) are inside, so the mesh is an
// octahedron around the block centre.
TEST(Triangulation, StatusVoteCountsATieAsInside) {
  test::ScratchDirectory scratch;
  KorvaneShared g(2, 80, test::boxAtoms(-2, 2), false, true);
  SpheresSurface s(&g, {});
  s.accurateTriangulation = false;
  const int c = g.nx / 2;
  for (int i = c; i <= c + 1; ++i)
    for (int j = c; j <= c + 1; ++j)
      for (int k = c; k <= c + 1; ++k) g.status(i, j, k) = STATUS_INSIDE;
  testing::internal::CaptureStdout();
  s.triangulate(0.0, "block.off");
  testing::internal::GetCapturedStdout();
  const MeshReport mesh = inspect(s);
  EXPECT_TRUE(mesh.closedManifold);
  EXPECT_EQ(mesh.euler, 2);
  EXPECT_EQ(s.vertices.size(), 6u * 5u);  // six inside tips, five edges to outside vertices each
  // The inside region is the octahedron spanned by the seven inside lattice vertices; its
  // marching-cubes hull cuts every outward edge at its midpoint.
  const double centre[3] = {g.gridX[c] + g.halfSide, g.gridY[c] + g.halfSide, g.gridZ[c] + g.halfSide};
  for (const auto& v : s.vertices) {
    double manhattan = 0;
    for (int d = 0; d < 3; ++d) manhattan += std::fabs(v[d] - centre[d]);
    EXPECT_NEAR(manhattan, 1.5 * g.side, 1e-9);
  }
  EXPECT_GT(mesh.signedVolume, 0);
}

// Cubes of border points are never processed, so a surface reaching them leaves holes.
TEST(Triangulation, SurfaceOnTheBorderCubesReportsHoles) {
  test::ScratchDirectory scratch;
  KorvaneShared g(2, 80, test::boxAtoms(-2, 2), false, true);
  SpheresSurface s(&g, {});
  s.accurateTriangulation = false;
  const int c = g.ny / 2;
  for (int i = 0; i <= 1; ++i)
    for (int j = c; j <= c + 1; ++j)
      for (int k = c; k <= c + 1; ++k) g.status(i, j, k) = STATUS_INSIDE;
  const std::string output = quiet([&] { s.triangulate(0.0, "border.off"); });
  EXPECT_NE(output.find("\n <<WARNING>> Mesh with hole!"), std::string::npos);
  const MeshReport mesh = inspect(s);
  EXPECT_TRUE(mesh.indicesInRange);
  EXPECT_FALSE(mesh.closedManifold);
}

// In scalar-field mode the field is large inside and the triangles keep the table order.
TEST(Triangulation, ScalarFieldSphereIsOutward) {
  test::ScratchDirectory scratch;
  KorvaneShared g(4, 80, test::boxAtoms(-2.0, 2.3), false, false);
  SpheresSurface s(&g, {});
  setScalarField(s, g, g.halfSide, g.halfSide, g.halfSide, [](double x, double y, double z) {
    return 4.0 / (x * x + y * y + z * z + 1e-12);  // 1 on the sphere of radius 2
  });
  testing::internal::CaptureStdout();
  s.triangulate(1.0, "blobby.off");
  testing::internal::GetCapturedStdout();
  const MeshReport mesh = inspect(s);
  EXPECT_TRUE(mesh.closedManifold);
  EXPECT_EQ(mesh.euler, 2);
  EXPECT_NEAR(mesh.signedVolume, 4.0 / 3.0 * kPi * 8, 0.03 * 4.0 / 3.0 * kPi * 8);
}

TEST(Triangulation, MissingInputWarnsWithoutMesh) {
  test::ScratchDirectory scratch;
  KorvaneShared g(2, 80, test::boxAtoms(-1, 1), false, false);
  SpheresSurface s(&g, {});
  for (bool accurate : {false, true}) {
    s.accurateTriangulation = accurate;
    testing::internal::CaptureStdout();
    s.triangulate(0.0, "none.off");
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("<<WARNING>> Cannot triangulate"), std::string::npos);
    EXPECT_TRUE(s.triangles.empty());
    EXPECT_FALSE(test::fileExists("none.off"));
  }
}

// ---------------------------------------------------------------------------------------------
// Degenerate triangles

double doubleArea(const MeshVertices& v, const std::array<int, 3>& t) {
  const auto &a = v[t[0]], &b = v[t[1]], &c = v[t[2]];
  const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
  return std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}

int countDegenerate(const MeshVertices& v, const MeshTriangles& triangles, double tolerance) {
  int count = 0;
  for (const auto& t : triangles) count += isDegenerateTriangle(v[t[0]], v[t[1]], v[t[2]], tolerance);
  return count;
}

// An icosphere with one vertex moved onto the far edge of one of its triangles: that triangle is
// flat, and flipping its long edge splits the neighbour at the moved vertex, so the enclosed
// volume is that of the broken mesh exactly.
TEST(DegenerateTriangles, FlatTriangleIsFlippedWithoutMovingTheSurface) {
  test::TriangleMesh m = test::makeIcosphere(2.0, 2, {0.1, 0.2, 0.3});
  const std::array<int, 3> flat = m.triangles[7];
  for (int d = 0; d < 3; ++d)
    m.vertices[flat[2]][d] = m.vertices[flat[0]][d] + 0.4 * (m.vertices[flat[1]][d] - m.vertices[flat[0]][d]);
  ASSERT_EQ(countDegenerate(m.vertices, m.triangles, 2e-3), 1);
  const double before = inspect(m.vertices, m.triangles).signedVolume;
  const std::size_t nv = m.vertices.size(), nt = m.triangles.size();
  const DegenerateTriangleReport report = removeDegenerateTriangles(m.vertices, m.triangles, 2e-3);
  EXPECT_EQ(report.flippedEdges, 1);
  EXPECT_EQ(report.collapsedEdges, 0);
  EXPECT_EQ(report.remaining, 0);
  EXPECT_EQ(m.vertices.size(), nv);
  EXPECT_EQ(m.triangles.size(), nt);
  const MeshReport after = inspect(m.vertices, m.triangles);
  EXPECT_TRUE(after.closedManifold);
  EXPECT_EQ(after.euler, 2);
  EXPECT_NEAR(after.signedVolume, before, 1e-12);
  EXPECT_EQ(countDegenerate(m.vertices, m.triangles, 2e-3), 0);
}

// Two vertices a tenth of a micrometre apart: the edge between them collapses, taking its two
// triangles with it; the merged vertex at the midpoint barely moves the surface.
TEST(DegenerateTriangles, ShortEdgeCollapsesKeepingTheMeshClosed) {
  test::TriangleMesh m = test::makeIcosphere(2.0, 2, {0.1, 0.2, 0.3});
  const int a = m.triangles[11][0], b = m.triangles[11][1];
  for (int d = 0; d < 3; ++d) m.vertices[b][d] = m.vertices[a][d] + 1e-4 * (m.vertices[b][d] - m.vertices[a][d]);
  ASSERT_EQ(countDegenerate(m.vertices, m.triangles, 2e-3), 2);
  const double before = inspect(m.vertices, m.triangles).signedVolume;
  const std::size_t nv = m.vertices.size(), nt = m.triangles.size();
  const DegenerateTriangleReport report = removeDegenerateTriangles(m.vertices, m.triangles, 2e-3);
  EXPECT_EQ(report.collapsedEdges, 1);
  EXPECT_EQ(report.trianglesRemoved, 2);
  EXPECT_EQ(report.remaining, 0);
  EXPECT_EQ(m.vertices.size(), nv - 1);
  EXPECT_EQ(m.triangles.size(), nt - 2);
  const MeshReport after = inspect(m.vertices, m.triangles);
  ASSERT_TRUE(after.indicesInRange);
  EXPECT_TRUE(after.closedManifold);
  EXPECT_EQ(after.euler, 2);
  // The merged vertex moved by 3e-5 A over triangles of about 0.1 A^2.
  EXPECT_NEAR(after.signedVolume, before, 1e-5);
  EXPECT_EQ(countDegenerate(m.vertices, m.triangles, 2e-3), 0);
}

// Collapsing an edge of a tetrahedron would leave the same triangle twice; the mesh is left as
// it is and the triangles are reported.
TEST(DegenerateTriangles, CollapseThatWouldFlattenATetrahedronIsRefused) {
  MeshVertices v = {{0, 0, 0}, {1e-4, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  MeshTriangles t = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  ASSERT_GT(inspect(v, t).signedVolume, 0);
  const MeshVertices v0 = v;
  const MeshTriangles t0 = t;
  const DegenerateTriangleReport report = removeDegenerateTriangles(v, t, 2e-3);
  EXPECT_EQ(report.collapsedEdges + report.flippedEdges, 0);
  EXPECT_EQ(report.remaining, 2);
  EXPECT_EQ(v, v0);
  EXPECT_EQ(t, t0);
}

// The protein where the accurate triangulation wrote 28 zero-area triangles: the file now has
// none, every edge joins exactly two triangles (once in each direction), the surface is one
// sphere-like piece, and its volume is the solvent-excluded volume.
TEST(Triangulation, AccurateMeshOfAProteinHasNoZeroAreaTriangle) {
  test::ScratchDirectory scratch;
  test::writeFile(scratch.file("1ajj.xyzr"), test::readFile(test::dataFile("1ajj.xyzr")));
  test::writeFile(scratch.file("run.prm"),
                  "XYZR_FileName = 1ajj.xyzr\nSurface = ses\nGrid_scale = 2.0\nGrid_perfil = 80.0\n"
                  "Build_epsilon_maps = true\nBuild_status_map = true\nTriangulation = true\n"
                  "Accurate_Triangulation = true\nNumber_thread = 4\nEndConfigFile\n");
  const test::RunResult run = test::runProgram(scratch.path(), {"run.prm"});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find("<<INFO>> Removed degenerate triangles: "), std::string::npos);
  EXPECT_EQ(run.output.find("could not be removed"), std::string::npos);
  std::ifstream in(scratch.file("triangulatedSurf.off"));
  std::string line;
  for (int header = 0; header < 3; ++header) std::getline(in, line);  // OFF, comment, empty line
  std::size_t nv = 0, nt = 0, edges = 0;
  in >> nv >> nt >> edges;
  MeshVertices v(nv);
  for (auto& p : v) in >> p[0] >> p[1] >> p[2];
  MeshTriangles t(nt);
  for (auto& f : t) {
    int count;
    in >> count >> f[0] >> f[1] >> f[2];
  }
  ASSERT_TRUE(in) << "truncated mesh";
  ASSERT_GT(nt, 20000u);
  int zeroArea = 0;
  for (const auto& f : t) zeroArea += doubleArea(v, f) < 1e-9;
  EXPECT_EQ(zeroArea, 0);
  const MeshReport mesh = inspect(v, t);
  ASSERT_TRUE(mesh.indicesInRange);
  EXPECT_TRUE(mesh.closedManifold);
  EXPECT_EQ(mesh.euler, 2);
  EXPECT_NEAR(mesh.signedVolume, 4657.4, 0.005 * 4657.4);
}

// ---------------------------------------------------------------------------------------------
// OFF output and smoothing

std::string expectedOff(const Surface& s) {
  std::string text;
  char line[256];
  std::snprintf(line, sizeof line, "%zu %zu 0\n", s.vertices.size(), s.triangles.size());
  text += line;
  for (const auto& v : s.vertices) {
    std::snprintf(line, sizeof line, "%.3f %.3f %.3f\n", v[0], v[1], v[2]);
    text += line;
  }
  for (const auto& t : s.triangles) {
    std::snprintf(line, sizeof line, "3 %d %d %d\n", t[0], t[1], t[2]);
    text += line;
  }
  return text;
}

// The header is "OFF", the comment line with the asctime date (24 characters and its own line
// break), then an empty line.
void expectOffFile(const std::string& name, const Surface& s) {
  const std::string text = test::readFile(name);
  const std::string start = "OFF\n# File created by Varnelo version 0.3.1 date ";
  ASSERT_EQ(text.compare(0, start.size(), start), 0) << text.substr(0, 120);
  ASSERT_GE(text.size(), start.size() + 26);
  const std::string date = text.substr(start.size(), 24);
  static const char* const days[] = {"Sun ", "Mon ", "Tue ", "Wed ", "Thu ", "Fri ", "Sat "};
  bool day = false;
  for (const char* d : days) day = day || date.compare(0, 4, d) == 0;
  EXPECT_TRUE(day) << date;
  EXPECT_EQ(date[7], ' ');
  EXPECT_EQ(date[13], ':');
  EXPECT_EQ(date[16], ':');
  EXPECT_EQ(date[19], ' ');
  EXPECT_EQ(text.substr(start.size() + 24, 2), "\n\n");
  EXPECT_EQ(text.substr(start.size() + 26), expectedOff(s));
}

TEST(TriangulationOutput, OffFileHoldsHeaderVerticesAndFaces) {
  test::ScratchDirectory scratch;
  CastSphere sphere(2.0, true);
  testing::internal::CaptureStdout();
  sphere.surface.triangulate(0.0, "triangulatedSurf.off");
  const std::string output = testing::internal::GetCapturedStdout();
  expectOffFile("triangulatedSurf.off", sphere.surface);
  std::ostringstream lines;
  lines << "\n <<INFO>> Number of vertices " << sphere.surface.vertices.size() << " number of triangles "
        << sphere.surface.triangles.size()
        << "\n <<INFO>> Writing triangulated surface in OFF file format in triangulatedSurf.off...";
  // The caller (the driver, the blobby build) completes the line.
  EXPECT_TRUE(output.size() >= lines.str().size() &&
              output.compare(output.size() - lines.str().size(), lines.str().size(), lines.str()) == 0)
      << output.substr(output.size() - 300);
  EXPECT_NE(output.find("\r <<INFO>> MC Completion 100.00%                             "), std::string::npos);
  EXPECT_NE(output.find("Total, grid conformant, surface area is "), std::string::npos);
}

// A mesh that cannot be written fails the run: the error names the file, the mesh stays in memory.
TEST(TriangulationOutput, UnwritableFileThrowsAndKeepsTheMesh) {
  test::ScratchDirectory scratch;
  CastSphere sphere(2.0, true);
  testing::internal::CaptureStdout();
  try {
    sphere.surface.triangulate(0.0, "missing-directory/out.off");
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot write file missing-directory/out.off");
  }
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(sphere.surface.triangles.empty());
  EXPECT_GT(sphere.surface.surfaceArea, 0);
}

TEST(Smoothing, LoneTriangleMovesHalfwayToTheOtherTwo) {
  test::ScratchDirectory scratch;
  KorvaneShared g(1, 80, test::boxAtoms(-1, 1), false, false);
  SpheresSurface s(&g, {});
  s.vertices = {{0, 0, 0}, {4, 0, 0}, {0, 8, 0}, {7, 7, 7}};  // the last one has no triangle
  s.triangles = {{0, 1, 2}};
  const auto before = s.vertices;
  s.smoothTriangulation("smooth.off");
  for (int v = 0; v < 3; ++v)
    for (int d = 0; d < 3; ++d) {
      const double midpoint = (before[(v + 1) % 3][d] + before[(v + 2) % 3][d]) / 2;
      EXPECT_DOUBLE_EQ(s.vertices[v][d], (before[v][d] + midpoint) / 2);
    }
  EXPECT_EQ(s.vertices[3], before[3]);
  expectOffFile("smooth.off", s);
}

// A fan of 24 triangles around vertex 0: its first 19 distinct neighbours (in triangle order)
// are the ones it is smoothed towards.
TEST(Smoothing, HighValenceVertexUsesItsFirstNineteenNeighbours) {
  test::ScratchDirectory scratch;
  KorvaneShared g(1, 80, test::boxAtoms(-1, 1), false, false);
  SpheresSurface s(&g, {});
  const int rim = 24;
  s.vertices.push_back({0, 0, 0});
  for (int m = 0; m < rim; ++m) s.vertices.push_back({std::cos(2 * kPi * m / rim), std::sin(2 * kPi * m / rim), 1.0 * m});
  for (int m = 0; m < rim; ++m) s.triangles.push_back({0, 1 + m, 1 + (m + 1) % rim});
  const auto before = s.vertices;
  s.smoothTriangulation("fan.off");
  // Neighbours of 0 in order: 1, 2, 3, ..., 19.
  double mean[3] = {0, 0, 0};
  for (int n = 1; n <= 19; ++n)
    for (int d = 0; d < 3; ++d) mean[d] += before[n][d] / 19;
  for (int d = 0; d < 3; ++d) EXPECT_NEAR(s.vertices[0][d], (before[0][d] + mean[d]) / 2, 1e-12);
}

// The file name's extension picks the format: the same triangles go out as PLY, with the
// console naming the format; an unknown extension fails before any work.
TEST(TriangulationOutput, ExtensionPicksTheFormat) {
  test::ScratchDirectory scratch;
  CastSphere sphere(2.0, true);
  const std::string output = quiet([&] { sphere.surface.triangulate(0.0, "surface.ply"); });
  EXPECT_NE(output.find("Writing triangulated surface in PLY file format in surface.ply..."), std::string::npos);
  const std::string ply = test::readFile("surface.ply");
  std::ostringstream counts;
  counts << "element vertex " << sphere.surface.vertices.size() << "\n";
  EXPECT_EQ(ply.compare(0, 36, "ply\nformat binary_little_endian 1.0\n"), 0);
  EXPECT_NE(ply.find(counts.str()), std::string::npos);
  EXPECT_NE(ply.find("property float nx\n"), std::string::npos);
  EXPECT_FALSE(test::fileExists("triangulatedSurf.off"));

  CastSphere other(2.0, true);
  testing::internal::CaptureStdout();
  bool refused = false;
  try {
    other.surface.triangulate(0.0, "surface.wrl");
  } catch (const Error&) {
    refused = true;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(other.surface.triangles.empty());
  EXPECT_FALSE(test::fileExists("surface.wrl"));
}

// Smoothing shrinks the mesh: the area printed last, and kept, is that of the mesh written.
TEST(Smoothing, ReportsTheAreaOfTheSmoothedMesh) {
  test::ScratchDirectory scratch;
  CastSphere sphere(3.0, false);
  quiet([&] { sphere.surface.triangulate(0.0, "triangulatedSurf.off"); });
  const double unsmoothed = sphere.surface.surfaceArea;
  const std::string output = quiet([&] { sphere.surface.smoothTriangulation("triangulatedSurf.off"); });
  double written = 0;
  for (const auto& t : sphere.surface.triangles) written += doubleArea(sphere.surface.vertices, t) / 2;
  EXPECT_NEAR(sphere.surface.surfaceArea, written, 1e-9 * written);
  EXPECT_LT(written, unsmoothed);
  std::ostringstream line;
  line << "\n <<INFO>> Smoothed surface area is " << sphere.surface.surfaceArea << " [A^2]";
  EXPECT_EQ(output, line.str());
  expectOffFile("triangulatedSurf.off", sphere.surface);
}

}  // namespace
}  // namespace varnelo
