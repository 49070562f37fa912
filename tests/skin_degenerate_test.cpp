// Degenerate input builds a sound skin: no crash, no hang, a closed surface (no re-cast rays)
// and a volume between the union of the atoms and the union of the grown atoms.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <cstdlib>

#include "skin_support.h"

namespace varnelo {
namespace {

using test::atom;

// Monte Carlo volume of a union of balls (radius scaled by `grow`), fixed seed.
double unionVolume(const std::vector<Atom>& atoms, double grow) {
  // The box starts inverted so that the first atom sets both ends on each axis. An atom of radius
  // 0 still stretches the box to its centre.
  double lo[3] = {1e100, 1e100, 1e100}, hi[3] = {-1e100, -1e100, -1e100};
  for (const Atom& a : atoms)
    for (int d = 0; d < 3; ++d) {
      lo[d] = std::min(lo[d], a.pos[d] - grow * a.radius);
      hi[d] = std::max(hi[d], a.pos[d] + grow * a.radius);
    }
  // A fresh generator with the same seed on each call makes the estimate repeatable, so a bound
  // cannot pass in one run and fail in the next.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0, 1);
  // For a union that fills half its box, the relative standard error is sqrt(0.5 / (0.5 *
  // 200000)), about 0.2%, well inside the 2% slack of the bounds test.
  const int samples = 200000;
  int hits = 0;
  for (int n = 0; n < samples; ++n) {
    double p[3];
    for (int d = 0; d < 3; ++d) p[d] = lo[d] + unit(random) * (hi[d] - lo[d]);
    for (const Atom& a : atoms) {
      const double r = grow * a.radius;
      if ((p[0] - a.pos[0]) * (p[0] - a.pos[0]) + (p[1] - a.pos[1]) * (p[1] - a.pos[1]) +
              (p[2] - a.pos[2]) * (p[2] - a.pos[2]) <
          r * r) {
        // Stop at the first ball that holds the point, otherwise overlaps would be counted once
        // per atom. The strict comparison means that a ball of radius 0 never scores.
        ++hits;
        break;
      }
    }
  }
  return static_cast<double>(hits) / samples * (hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2]);
}

// Returns -1 when the phrase is absent, so a test that expects 0 also fails if the count was not
// printed.
int approximatedRays(const std::string& out) {
  const std::string key = "Approximated ";
  const std::size_t at = out.find(key);
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + key.size());
}

// Atom (i, j, k) gets index 9i + 3j + k. With jitter 0 the eight corners of each lattice cube lie
// on one sphere, the cospherical case; otherwise each coordinate moves by at most the jitter.
std::vector<Atom> lattice(double spacing, double radius, double jitter) {
  std::vector<Atom> atoms;
  std::mt19937 random(3);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        atoms.push_back(atom(i * spacing + jitter * unit(random), j * spacing + jitter * unit(random),
                             k * spacing + jitter * unit(random), radius));
  return atoms;
}

struct Outcome {
  double volume;
  int approximated;  // rows with an odd number of crossings
  int fallbacks;     // boundary points that found no patch
  bool built;
};

Outcome run(const std::vector<Atom>& atoms, double scale, double shrink = 0.45) {
  // The count of approximated rays is taken from the printed text, so the capture must enclose the
  // whole build.
  testing::internal::CaptureStdout();
  const test::SkinRun r = test::makeSkin(atoms, scale, true, true, 2, shrink);
  const std::string out = testing::internal::GetCapturedStdout();
  const KorvaneShared& g = *r.grid;
  // A fallback is recognised by exact equality: the stored position equals the point's own grid
  // node on all three axes. A point moved along even one axis does not count.
  int fallbacks = 0;
  for (int n = 0; n < g.nbgp; ++n)
    fallbacks += g.scspos[3 * n] == g.gridX[g.ibgp[3 * n]] && g.scspos[3 * n + 1] == g.gridY[g.ibgp[3 * n + 1]] &&
                 g.scspos[3 * n + 2] == g.gridZ[g.ibgp[3 * n + 2]];
  return {r.skin->getVolume(), approximatedRays(out), fallbacks, r.built};
}

