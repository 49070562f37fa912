// The axial ray loop turns candidates away by bounds of their patches (for a vertex cell, the caps
// its clipping planes keep of its sphere) before any root is found. The rays that test those
// bounds hardest graze the spheres, pass through the circles where the clipping planes cut them,
// and sit on the boxes' edges: on each, the crossings must be those of every cell of the ray's
// panel-grid cell, bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "skin_support.h"
#include "surface/panel_axes.h"

namespace varnelo {
namespace {

using test::dataFile;
using test::makeSkin;
using test::readAtoms;


// Casts the panel's ray at transverse position `at` across the whole grid and requires the
// crossings of every cell of its bin, bit for bit; adds their number to `crossings`.
void castAcrossTheGrid(const SkinSurface& skin, const std::array<double, 2>& at, const PanelAxes& axes, int axis,
                       const std::vector<double>& along, long& crossings) {
  double start[3], end[3];
  start[axes.row] = end[axes.row] = at[0];
  start[axes.column] = end[axes.column] = at[1];
  start[axis] = along.front();
  end[axis] = along.back();
  IntersectionList list;
  skin.intersectRay(start, end, list, 0);
  const IntersectionList expected = test::everyCellOfTheBin(skin, start, end, axis);
  ASSERT_EQ(list.size(), expected.size()) << "axis " << axis << " at " << at[0] << " " << at[1];
  for (std::size_t k = 0; k < list.size(); ++k)
    ASSERT_EQ(std::memcmp(&list[k].first, &expected[k].first, sizeof(double)), 0)
        << "axis " << axis << " at " << at[0] << " " << at[1];
  crossings += static_cast<long>(list.size());
}

// Builds the skin of each case (a molecule, a shrink factor, how many cells of a kind to aim at)
// and, on each panel with its ray index prepared, casts across the grid every ray raysOf(cell,
// axes) gives for each cell that aims(cell, aimed, cap) picks (aimed: counters for the panel,
// cap: the case's count). The rays meet the surface, so the comparison is not between empty lists.
template <class Aims, class Rays>
void castAtCellsOnEveryPanel(Aims aims, Rays raysOf) {
  struct Case {
    const char* file;
    double shrink;
    int cellsAimed;  // the first ones of each kind aimed at
  };
  const Case cases[] = {{"spheres2.xyzr", 0.45, 10}, {"tetra4.xyzr", 0.45, 10}, {"tetra4.xyzr", 0.9, 10},
                        {"tetra4.xyzr", 0.1, 10}, {"1ajj.xyzr", 0.45, 40}, {"helix0.xyzr", 0.3, 25}};
  constexpr int RAY_AXIS[3] = {0, 2, 1};
  for (const Case& c : cases) {
    test::SkinRun run = makeSkin(readAtoms(dataFile(c.file)), 2, false, false, 2, c.shrink);
    ASSERT_TRUE(run.built) << c.file;
    SkinSurface& skin = *run.skin;
    const KorvaneShared& g = *run.grid;
    const std::vector<double>* coordinates[3] = {&g.gridX, &g.gridY, &g.gridZ};
    long crossings = 0;
    for (int panel = 0; panel < 3; ++panel) {
      SCOPED_TRACE(testing::Message() << c.file << " panel " << panel);
      skin.panel = panel;
      test::quiet([&] { skin.prepareRayPanel(); });
      const PanelAxes axes = panelAxes(panel);
      const int axis = RAY_AXIS[panel];
      int aimed[2] = {0, 0};
      for (const MixedCell* cell : skin.cells()) {
        if (!aims(*cell, aimed, c.cellsAimed)) continue;
        for (const auto& at : raysOf(*cell, axes)) {
          castAcrossTheGrid(skin, at, axes, axis, *coordinates[axis], crossings);
          if (testing::Test::HasFatalFailure()) return;
        }
      }
      skin.releaseRayPanel();
    }
    EXPECT_GT(crossings, 0) << c.file;
  }
}

// Transverse positions (row, column) of the rays aimed at one vertex cell's sphere.
std::vector<std::array<double, 2>> raysAt(const Del0Cell& cell, const PanelAxes& axes) {
  const double* q = cell.quadric.data();
  const double c[3] = {-q[9] / q[0], -q[8] / q[0], -q[6] / q[0]};
  const double r = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2] - q[3] / q[0]);
  const int a = axes.row, b = axes.column;
  std::vector<std::array<double, 2>> at;
  // Grazing: just inside, on and just outside the silhouette.
  for (double scale : {1 - 1e-6, 1 - 1e-13, 1.0, 1 + 1e-13})
    for (int k = 0; k < 16; ++k) {
      const double angle = 2 * M_PI * k / 16 + 0.1;
      at.push_back({c[a] + scale * r * std::cos(angle), c[b] + scale * r * std::sin(angle)});
    }
  // On the box's edges and the doubles next to them.
  for (double u : {c[a] - r, c[a] + r})
    for (double toward : {-1e300, 1e300}) at.push_back({std::nextafter(u, toward), c[b]});
  // Through the circles where the clipping planes cut the sphere (the caps' extreme points).
  for (const double* plane : cell.clippingPlanes) {
    const double n[3] = {plane[0], plane[1], plane[2]};
    const double nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    const double s = n[0] * c[0] + n[1] * c[1] + n[2] * c[2] + plane[3];
    const double rho2 = r * r - s * s / nn;
    if (!(nn > 0) || rho2 <= 0) continue;
    const double m[3] = {c[0] - s * n[0] / nn, c[1] - s * n[1] / nn, c[2] - s * n[2] / nn};
    // An orthonormal pair across n.
    const double length = std::sqrt(nn);
    const double unit[3] = {n[0] / length, n[1] / length, n[2] / length};
    double e1[3] = {0, 0, 0};
    e1[std::fabs(unit[0]) < 0.9 ? 0 : 1] = 1;
    const double along = e1[0] * unit[0] + e1[1] * unit[1] + e1[2] * unit[2];
    for (int d = 0; d < 3; ++d) e1[d] -= along * unit[d];
    const double l1 = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
    for (double& x : e1) x /= l1;
    const double e2[3] = {unit[1] * e1[2] - unit[2] * e1[1], unit[2] * e1[0] - unit[0] * e1[2],
                          unit[0] * e1[1] - unit[1] * e1[0]};
    const double rho = std::sqrt(rho2);
    for (int k = 0; k < 12; ++k) {
      const double angle = 2 * M_PI * k / 12;
      double x[3];
      for (int d = 0; d < 3; ++d) x[d] = m[d] + rho * (std::cos(angle) * e1[d] + std::sin(angle) * e2[d]);
      for (double nudge : {0.0, 1e-9, -1e-9}) at.push_back({x[a] + nudge, x[b] - nudge});
    }
  }
  return at;
}

