// The mesh kind's per-panel ray lookup and its culled projection search, each against a search
// over every triangle: the lookup may only skip triangles a ray cannot cross, and the projection
// only triangles that cannot be the nearest of the cell.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mesh/mesh_surface.h"
#include "mesh/text_lines.h"
#include "mesh_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

const std::array<double, 3> kCentre = {0.3, -1.2, 2.1};
constexpr double kRadius = 5;

// Axis of the rays of each panel (0 = x, 1 = z, 2 = y) and the two across them.
constexpr int kRayAxis[3] = {0, 2, 1};

// Crossings of the whole line through start and end with every triangle (Moller-Trumbore on the
// line's direction, the same parallel tolerance), sorted by t with ties in triangle order.
IntersectionList everyCrossing(const MeshSurface& s, const double start[3], const double end[3]) {
  IntersectionList list;
  const double dir[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
  for (int t = 0; t < s.numTriangles; ++t) {
    const int* f = s.triangle(t);
    const double *a = s.vertex(f[0]), *b = s.vertex(f[1]), *c = s.vertex(f[2]);
    const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double p[3] = {dir[1] * e2[2] - dir[2] * e2[1], dir[2] * e2[0] - dir[0] * e2[2], dir[0] * e2[1] - dir[1] * e2[0]};
    const double det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
    if (det > -0.00001 && det < 0.00001) continue;
    const double tv[3] = {start[0] - a[0], start[1] - a[1], start[2] - a[2]};
    const double u = (tv[0] * p[0] + tv[1] * p[1] + tv[2] * p[2]) / det;
    if (u < 0 || u > 1) continue;
    const double q[3] = {tv[1] * e1[2] - tv[2] * e1[1], tv[2] * e1[0] - tv[0] * e1[2], tv[0] * e1[1] - tv[1] * e1[0]};
    const double v = (dir[0] * q[0] + dir[1] * q[1] + dir[2] * q[2]) / det;
    if (v < 0 || u + v > 1) continue;
    list.emplace_back((e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det, s.trianglePlane(t));
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return list;
}

class MeshRayLookup : public ::testing::TestWithParam<int> {};

// Rays on the grid lines, re-cast-sized offsets from them, the half-shifted lines, the edges of a
// bucket and of a line's close neighbourhood, and lines beyond the grid: each finds exactly the
// crossings of the search over all triangles, for 1 and 3 build threads alike.
TEST_P(MeshRayLookup, EveryRayFindsTheCrossingsOfTheFullSearch) {
  test::ScratchDirectory scratch;
  const int levels = GetParam();
  test::writeFile("sphere.off", test::offText(test::icosphere(kRadius, kCentre, levels)));
  testing::internal::CaptureStdout();
  auto grid = test::gridAround(kCentre, kRadius + 0.5, 2);
  MeshSurface surface(grid.get());
  const bool loaded = surface.loadSurface("sphere.off");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded);
  const KorvaneShared& g = *grid;
  const double h = g.side;
  const double shifts[] = {0, 0.004, -0.01, h / 2, -h / 2, h / 16, -h / 16, h / 16 + 1e-9, -h / 16 - 1e-9,
                           0.37 * h, -h / 2 + 1e-4};
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(-h / 2, h / 2), close(-h / 8, h / 8);
  long long crossings = 0;
  for (int panel = 0; panel < 3; ++panel) {
    const int axis = kRayAxis[panel];
    const int u = axis == 0 ? 1 : 0, w = axis == 2 ? 1 : 2;
    const int n = g.nx;
    std::vector<RayBuckets::Entry> entriesOneThread;
    for (int threads : {1, 3}) {
      surface.buildThreads = threads;
      surface.panel = panel;
      surface.prepareRayPanel();
      const auto& entries = surface.rayBuckets.all.entries;
      if (threads == 1) {
        entriesOneThread.assign(entries.begin(), entries.end());
      } else {
        ASSERT_EQ(entries.size(), entriesOneThread.size());
        EXPECT_EQ(std::memcmp(entries.data(), entriesOneThread.data(), entries.size() * sizeof entries[0]), 0)
            << "panel " << panel;
      }
      IntersectionList list;
      for (int i = -1; i <= n; i += threads == 1 ? 1 : 3) {
        for (int j = -1; j <= n; j += 3) {
          for (double shift : shifts) {
            // The shift on both axes, then a random point of the bucket, then one near the line.
            for (int extra = 0; extra < 3; ++extra) {
              const double shiftU = extra == 2 ? close(random) : shift;
              const double shiftW = extra == 0 ? shift : (extra == 1 ? jitter(random) : close(random));
              double start[3], end[3];
              start[u] = end[u] = g.gridCoordinate(u, std::clamp(i, 0, n - 1)) + (i - std::clamp(i, 0, n - 1)) * h + shiftU;
              start[w] = end[w] = g.gridCoordinate(w, std::clamp(j, 0, n - 1)) + (j - std::clamp(j, 0, n - 1)) * h + shiftW;
              start[axis] = g.gridCoordinate(axis, 0);
              end[axis] = g.gridCoordinate(axis, n - 1);
              list.clear();
              surface.intersectRay(start, end, list, 0);
              const IntersectionList expected = everyCrossing(surface, start, end);
              ASSERT_EQ(list.size(), expected.size()) << "panel " << panel << " line " << i << " " << j << " shift " << shift;
              for (std::size_t k = 0; k < list.size(); ++k) {
                ASSERT_EQ(list[k].first, expected[k].first);
                ASSERT_EQ(list[k].second, expected[k].second);
              }
              crossings += static_cast<long long>(list.size());
            }
          }
        }
      }
      surface.releaseRayPanel();
    }
  }
  EXPECT_GT(crossings, 1000);
}

// A fine sphere (triangles far smaller than a bucket) and a coarse one (triangles across several
// buckets and beyond the projection boxes' window).
INSTANTIATE_TEST_SUITE_P(FineAndCoarse, MeshRayLookup, ::testing::Values(4, 1));

// The projection measures only the triangles whose box could hold a nearer point; the result is
// still the nearest triangle of the point's cell.
TEST(MeshProjectionSearch, GivesTheNearestTriangleOfTheCell) {
  for (int levels : {4, 1}) {
    test::ScratchDirectory scratch;
    const test::TriMesh mesh = test::icosphere(kRadius, kCentre, levels);
    test::writeFile("sphere.off", test::offText(mesh));
    testing::internal::CaptureStdout();
    auto grid = test::gridAround(kCentre, kRadius + 0.5, 2);
    MeshSurface surface(grid.get());
    const bool ready = surface.loadSurface("sphere.off") && surface.prepareProjection();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ready);
    const AuxGrid& aux = surface.auxGrid3D;
    // Built by three threads, the grid lists the same triangles with the same boxes.
    const std::vector<int> indices(aux.index.entries.begin(), aux.index.entries.end());
    const auto boxes = aux.boxes;
    surface.buildThreads = 3;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(surface.prepareProjection());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::vector<int>(aux.index.entries.begin(), aux.index.entries.end()), indices);
    EXPECT_EQ(aux.boxes, boxes);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> radial(kRadius - 0.6, kRadius + 0.6), angle(-M_PI, M_PI), height(-1, 1);
    int measured = 0;
    for (int k = 0; k < 400; ++k) {
      const double r = radial(random), phi = angle(random), z = height(random), rho = std::sqrt(1 - z * z);
      const double point[3] = {kCentre[0] + r * rho * std::cos(phi), kCentre[1] + r * rho * std::sin(phi),
                               kCentre[2] + r * z};
      const std::size_t cell = aux.index.lattice.bucketOf(point);
      if (aux.index.count(cell) == 0) continue;
      double nearest = 1e100;
      for (const int t : aux.index.bucket(cell)) {
        const int* f = surface.triangle(t);
        const auto corner = [&](int c) {
          const double* v = surface.vertex(f[c]);
          return std::array<double, 3>{v[0], v[1], v[2]};
        };
        nearest = std::min(nearest, test::pointTriangleDistance({point[0], point[1], point[2]}, corner(0), corner(1), corner(2)));
      }
      double projected[3], normal[3];
      surface.getProjection(point, projected, normal);
      const double d = std::sqrt((point[0] - projected[0]) * (point[0] - projected[0]) +
                                 (point[1] - projected[1]) * (point[1] - projected[1]) +
                                 (point[2] - projected[2]) * (point[2] - projected[2]));
      ASSERT_NEAR(d, nearest, 1e-9) << "levels " << levels << " point " << k;
      ++measured;
    }
    EXPECT_GT(measured, 150);
  }
}