TEST(SkinDegenerate, InputsBuildClosedSkinsWithinTheirBounds) {
  struct Case {
    const char* name;
    std::vector<Atom> atoms;
  };
  const Case cases[] = {
      {"cubic lattice", lattice(2.0, 1.2, 0)},
      {"lattice of point atoms and one sphere",
       [] {
         std::vector<Atom> a = lattice(1.0, 0, 0);
         // Index 13 = 9 + 3 + 1 is the middle atom at (1, 1, 1). Radius 1.5 covers the neighbours
         // at distances 1 and 1.414, while the eight corners at 1.732 stay outside as bare points.
         a[13].radius = 1.5;
         return a;
       }()},
      {"two identical atoms", {atom(0, 0, 0, 1.5), atom(0, 0, 0, 1.5), atom(2, 0, 0, 1), atom(2, 1, 0, 1)}},
      {"collinear chain", {atom(0, 0, 0, 1), atom(1.5, 0, 0, 1.2), atom(3, 0, 0, 1), atom(4.5, 0, 0, 0.8), atom(6, 0, 0, 1)}},
      {"hidden atom", {atom(0, 0, 0, 2), atom(0.5, 0.5, 0, 0.3), atom(2.5, 0, 0, 1.2), atom(0, 2.5, 0, 1.2)}},
      {"coplanar square", {atom(0, 0, 0, 1), atom(2, 0, 0, 1), atom(2, 2, 0, 1), atom(0, 2, 0, 1)}},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.atoms, 3);
    // A failed build ends the whole test here, so the remaining cases are not run.
    ASSERT_TRUE(o.built) << c.name;
    EXPECT_EQ(o.approximated, 0) << c.name;
    EXPECT_EQ(o.fallbacks, 0) << c.name;
    // The upper bound scales each radius by 1 / sqrt(s): with s = 0.45 the factor is about 1.491,
    // so radius 1.2 becomes about 1.79.
    const double lower = unionVolume(c.atoms, 1), upper = unionVolume(c.atoms, 1 / std::sqrt(0.45));
    EXPECT_GT(o.volume, 0.98 * lower) << c.name;
    EXPECT_LT(o.volume, 1.02 * upper) << c.name;
  }
}

TEST(SkinDegenerate, ExactLatticeAgreesWithASlightlyPerturbedOne) {
  // The skin depends continuously on the atoms: cospherical input must not change it.
  const Outcome exact = run(lattice(2.0, 1.2, 0), 3);
  // Offsets of at most 0.002 break the exact ties of the lattice but hardly change the volume,
  // hence the narrow 0.3% tolerance.
  const Outcome moved = run(lattice(2.0, 1.2, 0.002), 3);
  EXPECT_NEAR(exact.volume, moved.volume, 0.003 * moved.volume);
}

TEST(SkinDegenerate, ExtremeAndInvalidShrinkFactors) {
  const std::vector<Atom> atoms = test::readAtoms(test::dataFile("tetra4.xyzr"));
  const Outcome standard = run(atoms, 3, 0.45);
  // 0.05 and NaN are rejected to 0.45: the same skin.
  for (double rejected : {0.05, std::numeric_limits<double>::quiet_NaN()}) {
    const Outcome o = run(atoms, 3, rejected);
    // Compared without tolerance, because a rejected factor must lead to the same arithmetic as an
    // explicit 0.45.
    EXPECT_EQ(o.volume, standard.volume);
  }
  // 0.95 nearly reduces the skin to the union of the atoms.
  const Outcome tight = run(atoms, 3, 0.95);
  ASSERT_TRUE(tight.built);
  EXPECT_EQ(tight.approximated, 0);
  EXPECT_GT(tight.volume, 0.97 * unionVolume(atoms, 1));
  // The volume must fall as the factor rises: the growth 1 / sqrt(s) is about 1.03 at 0.95, 1.49
  // at 0.45 and 4.08 at 0.06.
  EXPECT_LT(tight.volume, standard.volume);
  // 0.06 lies just above the rejected 0.05, so it is used as given and must not collapse to the
  // standard skin.
  const Outcome loose = run(atoms, 3, 0.06);
  ASSERT_TRUE(loose.built);
  EXPECT_GT(loose.volume, standard.volume);
  EXPECT_EQ(loose.fallbacks, 0);
  EXPECT_EQ(tight.fallbacks, 0);
}

}  // namespace
}  // namespace varnelo
