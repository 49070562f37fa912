#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ses/connolly_surface.h"
#include "ses_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

// Ray, row and column axes of the engine's panels.
constexpr int kAxes[3][3] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};

struct Line {
  double start[3], end[3];
};

// Line (a, b) of a panel moved across by `shift` on both axes, as the caster lays out its first
// pass (shift 0), its accurate pass (about minus half a grid side) and its re-cast lines (a few
// hundredths of an angstrom).
Line panelLine(const KorvaneShared& g, int panel, int a, int b, double shift) {
  const int ray = kAxes[panel][0], row = kAxes[panel][1], column = kAxes[panel][2];
  const int sizes[3] = {g.nx, g.ny, g.nz};
  Line line;
  line.start[row] = line.end[row] = g.gridCoordinate(row, a) + shift;
  line.start[column] = line.end[column] = g.gridCoordinate(column, b) + shift;
  line.start[ray] = g.gridCoordinate(ray, 0);
  line.end[ray] = g.gridCoordinate(ray, sizes[ray] - 1);
  return line;
}

// The crossings intersectRay reports against those of every patch tested alone: the same count
// and, up to the rounding of the torus roots (found there on the whole clipping chord), the
// same values. Returns the number of crossings.
long expectEveryPatchCrossings(const ConnollySurface& s, const Line& line, const std::string& where) {
  const double direction[3] = {line.end[0] - line.start[0], line.end[1] - line.start[1], line.end[2] - line.start[2]};
  IntersectionList list;
  s.intersectRay(line.start, line.end, list, 0);
  const std::vector<double> expected = test::crossingsOfEveryPatch(s, line.start, direction);
  EXPECT_EQ(list.size(), expected.size()) << where;
  if (list.size() != expected.size()) return 0;
  for (std::size_t n = 0; n < expected.size(); ++n) EXPECT_NEAR(list[n].first, expected[n], 1e-11) << where;
  return static_cast<long>(expected.size());
}

TEST(SesRayIntersect, ShiftedLinesAndOtherProbesLoseNoCrossing) {
  struct Case {
    const char* file;
    double probe;
  };
  // Probes smaller and larger than water change which saddles are thin, spindle or grazed.
  const Case cases[] = {{"1ajj.xyzr", 1.0}, {"1ajj.xyzr", 1.4}, {"helix0.xyzr", 2.2}};
  for (const Case& c : cases) {
    test::SesOptions o;
    o.scale = 2;
    o.cast = false;
    o.probeRadius = c.probe;
    auto run = test::runSesFile(test::dataFile(c.file), o);
    ConnollySurface& s = *run.surface;
    const KorvaneShared& g = *run.grid;
    const int sizes[3] = {g.nx, g.ny, g.nz};
    const double shifts[] = {0.0, 0.0073, -0.0091, -g.halfSide + 1e-3};
    long crossings = 0;
    for (int panel = 0; panel < 3; ++panel) {
      s.panel = panel;
      s.prepareRayPanel();
      const int row = kAxes[panel][1], column = kAxes[panel][2];
      for (int a = 1; a < sizes[row]; a += 4)
        for (int b = 2; b < sizes[column]; b += 4)
          for (const double shift : shifts) {
            const std::string where = std::string(c.file) + " probe " + std::to_string(c.probe) + " panel " +
                                      std::to_string(panel) + " line " + std::to_string(a) + "," +
                                      std::to_string(b) + " shift " + std::to_string(shift);
            crossings += expectEveryPatchCrossings(s, panelLine(g, panel, a, b, shift), where);
          }
    }
    s.releaseRayPanel();
    EXPECT_GT(crossings, 1000) << c.file;
  }
}

// A worker keeps what it learnt about a row of the panel grid from one ray to the next. Two
// surfaces over the same grid (other probe, so other patches in the same buckets) and a panel
// grid rebuilt for another panel and back must each be answered from their own patches, with
// the same lines alternating between them on one thread.
TEST(SesRayIntersect, AlternatingSurfacesAndRebuiltPanelsAnswerFromTheirOwnPatches) {
  test::SesOptions o;
  o.scale = 2;
  o.cast = false;
  auto water = test::runSesFile(test::dataFile("1ajj.xyzr"), o);
  o.probeRadius = 1.9;
  auto wide = test::runSesFile(test::dataFile("1ajj.xyzr"), o);
  ConnollySurface& a = *water.surface;
  ConnollySurface& b = *wide.surface;
  const KorvaneShared& g = *water.grid;
  ASSERT_EQ(g.nx, wide.grid->nx);
  long crossings = 0;
  for (int panel = 0; panel < 3; ++panel) {
    a.panel = b.panel = panel;
    a.prepareRayPanel();
    b.prepareRayPanel();
    const int sizes[3] = {g.nx, g.ny, g.nz};
    const int row = kAxes[panel][1], column = kAxes[panel][2];
    for (int r = 3; r < sizes[row]; r += 7)
      for (int c = 0; c < sizes[column]; c += 3) {
        const Line line = panelLine(g, panel, r, c, 0);
        const std::string where = "panel " + std::to_string(panel) + " line " + std::to_string(r) + "," +
                                  std::to_string(c);
        crossings += expectEveryPatchCrossings(a, line, "water " + where);
        crossings += expectEveryPatchCrossings(b, line, "wide " + where);
        crossings += expectEveryPatchCrossings(a, line, "water again " + where);
      }
    // The same lines after the grid of `a` went through another panel.
    a.panel = (panel + 1) % 3;
    a.prepareRayPanel();
    a.panel = panel;
    a.prepareRayPanel();
    for (int r = 3; r < sizes[row]; r += 7)
      crossings += expectEveryPatchCrossings(a, panelLine(g, panel, r, r % sizes[column], 0),
                                             "rebuilt panel " + std::to_string(panel));
  }
  a.releaseRayPanel();
  b.releaseRayPanel();
  EXPECT_GT(crossings, 1000);
}

}  // namespace
}  // namespace varnelo
