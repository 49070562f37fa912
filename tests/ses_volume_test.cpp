// End-to-end volumes of the solvent-excluded surface: build, cast the three panels, compare with
// volumes computed independently here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ses_exact_body.h"
#include "ses_fixture.h"
#include "support/chord_volume.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::chordVolume;

using test::atomAt;
using test::padded;
using test::runSes;
using test::runSesFile;
using test::SesOptions;

const double kPi = std::acos(-1.0);


TEST(SesVolume, SingleAtomMatchesItsChordsOnTheGridLines) {
  const auto run = runSes(padded({atomAt(0, 0, 0, 2)}));
  EXPECT_EQ(run.surface->delPointCount, 1);
  EXPECT_EQ(run.surface->cells.size(), 1u);
  const double expected = chordVolume(*run.grid, run.grid->atoms[0].pos, 2);
  EXPECT_NEAR(run.surface->getVolume(), expected, 1e-3 * expected);
}

TEST(SesVolume, CopiesOfOneAtomGiveThatAtom) {
  // Four identical atoms: once jittered apart they would span near-degenerate simplices.
  const auto run = runSes(std::vector<Atom>(4, atomAt(0.3, -0.2, 0.1, 1.7)));
  const double expected = chordVolume(*run.grid, run.grid->atoms[0].pos, 1.7);
  EXPECT_NEAR(run.surface->getVolume(), expected, 1e-3 * expected);
}

TEST(SesVolume, TwoDistantAtomsOffTheGridLines) {
  const auto run = runSes({atomAt(0.13, 0.21, -0.17, 2), atomAt(9.37, -0.05, 0.29, 2), atomAt(0.13, 0.21, -0.17, 0),
                           atomAt(9.37, -0.05, 0.29, 0)});
  EXPECT_EQ(run.surface->delPointCount, 2);
  EXPECT_EQ(run.surface->cells.size(), 2u);  // too far apart for the probe to touch both
  const double expected = 2 * 4.0 / 3.0 * kPi * 8;
  EXPECT_NEAR(run.surface->getVolume(), expected, 3e-3 * expected);
}

// Two equal atoms at distance d with probe rp: the body is a solid of revolution whose radius is
// the sphere profile outside the contact circles and the inner side of the torus tube between.
double twoAtomVolume(double r, double d, double rp) {
  const double w = (r + rp) * (r + rp);
  const double R = std::sqrt(w - d * d / 4);
  const double contact = (d / 2) * r / (r + rp);  // axial position of the contact circle on atom 0
  auto profile = [&](double x) {
    if (x >= contact && x <= d - contact) return R - std::sqrt(std::max(0.0, rp * rp - (x - d / 2) * (x - d / 2)));
    const double a = r * r - x * x, b = r * r - (x - d) * (x - d);
    return std::sqrt(std::max({a, b, 0.0}));
  };
  const int steps = 200000;
  const double lo = -r, hi = d + r, h = (hi - lo) / steps;
  double sum = 0;
  for (int n = 0; n <= steps; ++n) {
    const double x = lo + n * h;
    const double weight = (n == 0 || n == steps) ? 1 : (n % 2 ? 4 : 2);
    const double p = profile(x);
    sum += weight * kPi * p * p;
  }
  return sum * h / 3;
}

TEST(SesVolume, TwoAtomsJoinedByATorusMatchTheirExactChords) {
  // The grid is centred on the body, so its lines run through the axis; compare with the exact
  // inside lengths of the same lines.
  const auto run = runSes(padded({atomAt(0.11, -0.07, 0.19, 1.5), atomAt(3.61, -0.07, 0.19, 1.5)}));
  EXPECT_EQ(run.surface->delPointCount, 2);
  EXPECT_EQ(run.surface->singularDelEdgeCount, 1);
  EXPECT_EQ(run.surface->cells.size(), 3u);
  const double exact = test::ExactSesBody(run.grid->atoms, 1.4).chordVolume(*run.grid);
  EXPECT_NEAR(run.surface->getVolume(), exact, 1e-4 * exact);
}

