#ifndef VARNELO_TESTS_SKIN_SUPPORT_H
#define VARNELO_TESTS_SKIN_SUPPORT_H

// Shared set-up of the skin suites: a grid object from atoms and a built skin on it.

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

}  // namespace varnelo::test

#endif
