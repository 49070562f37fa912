// Positions of the projected boundary grid points of the solvent-excluded surface on proteins,
// checked from the atoms alone. A point w with outward normal n is on the surface when the probe
// centred at w + rp n clears every atom and touches w, and w itself enters no atom. It is the
// projection of its grid point only if it is near: a boundary grid point has a neighbour on the
// other side of the surface, so the surface passes within one grid spacing of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "ses_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

constexpr double kProbe = 1.4;

double distance(const double a[3], const double b[3]) {
  const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// Atoms hashed in cubes of the largest reach, so that a query scans the 27 cubes around a point.
class AtomHash {
 public:
  AtomHash(const std::vector<Atom>& atoms, double reach) : atoms_(atoms), side_(reach) {
    for (std::size_t a = 0; a < atoms.size(); ++a)
      if (atoms[a].radius > 0) cubes_[key(atoms[a].pos, 0, 0, 0)].push_back(a);
  }
  // min over atoms within reach of |x - c| - r - extra; `far` when none is that near.
  double clearance(const double x[3], double extra, double far) const {
    double least = far;
    for (int a = -1; a <= 1; ++a)
      for (int b = -1; b <= 1; ++b)
        for (int c = -1; c <= 1; ++c) {
          const auto found = cubes_.find(key(x, a, b, c));
          if (found == cubes_.end()) continue;
          for (std::size_t id : found->second)
            least = std::min(least, distance(x, atoms_[id].pos) - atoms_[id].radius - extra);
        }
    return least;
  }

 private:
  long long key(const double x[3], int a, int b, int c) const {
    const long long i = static_cast<long long>(std::floor(x[0] / side_)) + a;
    const long long j = static_cast<long long>(std::floor(x[1] / side_)) + b;
    const long long k = static_cast<long long>(std::floor(x[2] / side_)) + c;
    return (i * 1000003LL + j) * 1000003LL + k;
  }
  const std::vector<Atom>& atoms_;
  double side_;
  std::unordered_map<long long, std::vector<std::size_t>> cubes_;
};

struct Faults {
  int points = 0;
  int offSurface = 0;  // the probe the normal implies cuts an atom, or w enters one
  int detached = 0;    // the probe does not touch w
  int far = 0;         // farther from its grid point than one grid spacing
  int wrongSide = 0;   // the grid point is on the other side than the ray casting found
};

Faults checkPositions(const test::SesRun& run) {
  const KorvaneShared& g = *run.grid;
  double largest = 0;
  for (const Atom& a : g.atoms) largest = std::max(largest, a.radius);
  const AtomHash atoms(g.atoms, largest + 2 * kProbe + 1);
  const double spacing = 1 / g.scale;
  Faults f;
  for (int p = 0; p < g.nbgp; ++p) {
    const int i = g.ibgp[3 * p], j = g.ibgp[3 * p + 1], k = g.ibgp[3 * p + 2];
    const double grid[3] = {g.gridX[i], g.gridY[j], g.gridZ[k]};
    const double* w = &g.scspos[3 * p];
    const double* n = &g.scsnor[3 * p];
    ++f.points;
    double probe[3], offset[3];
    for (int d = 0; d < 3; ++d) {
      probe[d] = w[d] + kProbe * n[d];
      offset[d] = grid[d] - w[d];
    }
    const double clear = atoms.clearance(probe, kProbe, 1.0);
    const double enter = atoms.clearance(w, 0, 1.0);
    const double gap = distance(grid, w);
    const double along = offset[0] * n[0] + offset[1] * n[1] + offset[2] * n[2];
    const bool outside = g.idebmap[g.debIndex(i, j, k)] == 1;
    const bool off = clear < -1e-6 || enter < -1e-6;
    const bool detached = std::fabs(clear) > 1e-6 && !off;
    const bool isFar = gap > spacing * (1 + 1e-9);
    const bool wrong = std::fabs(along) > 1e-6 && (along > 0) != outside;
    f.offSurface += off;
    f.detached += detached;
    f.far += isFar;
    f.wrongSide += wrong;
    if ((off || detached || isFar || wrong) && f.offSurface + f.detached + f.far + f.wrongSide <= 20)
      std::printf("point %d (%d %d %d) w %.6f %.6f %.6f probe clearance %.3g atom clearance %.3g gap %.3f %s\n",
                  p, i, j, k, w[0], w[1], w[2], clear, enter, gap, outside ? "outside" : "inside");
  }
  return f;
}

// Proteins at the spacing of a Poisson-Boltzmann run: spindle tori, overlapping probes and
// crowded cells; every projection on the surface and near its grid point.
TEST(SesProjection, ProteinProjectionsLieOnTheSurfaceNearTheirPoints) {
  struct Case {
    const char* name;
    double scale;
  };
  for (const Case& c : {Case{"1ajj.xyzr", 3}, Case{"1a63.xyzr", 2}, Case{"mache.xyzr", 2}}) {
    const char* name = c.name;
    SCOPED_TRACE(name);
    const auto run = test::runSesFile(test::dataFile(name), test::projecting(c.scale, 3));
    ASSERT_GT(run.grid->nbgp, 10000);
    const Faults f = checkPositions(run);
    std::printf("%s: %d points, %d off the surface, %d detached, %d far, %d on the wrong side\n", name, f.points,
                f.offSurface, f.detached, f.far, f.wrongSide);
    EXPECT_EQ(f.offSurface, 0);
    EXPECT_EQ(f.detached, 0);
    EXPECT_EQ(f.far, 0);
    EXPECT_EQ(f.wrongSide, 0);
  }
}

}  // namespace
}  // namespace varnelo