TEST(SesVolume, TwoAtomsJoinedByATorusMatchTheSolidOfRevolution) {
  // Tilted, so that the grid lines do not follow the axis; the profile is integrated above.
  const double d = 3.5, dir[3] = {0.8, 0.48, 0.36};  // unit vector
  const double c0[3] = {0.11, -0.07, 0.19};
  const double expected = twoAtomVolume(1.5, d, 1.4);
  for (double scale : {4.0, 6.0, 8.0}) {
    SesOptions o;
    o.scale = scale;
    const auto run = runSes(
        padded({atomAt(c0[0], c0[1], c0[2], 1.5), atomAt(c0[0] + d * dir[0], c0[1] + d * dir[1], c0[2] + d * dir[2], 1.5)}), o);
    // Scale 4 samples this small body with an error of 0.7%; finer grids converge on the integral.
    EXPECT_NEAR(run.surface->getVolume(), expected, (scale < 5 ? 1e-2 : 5e-3) * expected) << scale;
  }
}

// Every boundary grid point is projected onto the analytic surface of the two-atom body.
TEST(SesProjection, BoundaryPointsLieOnTheTwoAtomSurface) {
  const double c0[3] = {0.11, -0.07, 0.19};
  const double r = 1.5, d = 3.5, rp = 1.4;
  SesOptions o;
  o.project = true;
  o.threads = 3;
  const auto run = runSes(padded({atomAt(c0[0], c0[1], c0[2], r), atomAt(c0[0] + d, c0[1], c0[2], r)}), o);
  const KorvaneShared& g = *run.grid;
  ASSERT_GT(g.nbgp, 500);
  const double R = std::sqrt((r + rp) * (r + rp) - d * d / 4);
  const double contact = (d / 2) * r / (r + rp);
  const double tolerance = 1e-4;
  int onTorus = 0;
  for (int n = 0; n < g.nbgp; ++n) {
    const double x = g.scspos[3 * n] - c0[0];
    const double rho = std::hypot(g.scspos[3 * n + 1] - c0[1], g.scspos[3 * n + 2] - c0[2]);
    const bool sphere0 = std::fabs(std::hypot(x, rho) - r) < tolerance && x <= contact + tolerance;
    const bool sphere1 = std::fabs(std::hypot(x - d, rho) - r) < tolerance && x >= d - contact - tolerance;
    const bool torus = std::fabs(std::hypot(x - d / 2, rho - R) - rp) < tolerance && rho <= R &&
                       x >= contact - tolerance && x <= d - contact + tolerance;
    onTorus += torus;
    ASSERT_TRUE(sphere0 || sphere1 || torus) << "point " << n << " x " << x << " rho " << rho;
  }
  EXPECT_GT(onTorus, 50);
}

struct Molecule {
  const char* name;
  double scale;
  double reference;  // solvent-excluded volume, probe 1.4
  double tolerance;  // relative
};

TEST(SesVolume, ShippedMoleculesMatchTheReferenceVolumes) {
  const Molecule molecules[] = {
      {"tetra4", 6, 64.936, 0.003}, {"helix0", 2, 2329.8, 0.01}, {"helix0", 4, 2329.8, 0.005},
      {"1ajj", 2, 4657.4, 0.01},    {"1ajj", 4, 4657.4, 0.005},
  };
  for (const Molecule& m : molecules) {
    SesOptions o;
    o.scale = m.scale;
    o.threads = 4;
    const auto run = runSesFile(test::dataFile(std::string(m.name) + ".xyzr"), o);
    EXPECT_NEAR(run.surface->getVolume(), m.reference, m.tolerance * m.reference) << m.name << " scale " << m.scale;
  }
}