TEST(SkinRaysCull, RaysAtTheBoundsOfTheSpheresGiveTheCrossingsOfEveryCellOfTheirBin) {
  castAtCellsOnEveryPanel(
      [](const MixedCell& cell, int aimed[2], int cap) {
        return cell.patchType == SKIN_VERTEX_CELL && cell.hasPatch() && aimed[0]++ < cap;
      },
      [](const MixedCell& cell, const PanelAxes& axes) { return raysAt(static_cast<const Del0Cell&>(cell), axes); });
}

// Transverse positions (row, column) of the rays aimed at an edge or facet cell: its corners, the
// doubles next to them along both diagonals (where the octagon of the corners' hull is tight), the
// midpoints of every pair of corners (the hull's edges and chords), and a lattice over its box
// that reaches past the hull's cut-off box corners.
std::vector<std::array<double, 2>> raysAtCorners(const MixedCell& cell, const PanelAxes& axes) {
  const int a = axes.row, b = axes.column;
  std::vector<std::array<double, 2>> at;
  double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
  for (const double* p : cell.corners) {
    const double u = p[a], v = p[b];
    lo[0] = std::min(lo[0], u), hi[0] = std::max(hi[0], u);
    lo[1] = std::min(lo[1], v), hi[1] = std::max(hi[1], v);
    at.push_back({u, v});
    for (double step : {1e-13, 1e-9})
      for (int sign : {-1, 1}) {
        const double e = sign * step * (1 + std::fabs(u) + std::fabs(v));
        at.push_back({u + e, v + e});  // along row + column
        at.push_back({u + e, v - e});  // along row - column
        at.push_back({std::nextafter(u, sign * 1e300), std::nextafter(v, -sign * 1e300)});
      }
  }
  for (std::size_t i = 0; i < cell.corners.size(); ++i)
    for (std::size_t j = i + 1; j < cell.corners.size(); ++j)
      at.push_back({(cell.corners[i][a] + cell.corners[j][a]) / 2, (cell.corners[i][b] + cell.corners[j][b]) / 2});
  constexpr int STEPS = 9;
  for (int i = 0; i <= STEPS; ++i)
    for (int j = 0; j <= STEPS; ++j)
      at.push_back({lo[0] + (hi[0] - lo[0]) * i / STEPS, lo[1] + (hi[1] - lo[1]) * j / STEPS});
  return at;
}

TEST(SkinRaysCull, RaysAtTheCornersOfEdgeAndFacetCellsGiveTheCrossingsOfEveryCellOfTheirBin) {
  castAtCellsOnEveryPanel(
      [](const MixedCell& cell, int aimed[2], int cap) {
        const int type = cell.patchType;
        if ((type != SKIN_EDGE_CELL && type != SKIN_FACET_CELL) || !cell.hasPatch() || cell.corners.empty()) return false;
        return aimed[type == SKIN_FACET_CELL]++ < cap;
      },
      [](const MixedCell& cell, const PanelAxes& axes) { return raysAtCorners(cell, axes); });
}

}  // namespace
}  // namespace varnelo