// The build threads share out the planes, the vertex normals and the open-edge count; the
// results are those of one thread.
TEST(MeshBuildThreads, PlanesNormalsAndOpenEdgesAsWithOneThread) {
  test::ScratchDirectory scratch;
  test::TriMesh mesh = test::icosphere(kRadius, kCentre, 3);
  mesh.triangles.erase(mesh.triangles.begin() + 17);  // three open edges
  test::writeFile("open.off", test::offText(mesh));
  testing::internal::CaptureStdout();
  auto grid = test::gridAround(kCentre, kRadius + 0.5, 2);
  testing::internal::GetCapturedStdout();
  std::string output[2];
  std::vector<double> planes[2], normals[2];
  for (int run = 0; run < 2; ++run) {
    MeshSurface surface(grid.get());
    surface.buildThreads = run == 0 ? 1 : 4;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(surface.loadSurface("open.off"));
    output[run] = testing::internal::GetCapturedStdout();
    planes[run] = surface.trianglePlanes;
    normals[run] = surface.vertexNormals;
    // Made again (the vertex-to-triangle lists were let go after the first time), the same.
    surface.computeTrianglePlanes();
    EXPECT_EQ(surface.vertexNormals, normals[run]);
  }
  EXPECT_NE(output[0].find("The mesh has 3 open edges"), std::string::npos) << output[0];
  EXPECT_EQ(output[1], output[0]);
  EXPECT_EQ(planes[1], planes[0]);
  EXPECT_EQ(normals[1], normals[0]);
}