// tetra4 is centred on the grid, whose lines then sample it with a bias of about 2% at scale 2
// (like a sphere centred on the grid); the exact inside lengths of the same lines are the truth.
TEST(SesVolume, TetrahedronMatchesItsExactChords) {
  for (double scale : {2.0, 4.0}) {
    SesOptions o;
    o.scale = scale;
    const auto run = runSesFile(test::dataFile("tetra4.xyzr"), o);
    EXPECT_EQ(run.surface->delPointCount, 4);
    EXPECT_EQ(run.surface->regularDelFacetCount, 4);
    EXPECT_EQ(run.surface->regularDelEdgeCount, 6);
    const double exact = test::ExactSesBody(run.grid->atoms, 1.4).chordVolume(*run.grid);
    EXPECT_NEAR(run.surface->getVolume(), exact, 1e-4 * exact) << scale;
  }
}

TEST(SesVolume, MapsDoNotDependOnTheThreadCount) {
  SesOptions o;
  o.scale = 2;
  o.project = true;
  o.threads = 1;
  const std::string file = test::dataFile("helix0.xyzr");
  const auto one = runSesFile(file, o);
  ASSERT_NE(one.output.find("Approximated 0 rays"), std::string::npos) << "lines were re-cast";
  for (int threads : {2, 15}) {
    o.threads = threads;
    const auto many = runSesFile(file, o);
    ASSERT_NE(many.output.find("Approximated 0 rays"), std::string::npos) << threads;
    EXPECT_EQ(one.grid->epsmap, many.grid->epsmap) << threads;
    EXPECT_EQ(one.grid->idebmap, many.grid->idebmap) << threads;
    EXPECT_EQ(one.grid->ibgp, many.grid->ibgp) << threads;
    EXPECT_EQ(one.grid->scspos, many.grid->scspos) << threads;
    EXPECT_DOUBLE_EQ(one.surface->getVolume(), many.surface->getVolume()) << threads;
  }
}

}  // namespace
}  // namespace varnelo

namespace varnelo {
namespace {

// Every projected boundary point has both inside and outside points of the exact body within
// 2e-4 A: it lies on the surface to that accuracy (the jitter moves the atoms by < 1e-4 A).
TEST(SesProjection, BoundaryPointsLieOnTheExactSurface) {
  std::vector<Atom> chain;
  for (int n = 0; n < 4; ++n) chain.push_back(test::atomAt(2.5 * n, 0.2 * n, 0, 1.6));
  const std::vector<std::vector<Atom>> molecules = {
      {test::atomAt(0.884, 0.884, 0.884, 1.6), test::atomAt(0.884, -0.884, -0.884, 1.6),
       test::atomAt(-0.884, 0.884, -0.884, 1.6), test::atomAt(-0.884, -0.884, 0.884, 1.6)},
      test::padded({test::atomAt(0, 0, 0, 1.5), test::atomAt(3.5, 0, 0.1, 1.5), test::atomAt(1.7, 3.0, -0.1, 1.5)}),
      chain,
  };
  for (std::size_t m = 0; m < molecules.size(); ++m) {
    SesOptions o;
    o.scale = 3;
    o.project = true;
    const auto run = runSes(molecules[m], o);
    const test::ExactSesBody body(molecules[m], 1.4);  // the atoms as given, before the jitter
    const KorvaneShared& g = *run.grid;
    ASSERT_GT(g.nbgp, 100);
    for (int n = 0; n < g.nbgp; ++n) {
      const double* w = &g.scspos[3 * n];
      int inside = 0, total = 0;
      for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dz = -1; dz <= 1; ++dz) {
            if (dx == 0 && dy == 0 && dz == 0) continue;
            const double len = std::sqrt(double(dx * dx + dy * dy + dz * dz));
            const double q[3] = {w[0] + 2e-4 * dx / len, w[1] + 2e-4 * dy / len, w[2] + 2e-4 * dz / len};
            inside += body.inside(q);
            ++total;
          }
      ASSERT_TRUE(inside > 0 && inside < total) << "molecule " << m << " point " << n << " at " << w[0] << " " << w[1]
                                                << " " << w[2] << ": " << inside << " of " << total << " inside";
    }
  }
}

}  // namespace
}  // namespace varnelo
