#ifndef VARNELO_TESTS_SES_FIXTURE_H
#define VARNELO_TESTS_SES_FIXTURE_H

// Helpers of the solvent-excluded surface tests: a grid object plus a built surface, optionally
// cast into maps, with the console output captured.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "grid/korvane_shared.h"
#include "grid/numeric.h"
#include "ses/connolly_surface.h"
#include "surface/workers.h"

namespace varnelo::test {

struct SesRun {
  std::unique_ptr<KorvaneShared> grid;
  std::unique_ptr<ConnollySurface> surface;
  std::string output;  // console output of the build (and of the casting, when cast)
};

struct SesOptions {
  double scale = 4;
  double probeRadius = 1.4;
  bool cast = true;
  bool project = false;
  int threads = 2;
};

inline Atom atomAt(double x, double y, double z, double r) {
  Atom a;
  a.pos[0] = x;
  a.pos[1] = y;
  a.pos[2] = z;
  a.radius = r;
  return a;
}

// Pads a molecule to the four atoms the grid needs with zero-radius atoms at the first centre;
// they are hidden inside that atom and add no patch.
inline std::vector<Atom> padded(std::vector<Atom> atoms) {
  const Atom first = atoms[0];
  while (atoms.size() < 4) atoms.push_back(atomAt(first.pos[0], first.pos[1], first.pos[2], 0));
  return atoms;
}

// Options of a run that projects its boundary points.
inline SesOptions projecting(double scale, int threads = 2) {
  SesOptions o;
  o.scale = scale;
  o.project = true;
  o.threads = threads;
  return o;
}

inline void finishRun(SesRun& run, const SesOptions& o) {
  run.surface = std::make_unique<ConnollySurface>(run.grid.get());
  run.surface->insideId = 5;
  run.surface->setProbeRadius(o.probeRadius);
  run.surface->projectBGP = o.project;
  run.surface->accurateTriangulation = false;
  testing::internal::CaptureStdout();
  run.surface->buildSurface();
  if (o.cast) {
    run.surface->computeGridMaps(false, 11.4, o.threads);
  }
  run.output = testing::internal::GetCapturedStdout();
}

inline SesRun runSes(const std::vector<Atom>& atoms, const SesOptions& o = SesOptions()) {
  resetRandomUniform();
  SesRun run;
  testing::internal::CaptureStdout();
  run.grid = std::make_unique<KorvaneShared>(o.scale, 80, atoms, true, true);
  testing::internal::GetCapturedStdout();
  finishRun(run, o);
  return run;
}

inline SesRun runSesFile(const std::string& path, const SesOptions& o = SesOptions()) {
  resetRandomUniform();
  SesRun run;
  testing::internal::CaptureStdout();
  run.grid = std::make_unique<KorvaneShared>(o.scale, 80, path, true, true);
  testing::internal::GetCapturedStdout();
  finishRun(run, o);
  return run;
}

inline int countType(const ConnollySurface& s, int type) {
  int n = 0;
  for (const auto& c : s.cells) n += c->patchType == type;
  return n;
}

// The crossings of a line with every patch, tested one by one without any index, box or arc
// range: what intersectRay must find through its panel grid, in increasing t.
inline std::vector<double> crossingsOfEveryPatch(const ConnollySurface& s, const double start[3],
                                                 const double direction[3]) {
  std::vector<double> found;
  for (const auto& cell : s.cells) {
    double t[4];
    int count = 0;
    if (!s.intersectPatch(start, direction, *cell, t, &count)) continue;
    for (int n = 0; n < count; ++n) {
      const double x[3] = {start[0] + t[n] * direction[0], start[1] + t[n] * direction[1],
                           start[2] + t[n] * direction[2]};
      if (s.isInsideConnollyCell(*cell, x)) found.push_back(t[n]);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Casts every `stride`-th line of the three panels (from line (first, first + 1) on) through
// intersectRay and compares its crossings with those of every patch, which must come in
// increasing t. `onPanel` runs once each panel's index is prepared. Returns the crossings seen.
inline long expectPanelLinesCrossEveryPatch(ConnollySurface& s, const KorvaneShared& g, int first, int stride,
                                            const std::string& label,
                                            const std::function<void(int)>& onPanel = {}) {
  const int axes[3][3] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};  // ray, row, column of each panel
  const int sizes[3] = {g.nx, g.ny, g.nz};
  long crossings = 0;
  for (int panel = 0; panel < 3; ++panel) {
    s.panel = panel;
    s.prepareRayPanel();
    if (onPanel) onPanel(panel);
    const int ray = axes[panel][0], row = axes[panel][1], column = axes[panel][2];
    for (int a = first; a < sizes[row]; a += stride)
      for (int b = first + 1; b < sizes[column]; b += stride) {
        double start[3], end[3];
        start[row] = end[row] = g.gridCoordinate(row, a);
        start[column] = end[column] = g.gridCoordinate(column, b);
        start[ray] = g.gridCoordinate(ray, 0);
        end[ray] = g.gridCoordinate(ray, sizes[ray] - 1);
        const double direction[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
        IntersectionList list;
        s.intersectRay(start, end, list, 0);
        const std::vector<double> expected = crossingsOfEveryPatch(s, start, direction);
        const std::string where = label + " panel " + std::to_string(panel) + " line " + std::to_string(a) + "," +
                                  std::to_string(b);
        EXPECT_EQ(list.size(), expected.size()) << where;
        if (list.size() != expected.size()) continue;
        for (std::size_t n = 0; n < expected.size(); ++n) {
          EXPECT_NEAR(list[n].first, expected[n], 1e-11) << where;
          if (n > 0) {
            EXPECT_LE(list[n - 1].first, list[n].first) << where;
          }
        }
        crossings += static_cast<long>(expected.size());
      }
  }
  s.releaseRayPanel();
  return crossings;
}

}  // namespace varnelo::test

#endif
