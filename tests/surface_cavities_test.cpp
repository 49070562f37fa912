#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <map>
#include <set>

#include "support/test_support.h"
#include "surface/engine.h"
#include "support/spheres_surface.h"

namespace varnelo {
namespace {

using test::Ball;
using test::SpheresSurface;

int countStatus(const KorvaneShared& g, int value) {
  int n = 0;
  for (int i = 0; i < g.nx; ++i)
    for (int j = 0; j < g.ny; ++j)
      for (int k = 0; k < g.nz; ++k) n += g.status(i, j, k) == value;
  return n;
}

// Grid points strictly inside a ball, counted directly from the coordinates.
int pointsInside(const KorvaneShared& g, const Ball& b) {
  int n = 0;
  for (int i = 0; i < g.nx; ++i)
    for (int j = 0; j < g.ny; ++j)
      for (int k = 0; k < g.nz; ++k) {
        const double dx = g.gridX[i] - b.centre[0], dy = g.gridY[j] - b.centre[1], dz = g.gridZ[k] - b.centre[2];
        n += dx * dx + dy * dy + dz * dz < b.radius * b.radius;
      }
  return n;
}

bool halfStepsInside(const KorvaneShared& g, const GridIndex& p, int id) {
  const int i = p[0], j = p[1], k = p[2];
  return g.eps(i, j, k, 0) == id && g.eps(i, j, k, 1) == id && g.eps(i, j, k, 2) == id &&
         g.eps(i - 1, j, k, 0) == id && g.eps(i, j - 1, k, 1) == id && g.eps(i, j, k - 1, 2) == id;
}

using test::quiet;

// A ball of radius 4 with a void of radius `hollow` off its centre, ray cast for real.
struct Shell {
  Shell(double hollowRadius, bool accurate)
      : hollow{{0.21, -0.13, 0.07}, hollowRadius, true},
        grid(2, 80, test::boxAtoms(-4.0, 4.3), true, true),
        surface(&grid, {Ball{{0, 0, 0}, 4.0, false}, hollow}) {
    surface.accurateTriangulation = accurate;
    surface.projectBGP = false;
    surface.insideId = 5;
    quiet([&] { test::castRays(surface); });
  }
  Ball hollow;
  KorvaneShared grid;
  SpheresSurface surface;
};

TEST(Cavities, ShellWithAVoidHasExactlyOneCavity) {
  Shell shell(1.6, true);
  KorvaneShared& g = shell.grid;
  int cavities = -1;
  const std::string output = quiet([&] {
    cavities = shell.surface.detectCavities();
    shell.surface.fillCavitiesByVolume(0.0);
  });
  ASSERT_EQ(cavities, 1);
  const int expected = pointsInside(g, shell.hollow);
  ASSERT_EQ(g.cavityPoints.size(), 1u);
  EXPECT_EQ(static_cast<int>(g.cavityPoints[0].size()), expected);
  EXPECT_EQ(countStatus(g, STATUS_FIRST_CAVITY), expected);
  EXPECT_EQ(countStatus(g, STATUS_UNCLASSIFIED), 0);
  EXPECT_EQ(g.status(0, 0, 0), STATUS_BULK);
  EXPECT_DOUBLE_EQ(g.cavityVolumes[0], expected * 0.125);
  EXPECT_FALSE(g.cavityFilled[0]);
  EXPECT_NE(output.find("\n <<INFO>> Threshold volume is 0"), std::string::npos);
  char line[128];
  std::snprintf(line, sizeof line, "\n <<INFO>> Cavity 0\tvol is %.4lf [A^3] \tnon filled", expected * 0.125);
  EXPECT_NE(output.find(line), std::string::npos) << output;
  // Every cavity point is listed once, and the list holds exactly the void's points.
  std::set<GridIndex> unique(g.cavityPoints[0].begin(), g.cavityPoints[0].end());
  EXPECT_EQ(unique.size(), g.cavityPoints[0].size());
  for (const GridIndex& p : unique) EXPECT_EQ(g.status(p[0], p[1], p[2]), STATUS_FIRST_CAVITY);
}

// The idebmap written from a status map of every kind of value, filled and unfilled cavity
// labels and values far out of range included, on a grid larger than the copy's blocks, against
// the rule point by point: inside, or in a filled cavity, is 0.
TEST(Cavities, IdebmapFromTheStatusMapPointByPoint) {
  KorvaneShared g(2, 80, test::boxAtoms(-9, 9), true, true);
  ASSERT_GT(g.nx, 40);
  g.cavityFilled = {true, false, true};
  const std::int16_t values[] = {STATUS_INSIDE, STATUS_UNCLASSIFIED, 0, -32768, 32767, -17,
                                 STATUS_FIRST_CAVITY, STATUS_FIRST_CAVITY + 1, STATUS_FIRST_CAVITY + 2,
                                 STATUS_FIRST_CAVITY + 3};
  std::uint32_t state = 12345;
  for (int i = 0; i < g.nx; ++i)
    for (int j = 0; j < g.ny; ++j)
      for (int k = 0; k < g.nz; ++k) {
        state = state * 1664525u + 1013904223u;
        g.status(i, j, k) = values[(state >> 16) % (sizeof values / sizeof values[0])];
      }
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    std::fill(g.idebmap.begin(), g.idebmap.end(), std::uint8_t{7});
    writeIdebmap(g, threads);
    int wrong = 0;
    for (int i = 0; i < g.nx; ++i)
      for (int j = 0; j < g.ny; ++j)
        for (int k = 0; k < g.nz; ++k) {
          const int v = g.status(i, j, k), cavity = v - STATUS_FIRST_CAVITY;
          const bool inside = v == STATUS_INSIDE || (cavity >= 0 && cavity < 3 && g.cavityFilled[cavity]);
          wrong += g.idebmap[g.debIndex(i, j, k)] != (inside ? 0 : 1);
        }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(Cavities, VolumeThresholdDecidesFilling) {
  for (bool fill : {false, true}) {
    SCOPED_TRACE(fill);
    Shell shell(1.6, true);
    KorvaneShared& g = shell.grid;
    quiet([&] { shell.surface.detectCavities(); });
    const double volume = g.cavityPoints.at(0).size() * g.side * g.side * g.side;
    const std::string output = quiet([&] { shell.surface.fillCavitiesByVolume(fill ? volume : volume - 0.01); });
    EXPECT_EQ(g.cavityFilled[0], fill);
    EXPECT_NE(output.find(fill ? "\tfilled" : "\tnon filled"), std::string::npos);
    for (const GridIndex& p : g.cavityPoints[0]) {
      EXPECT_EQ(halfStepsInside(g, p, 5), fill);
      EXPECT_EQ(g.idebmap[g.debIndex(p[0], p[1], p[2])], fill ? 0 : 1);
      // The corners of the point's cube: all inside once filled; before, the ones in the void
      // are outside.
      for (int c = 0; c < 8; ++c) {
        const int a = p[0] + (c & 1), b = p[1] + ((c >> 1) & 1), d = p[2] + (c >> 2);
        const double x = g.gridX[a] - g.halfSide - shell.hollow.centre[0];
        const double y = g.gridY[b] - g.halfSide - shell.hollow.centre[1];
        const double z = g.gridZ[d] - g.halfSide - shell.hollow.centre[2];
        const bool inVoid = x * x + y * y + z * z < shell.hollow.radius * shell.hollow.radius;
        if (fill || inVoid) {
          EXPECT_EQ(shell.surface.dualVertexOutside(a, b, d), fill ? 0 : 1);
        }
      }
      EXPECT_EQ(g.status(p[0], p[1], p[2]), STATUS_FIRST_CAVITY);  // filling keeps the label
    }
  }
}

// Accurate triangulation follows the filled lattice, the status-map vote does not.
TEST(Cavities, FilledVoidDisappearsOnlyFromTheAccurateMesh) {
  test::ScratchDirectory scratch;
  for (bool accurate : {true, false}) {
    SCOPED_TRACE(accurate);
    for (bool fill : {false, true}) {
      Shell shell(1.6, accurate);
      quiet([&] {
        shell.surface.detectCavities();
        shell.surface.fillCavitiesByVolume(fill ? 1000.0 : 0.0);
        shell.surface.triangulate(0.0, "shell.off");
      });
      // Two closed spheres (outer boundary and void) or one.
      std::set<int> used;
      std::map<std::pair<int, int>, int> edges;
      for (const auto& t : shell.surface.triangles)
        for (int v = 0; v < 3; ++v) {
          used.insert(t[v]);
          edges[{std::min(t[v], t[(v + 1) % 3]), std::max(t[v], t[(v + 1) % 3])}]++;
        }
      for (const auto& edge : edges) ASSERT_EQ(edge.second, 2);
      const int euler = static_cast<int>(used.size() - edges.size() + shell.surface.triangles.size());
      EXPECT_EQ(euler, fill && accurate ? 2 : 4);
    }
  }
}

TEST(Cavities, ShapeFilterFillsOnlyVoidsTooSmallForTheProbe) {
  Ball small{{-3.1, 0.05, 0.1}, 1.1, true}, large{{2.2, 0.05, 0.1}, 2.3, true};
  KorvaneShared g(2, 80, test::boxAtoms(-6.0, 6.3), true, true);
  SpheresSurface s(&g, {Ball{{0, 0, 0}, 6.0, false}, small, large});
  s.projectBGP = false;
  s.insideId = 5;
  s.keepWaterShapedCavities = true;
  std::string output = quiet([&] { test::castRays(s, true, 0.0); });
  ASSERT_EQ(g.cavityPoints.size(), 2u);
  EXPECT_EQ(static_cast<int>(g.cavityPoints[0].size()), pointsInside(g, small));
  EXPECT_EQ(static_cast<int>(g.cavityPoints[1].size()), pointsInside(g, large));
  EXPECT_TRUE(g.cavityFilled[0]);
  EXPECT_FALSE(g.cavityFilled[1]);
  EXPECT_EQ(countStatus(g, STATUS_SHAPE_MARK), 0);
  EXPECT_EQ(countStatus(g, STATUS_FIRST_CAVITY), pointsInside(g, small));
  EXPECT_EQ(countStatus(g, STATUS_FIRST_CAVITY + 1), pointsInside(g, large));
  for (const GridIndex& p : g.cavityPoints[0]) EXPECT_TRUE(halfStepsInside(g, p, 5));
  for (const GridIndex& p : g.cavityPoints[1]) EXPECT_FALSE(halfStepsInside(g, p, 5));
  EXPECT_NE(output.find("\n <<INFO>> Performing cavities shape filtering.. Probe radius is 1.4 [A], grid points 3"
                        "\n <<INFO>> Cavity 0 Under analysis...Filled\n <<INFO>> Cavity 1 Under analysis...Non filled"),
            std::string::npos)
      << output;

  // A second pass reports the filled void as already filled and leaves it alone.
  output = quiet([&] { s.filterCavityShapes(); });
  EXPECT_NE(output.find("\n <<INFO>> Cavity 0 already filled"), std::string::npos);
  EXPECT_EQ(countStatus(g, STATUS_SHAPE_MARK), 0);
}

// ---------------------------------------------------------------------------------------------
// Hand-made status maps on a grid of side 0.5: everything inside except the border layer
// (the bulk) and the points a test opens.

struct HandMap {
  HandMap() : grid(2, 80, test::boxAtoms(-6, 6), true, true), surface(&grid, {}) {
    surface.insideId = 5;
    surface.accurateTriangulation = false;
    for (int i = 0; i < grid.nx; ++i)
      for (int j = 0; j < grid.ny; ++j)
        for (int k = 0; k < grid.nz; ++k) {
          const bool border = i == 0 || j == 0 || k == 0 || i == grid.nx - 1 || j == grid.ny - 1 || k == grid.nz - 1;
          grid.status(i, j, k) = border ? STATUS_UNCLASSIFIED : STATUS_INSIDE;
        }
  }
  void open(int i, int j, int k) { grid.status(i, j, k) = STATUS_UNCLASSIFIED; }
  KorvaneShared grid;
  SpheresSurface surface;
};

TEST(CavitiesHandMade, DiagonalContactKeepsRegionsApart) {
  HandMap m;
  m.open(5, 5, 5);
  m.open(6, 6, 5);  // shares only an edge with the first
  m.open(7, 7, 7);  // shares only a corner with the second
  m.open(8, 7, 7);  // face neighbour of the third
  int cavities = 0;
  quiet([&] { cavities = m.surface.detectCavities(); });
  ASSERT_EQ(cavities, 3);
  EXPECT_EQ(m.grid.cavityPoints[0], (std::vector<GridIndex>{{5, 5, 5}}));
  EXPECT_EQ(m.grid.cavityPoints[1], (std::vector<GridIndex>{{6, 6, 5}}));
  EXPECT_EQ(m.grid.cavityPoints[2], (std::vector<GridIndex>{{7, 7, 7}, {8, 7, 7}}));
  EXPECT_EQ(m.grid.status(8, 7, 7), STATUS_FIRST_CAVITY + 2);
  EXPECT_EQ(m.grid.cavityVolumes, std::vector<double>(3, 0.0));
  EXPECT_EQ(m.grid.cavityFilled, std::vector<bool>(3, false));
}

TEST(CavitiesHandMade, VolumesAndThresholds) {
  struct Case {
    double threshold;
    bool smallFilled, largeFilled;
    const char* thresholdLine;
  };
  const Case cases[] = {
      {11.4, true, false, "\n <<INFO>> Threshold volume is 11.4"},
      {0.625, true, false, "\n <<INFO>> Threshold volume is 0.625"},  // equal volume fills
      {0.6, false, false, "\n <<INFO>> Threshold volume is 0.6"},
      {12.5, true, true, "\n <<INFO>> Threshold volume is 12.5"},
      {-1, true, false, "\n <<WARNING>> Cannot fill with a negative volume. Setting 11.4\n <<INFO>> Threshold volume is 11.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    HandMap m;
    for (int i = 3; i < 8; ++i) m.open(i, 4, 4);  // 5 points
    for (int i = 10; i < 20; ++i)
      for (int j = 10; j < 20; ++j) m.open(i, j, 12);  // 100 points
    std::string output = quiet([&] {
      ASSERT_EQ(m.surface.detectCavities(), 2);
      m.surface.fillCavitiesByVolume(c.threshold);
    });
    EXPECT_DOUBLE_EQ(m.grid.cavityVolumes[0], 0.625);
    EXPECT_DOUBLE_EQ(m.grid.cavityVolumes[1], 12.5);
    EXPECT_EQ(m.grid.cavityFilled[0], c.smallFilled);
    EXPECT_EQ(m.grid.cavityFilled[1], c.largeFilled);
    EXPECT_NE(output.find(c.thresholdLine), std::string::npos) << output;
    EXPECT_NE(output.find(std::string("\n <<INFO>> Cavity 0\tvol is 0.6250 [A^3] \t") +
                          (c.smallFilled ? "filled" : "non filled")),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(std::string("\n <<INFO>> Cavity 1\tvol is 12.5000 [A^3] \t") +
                          (c.largeFilled ? "filled" : "non filled")),
              std::string::npos);
  }
}

TEST(CavitiesHandMade, NoVoidAndNoOutsideGiveZeroCavities) {
  HandMap m;
  std::string output = quiet([&] {
    EXPECT_EQ(m.surface.detectCavities(), 0);
    m.surface.fillCavitiesByVolume(11.4);
  });
  EXPECT_EQ(output, "\n <<INFO>> Threshold volume is 11.4");
  const int n = m.grid.nx;
  EXPECT_EQ(countStatus(m.grid, STATUS_BULK), n * n * n - (n - 2) * (n - 2) * (n - 2));

  // Without any unclassified point there is no bulk region either.
  HandMap closed;
  for (int i = 0; i < closed.grid.nx; ++i)
    for (int j = 0; j < closed.grid.ny; ++j)
      for (int k = 0; k < closed.grid.nz; ++k) closed.grid.status(i, j, k) = STATUS_INSIDE;
  quiet([&] { EXPECT_EQ(closed.surface.detectCavities(), 0); });
  EXPECT_TRUE(closed.grid.cavityPoints.empty());
  EXPECT_TRUE(closed.grid.cavityVolumes.empty());
}

// Regions on the grid's faces and corners: the point fill and the probe window are clipped to
// the maps.
TEST(CavitiesHandMade, RegionsOnTheGridBorderAreClipped) {
  HandMap m;
  m.surface.accurateTriangulation = true;
  ASSERT_TRUE(m.surface.dualVertexOutside.allocate(m.grid.nx, m.grid.ny, m.grid.nz, 1));
  const int n = m.grid.nx;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) m.grid.status(i, j, k) = STATUS_INSIDE;
  m.open(0, 0, 0);  // the bulk: first in scan order
  m.open(0, 5, 5);
  m.open(n - 2, n - 1, n - 1);
  m.open(n - 1, n - 1, n - 1);
  quiet([&] {
    ASSERT_EQ(m.surface.detectCavities(), 2);
    m.surface.fillCavitiesByVolume(0.0);
    m.surface.filterCavityShapes();
  });
  EXPECT_TRUE(m.grid.cavityFilled[0]);
  EXPECT_TRUE(m.grid.cavityFilled[1]);
  EXPECT_EQ(m.grid.eps(0, 5, 5, 0), 5);
  EXPECT_EQ(m.grid.eps(0, 4, 5, 1), 5);
  EXPECT_EQ(m.grid.eps(n - 1, n - 1, n - 1, 2), 5);
  EXPECT_EQ(m.grid.eps(n - 3, n - 1, n - 1, 0), 5);
  EXPECT_EQ(m.grid.idebmap[m.grid.debIndex(n - 1, n - 1, n - 1)], 0);
  EXPECT_EQ(m.surface.dualVertexOutside(n - 1, n - 1, n - 1), 0);
  EXPECT_EQ(m.surface.dualVertexOutside(1, 6, 6), 0);
  EXPECT_EQ(countStatus(m.grid, STATUS_SHAPE_MARK), 0);
}

// A probe smaller than a grid step fits in a single point (m = 2, b = 1, window [P - 1, P]).
TEST(CavitiesHandMade, SmallProbeFitsInOnePoint) {
  HandMap m;
  m.open(10, 10, 10);
  m.surface.setProbeRadius(0.4);
  const std::string output = quiet([&] {
    m.surface.detectCavities();
    m.surface.fillCavitiesByVolume(0.0);
    m.surface.filterCavityShapes();
  });
  EXPECT_NE(output.find(" Probe radius is 0.4 [A], grid points 1"), std::string::npos);
  EXPECT_FALSE(m.grid.cavityFilled.at(0));
}

TEST(CavitiesHandMade, ProbeWindowOfOnePointFourAtHalfAngstrom) {
  HandMap m;
  // A 5x5x5 block: the 1.4 A probe (2.8 steps) needs offsets up to 2 in each direction, so it
  // fits only at the block centre; a 4x5x5 block has no such point.
  for (int i = 5; i < 10; ++i)
    for (int j = 5; j < 10; ++j)
      for (int k = 5; k < 10; ++k) m.open(i, j, k);
  for (int i = 13; i < 17; ++i)
    for (int j = 5; j < 10; ++j)
      for (int k = 5; k < 10; ++k) m.open(i, j, k);
  const std::string output = quiet([&] {
    ASSERT_EQ(m.surface.detectCavities(), 2);
    m.surface.fillCavitiesByVolume(0.0);
    std::cout << "\n <<INFO>> Performing cavities shape filtering..";
    m.surface.filterCavityShapes();
  });
  EXPECT_NE(output.find("filtering.. Probe radius is 1.4 [A], grid points 3"), std::string::npos) << output;
  EXPECT_FALSE(m.grid.cavityFilled[0]);
  EXPECT_TRUE(m.grid.cavityFilled[1]);
  EXPECT_EQ(countStatus(m.grid, STATUS_SHAPE_MARK), 0);
}

// The labelling as defined: scan x, y, z for the first unclassified point, label its region
// breadth first (neighbours +x, +y, +z, -x, -y, -z, labelled when first reached) and go on.
struct ScanAndFill {
  std::vector<std::int16_t> status;
  std::vector<std::vector<GridIndex>> cavities;
};
ScanAndFill scanAndFill(const KorvaneShared& g) {
  ScanAndFill r;
  r.status.assign(g.status.data(), g.status.data() + g.status.size());
  const auto at = [&](int i, int j, int k) -> std::int16_t& { return r.status[g.status.index(i, j, k)]; };
  std::int16_t label = STATUS_UNCLASSIFIED;
  for (int i = 0; i < g.nx; ++i)
    for (int j = 0; j < g.ny; ++j)
      for (int k = 0; k < g.nz; ++k) {
        if (at(i, j, k) != STATUS_UNCLASSIFIED) continue;
        ++label;
        std::vector<GridIndex> order{{i, j, k}};
        at(i, j, k) = label;
        for (std::size_t n = 0; n < order.size(); ++n) {
          const GridIndex p = order[n];
          for (int step : {1, -1})
            for (int d = 0; d < 3; ++d) {
              GridIndex q = p;
              q[d] += step;
              if (q[d] < 0 || q[d] >= (d == 0 ? g.nx : d == 1 ? g.ny : g.nz)) continue;
              if (at(q[0], q[1], q[2]) != STATUS_UNCLASSIFIED) continue;
              at(q[0], q[1], q[2]) = label;
              order.push_back(q);
            }
        }
        if (label > STATUS_BULK) r.cavities.push_back(order);
      }
  return r;
}

// Random maps of many regions, from sparse to nearly solid, on grids whose sides differ: the
// labels of every point and each cavity's point order are those of the scan-and-fill, for any
// number of workers.
TEST(CavitiesHandMade, RandomMapsAreLabelledAsTheScanAndFillLabelsThem) {
  std::uint64_t state = 12345;
  const auto random = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  for (double solid : {0.3, 0.55, 0.7, 0.9}) {
    KorvaneShared g(2, 80, test::boxAtoms(-4, 3), false, true);
    ASSERT_GT(g.nx * g.ny * g.nz, 3000);
    for (std::size_t n = 0; n < g.status.size(); ++n)
      g.status.data()[n] = random() < solid ? STATUS_INSIDE : STATUS_UNCLASSIFIED;
    const ScanAndFill expected = scanAndFill(g);
    const std::vector<std::int16_t> before(g.status.data(), g.status.data() + g.status.size());
    for (int threads : {1, 3}) {
      std::copy(before.begin(), before.end(), g.status.data());
      const int cavities = detectCavities(g, threads);
      ASSERT_EQ(cavities, static_cast<int>(expected.cavities.size())) << solid;
      ASSERT_TRUE(std::equal(expected.status.begin(), expected.status.end(), g.status.data())) << solid;
      ASSERT_EQ(g.cavityPoints, expected.cavities) << solid << " " << threads;
    }
  }
}

// Isolated points make more regions than the 16-bit status map can label.
TEST(CavitiesHandMade, TooManyRegionsStopTheRun) {
  KorvaneShared g(2, 80, test::boxAtoms(-9, 9), false, true);
  for (int i = 0; i < g.nx; ++i)
    for (int j = 0; j < g.ny; ++j)
      for (int k = 0; k < g.nz; ++k) g.status(i, j, k) = (i + j + k) % 2 ? STATUS_UNCLASSIFIED : STATUS_INSIDE;
  ASSERT_GT(g.nx * g.ny * g.nz / 2, INT16_MAX);
  EXPECT_EQ(test::errorOf([&] { detectCavities(g, 2); }), "Too many outside regions for the status map, stopping");
}

TEST(CavitiesHandMade, WithoutStatusMapNothingIsDetected) {
  KorvaneShared g(2, 80, test::boxAtoms(-2, 2), true, false);
  SpheresSurface s(&g, {});
  quiet([&] { EXPECT_EQ(s.detectCavities(), 0); });
  EXPECT_TRUE(g.cavityPoints.empty());
}

}  // namespace
}  // namespace varnelo