// The text formats' numbers read exactly as strtof and strtol read them, on the quick path and
// on the odd forms that fall back to the library.
TEST(TextNumbers, ReadAsStrtofAndStrtolRead) {
  const char* const texts[] = {"1.5 2 3", "  -0.125e2\t7 8", "+4.75 1 2", "0x1p3 1 2", "-0X1.8p1 1 2", ".5 -.25 1e",
                               "1e-50 1e-40 3", "1e39 1 2", "-inf 1 2", "nan 1 2", "1,2 3", "+-1 2 3", "- 1 2 3",
                               "3.4028235e38 -1.17549435e-38 1.4e-45", "12345678901 1 2", "-2147483648 2147483647 0",
                               "2147483648 1 2", "\v7\f8\r9", "0012 -0 +0", "1.5f 2 3", "7e+2 1E-1 5.", ""};
  for (const char* text : texts) {
    // What the library makes of the first three numbers.
    float expectedFloats[3];
    bool floatsOk = true;
    const char* cursor = text;
    for (float& value : expectedFloats) {
      char* end = nullptr;
      value = std::strtof(cursor, &end);
      if (end == cursor || !std::isfinite(value)) floatsOk = false;
      cursor = end;
      if (!floatsOk) break;
    }
    int expectedInts[3];
    bool intsOk = true;
    cursor = text;
    for (int& value : expectedInts) {
      char* end = nullptr;
      errno = 0;
      const long read = std::strtol(cursor, &end, 10);
      if (end == cursor || errno == ERANGE || read < INT_MIN || read > INT_MAX) intsOk = false;
      value = static_cast<int>(read);
      cursor = end;
      if (!intsOk) break;
    }
    float floats[3];
    ASSERT_EQ(parseFloats(text, 3, floats), floatsOk) << "'" << text << "'";
    if (floatsOk) {
      for (int k = 0; k < 3; ++k) EXPECT_EQ(std::memcmp(&floats[k], &expectedFloats[k], sizeof(float)), 0) << text;
    }
    int ints[3];
    ASSERT_EQ(parseInts(text, 3, ints), intsOk) << "'" << text << "'";
    if (intsOk) {
      for (int k = 0; k < 3; ++k) EXPECT_EQ(ints[k], expectedInts[k]) << text;
    }
  }
}

}  // namespace
}  // namespace varnelo
