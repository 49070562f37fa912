// Ray-cast volumes of the skin against closed forms and reference volumes, and the same maps
// from any number of worker threads.

#include <gtest/gtest.h>

#include <cmath>

#include "skin_support.h"
#include "support/chord_volume.h"

namespace varnelo {
namespace {

using test::chordVolume;

using test::atom;
using test::dataFile;
using test::makeSkin;
using test::readAtoms;


TEST(SkinVolume, IsolatedAtomIsItsSphereChordForChord) {
  const test::SkinRun run = makeSkin(readAtoms(dataFile("sphere1.xyzr")), 4, true);
  const Atom& a = run.grid->atoms[0];
  const double centre[3] = {static_cast<float>(a.pos[0]), static_cast<float>(a.pos[1]), static_cast<float>(a.pos[2])};
  const double chords = chordVolume(*run.grid, centre, 2);
  EXPECT_NEAR(run.skin->getVolume(), chords, 0.001 * chords);
}

TEST(SkinVolume, TwoFarAtomsOffTheGridLinesAreTwoSpheres) {
  const std::vector<Atom> atoms = {atom(0.137, -0.211, 0.093, 2), atom(10.311, 0.173, -0.389, 2),
                                   atom(0.137, -0.211, 0.093, 0), atom(10.311, 0.173, -0.389, 0)};
  const test::SkinRun run = makeSkin(atoms, 4, true);
  const double exact = 2 * 4.0 / 3.0 * M_PI * 8;
  EXPECT_NEAR(run.skin->getVolume(), exact, 0.003 * exact);
  EXPECT_EQ(run.skin->delPointCount, 2);
}

// The skin body of two balls straight from its definition: x is inside when some convex
// combination of the two weighted points, shrunk by s, contains it. The power distance to the
// combination at lambda is a quadratic in lambda, minimised in closed form.
struct TwoBallSkin {
  double z1[3], z2[3], w1, w2, s;
  double value(const double x[3]) const {
    double D[3], v[3], L2 = 0, vD = 0, v2 = 0;
    for (int d = 0; d < 3; ++d) {
      D[d] = z2[d] - z1[d];
      v[d] = x[d] - z1[d];
      L2 += D[d] * D[d];
      vD += v[d] * D[d];
      v2 += v[d] * v[d];
    }
    const double a = (1 - s) * L2, b = -2 * vD + s * (w1 - w2 + L2), c = v2 - s * w1;
    const double lambda = std::min(1.0, std::max(0.0, -b / (2 * a)));
    return (a * lambda + b) * lambda + c;
  }
};

// Ray-cast volume of that body: every grid line sampled finely, each sign change refined.
double twoBallChordVolume(const KorvaneShared& g, const TwoBallSkin& skin) {
  const std::vector<double>* axes[3] = {&g.gridX, &g.gridY, &g.gridZ};
  double total = 0;
  for (int ray = 0; ray < 3; ++ray) {
    const int u = (ray + 1) % 3, v = (ray + 2) % 3;
    const double lo = (*axes[ray]).front(), hi = (*axes[ray]).back();
    const int samples = 4000;
    for (double a : *axes[u])
      for (double b : *axes[v]) {
        double x[3];
        x[u] = a;
        x[v] = b;
        auto at = [&](double t) {
          x[ray] = t;
          return skin.value(x);
        };
        double previous = lo, fPrevious = at(lo), entry = 0;
        bool inside = fPrevious <= 0;
        for (int n = 1; n <= samples; ++n) {
          const double t = lo + (hi - lo) * n / samples;
          const double f = at(t);
          if ((f <= 0) != inside) {
            double l = previous, r = t;
            for (int k = 0; k < 60; ++k) {
              const double m = (l + r) / 2;
              if ((at(m) <= 0) == inside) l = m; else r = m;
            }
            if (inside) total += l - entry; else entry = l;
            inside = !inside;
          }
          previous = t;
          fPrevious = f;
        }
        (void)fPrevious;
      }
  }
  return total / 3 * g.side * g.side;
}

TEST(SkinVolume, TwoAtomsMatchTheDefinitionChordForChord) {
  const test::SkinRun run = makeSkin(readAtoms(dataFile("spheres2.xyzr")), 4, true);
  const Atom& a = run.grid->atoms[0];
  const Atom& b = run.grid->atoms[1];
  TwoBallSkin skin{{static_cast<float>(a.pos[0]), static_cast<float>(a.pos[1]), static_cast<float>(a.pos[2])},
                   {static_cast<float>(b.pos[0]), static_cast<float>(b.pos[1]), static_cast<float>(b.pos[2])},
                   4 / 0.45, 2.25 / 0.45, 0.45};
  const double chords = twoBallChordVolume(*run.grid, skin);
  EXPECT_NEAR(run.skin->getVolume(), chords, 1e-5 * chords);
}

TEST(SkinVolume, MoleculesMatchTheReferenceVolumes) {
  struct Case {
    const char* name;
    double scale, reference, tolerance;
  };
  // The fixtures are centred on the grid, which biases coarse grids low (about 1% at scale 4, as
  // for a plain union of their spheres), so they are checked on a finer grid.
  const Case cases[] = {{"spheres2", 8, 46.4764, 0.003}, {"tetra4", 8, 65.6806, 0.003},
                        {"helix0", 2, 2407.5, 0.01},     {"helix0", 4, 2407.5, 0.005},
                        {"1ajj", 2, 4759.0, 0.01},       {"1ajj", 4, 4759.0, 0.005}};
  for (const Case& c : cases) {
    const test::SkinRun run = makeSkin(readAtoms(dataFile(std::string(c.name) + ".xyzr")), c.scale, true);
    ASSERT_TRUE(run.built);
    EXPECT_NEAR(run.skin->getVolume(), c.reference, c.tolerance * c.reference) << c.name << " at " << c.scale;
  }
}

TEST(SkinVolume, SameMapsFromOneTwoAndFifteenThreads) {
  const std::vector<Atom> atoms = readAtoms(dataFile("1ajj.xyzr"));
  decltype(KorvaneShared::epsmap) eps;
  std::vector<std::int16_t> status;
  double volume = 0;
  for (int threads : {1, 2, 15}) {
    testing::internal::CaptureStdout();
    const test::SkinRun run = makeSkin(atoms, 2, true, false, threads);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(out.find("Approximated 0 rays"), std::string::npos) << "a re-cast line makes the maps random";
    const std::vector<std::int16_t> s(run.grid->status.data(), run.grid->status.data() + run.grid->status.size());
    if (threads == 1) {
      eps = run.grid->epsmap;
      status = s;
      volume = run.skin->getVolume();
      continue;
    }
    EXPECT_EQ(run.grid->epsmap, eps) << threads;
    EXPECT_EQ(s, status) << threads;
    EXPECT_NEAR(run.skin->getVolume(), volume, 1e-9 * volume) << threads;
  }
}

}  // namespace
}  // namespace varnelo
