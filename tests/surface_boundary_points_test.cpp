// Boundary-point detection against its definition, point by point, on maps of long runs broken
// by scattered changes (so that both the word-wide skip and the entry-by-entry test are taken).

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "grid/korvane_shared.h"
#include "support/spheres_surface.h"
#include "surface/engine.h"

namespace varnelo {
namespace {

std::vector<int> byDefinition(const KorvaneShared& g) {
  std::vector<int> points;
  for (int k = 1; k < g.nz; ++k)
    for (int j = 1; j < g.ny; ++j)
      for (int i = 1; i < g.nx; ++i) {
        const int v = g.eps(i, j, k, 0);
        if (g.eps(i, j, k, 1) != v || g.eps(i, j, k, 2) != v || g.eps(i - 1, j, k, 0) != v ||
            g.eps(i, j - 1, k, 1) != v || g.eps(i, j, k - 1, 2) != v)
          points.insert(points.end(), {i, j, k});
      }
  return points;
}

TEST(BoundaryPoints, EveryPointWhereAnEdgeEntryDiffersInRowOrder) {
  for (double scale : {2.0, 2.7}) {  // grid sides that are and are not a multiple of 8 apart
    KorvaneShared g(scale, 80, test::boxAtoms(-3.2, 3.3), true, false);
    std::mt19937 generator(2112);
    std::uniform_int_distribution<int> roll(0, 199);
    EpsCode value = 0;
    for (EpsCode& e : g.epsmap) {
      if (roll(generator) == 0) value = value ? 0 : 5;  // a run ends
      e = roll(generator) == 1 ? 7 : value;            // a single odd entry
    }
    // Half the rows, at random, stay outside in all three maps and are left unmarked, as the ray
    // casting leaves them; a row's points can still be boundary points through the rows below.
    std::bernoulli_distribution half(0.5);
    for (int k = 0; k < g.nz; ++k)
      for (int j = 0; j < g.ny; ++j) {
        const bool empty = half(generator);
        for (int d = 0; d < 3; ++d)
          for (int i = 0; i < g.nx; ++i)
            if (empty) g.eps(i, j, k, d) = EPS_OUTSIDE;
        if (!empty) g.epsRows.mark(j, k);
      }
    const std::vector<int> expected = byDefinition(g);
    ASSERT_GT(expected.size(), 300u);
    for (int threads : {1, 3}) {
      testing::internal::CaptureStdout();
      detectBoundaryPoints(g, threads);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(std::vector<int>(g.ibgp.begin(), g.ibgp.end()), expected) << "scale " << scale << ", " << threads << " threads, n " << g.nx;
      EXPECT_EQ(g.nbgp, static_cast<int>(expected.size() / 3));
    }
  }
}

}  // namespace
}  // namespace varnelo
