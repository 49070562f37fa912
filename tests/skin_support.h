#ifndef VARNELO_TESTS_SKIN_SUPPORT_H
#define VARNELO_TESTS_SKIN_SUPPORT_H

// Shared set-up of the skin suites: a grid object from atoms and a built skin on it.

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "grid/korvane_shared.h"
#include "grid/numeric.h"
#include "skin/skin_surface.h"
#include "surface/workers.h"
#include "support/test_support.h"

namespace varnelo::test {

inline std::vector<Atom> readAtoms(const std::string& path) {
  std::ifstream in(path);
  std::vector<Atom> atoms;
  Atom a;
  while (in >> a.pos[0] >> a.pos[1] >> a.pos[2] >> a.radius) atoms.push_back(a);
  return atoms;
}

inline Atom atom(double x, double y, double z, double r) {
  Atom a;
  a.pos[0] = x;
  a.pos[1] = y;
  a.pos[2] = z;
  a.radius = r;
  return a;
}

struct SkinRun {
  std::unique_ptr<KorvaneShared> grid;
  std::unique_ptr<SkinSurface> skin;
  bool built = false;
};

// Builds the skin of `atoms` (shrink 0.45) on a grid of the given scale; casts the maps when asked.
inline SkinRun makeSkin(const std::vector<Atom>& atoms, double scale, bool cast, bool project = false,
                        int threads = 2, double shrink = 0.45) {
  resetRandomUniform();
  SkinRun run;
  run.grid = std::make_unique<KorvaneShared>(scale, 80, atoms, true, true);
  run.skin = std::make_unique<SkinSurface>(run.grid.get());
  run.skin->setShrinkFactor(shrink);
  run.skin->insideId = 5;
  run.skin->projectBGP = project;
  run.skin->accurateTriangulation = false;
  run.built = run.skin->buildSurface();
  if (cast) {
    run.skin->computeGridMaps(false, 11.4, threads);
  }
  return run;
}

// The crossings of the segment (along `axis`) with every cell of its panel-grid cell, each tested
// alone, in increasing t: what intersectRay must give, bit for bit.
inline IntersectionList everyCellOfTheBin(const SkinSurface& skin, const double start[3], const double end[3], int axis) {
  IntersectionList expected;
  const double dir[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
  double table[30];
  SkinSurface::rayCoefficients(start, dir, table);
  for (const int id : skin.panelBins().bucketAt(start)) {
    const MixedCell& cell = *skin.cells()[id];
    double t[2];
    if (!SkinSurface::intersectQuadric(cell.quadric.data(), table, &t[0], &t[1])) continue;
    for (double tk : t) {
      double p[3] = {start[0], start[1], start[2]};
      p[axis] = start[axis] + tk * dir[axis];
      if (skin.isInsideMixedCell(cell, p)) expected.emplace_back(tk, nullptr);
    }
  }
  std::stable_sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return expected;
}

// The nearest accepted projection among every candidate of P's auxiliary cell, the first in index
// order on a tie; false when there is none.
inline bool scanEveryCandidate(const SkinSurface& skin, const double P[3], double X[3], double normal[3]) {
  const BucketSpan<int> ids = skin.projectionBins().bucketAt(P);
  double best = SkinSurface::NO_PROJECTION;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const MixedCell& cell = *skin.cells()[skin.projectionCell(ids[k])];
    const SkinSurface::Projection c = SkinSurface::projectOnQuadric(P, cell.quadric.data(), cell.patchType);
    if (c.distance != SkinSurface::NO_PROJECTION && skin.isInsideMixedCell(cell, c.point) && c.distance < best) {
      best = c.distance;
      std::copy(c.point, c.point + 3, X);
      std::copy(c.normal, c.normal + 3, normal);
    }
  }
  return best != SkinSurface::NO_PROJECTION;
}

// The skin of `atoms` (shrink 0.45, Grid_scale 2) built on `threads` workers, inserting concurrently
// from `concurrentFrom` points (0: the default threshold).
inline SkinRun buildSkinWith(const std::vector<Atom>& atoms, int threads, std::size_t concurrentFrom = 0) {
  resetRandomUniform();
  SkinRun run;
  run.grid = std::make_unique<KorvaneShared>(2, 80, atoms, true, true);
  run.skin = std::make_unique<SkinSurface>(run.grid.get());
  run.skin->setShrinkFactor(0.45);
  run.skin->buildThreads = threads;
  run.skin->parallelInsertionFrom = concurrentFrom;
  testing::internal::CaptureStdout();
  run.built = run.skin->buildSurface();
  testing::internal::GetCapturedStdout();
  return run;
}

}  // namespace varnelo::test

#endif
