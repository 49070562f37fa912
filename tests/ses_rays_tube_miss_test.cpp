#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ses/connolly_surface.h"
#include "ses/numeric.h"

namespace varnelo {
namespace {

// Distance from x to the circle of radius R around the z axis in the plane z = 0.
double fromCircle(const double x[3], double R) {
  const double rho = std::hypot(x[0], x[1]);
  return std::hypot(rho - R, x[2]);
}

// Least distance from the circle over [low, high] of the line, by dense sampling: the truth the
// claim of a miss is checked against.
double sampledLeast(const double o[3], const double dir[3], double R, double low, double high) {
  double least = HUGE_VAL;
  constexpr int kSamples = 2000;
  for (int k = 0; k <= kSamples; ++k) {
    const double lambda = low + (high - low) * k / kSamples;
    const double x[3] = {o[0] + lambda * dir[0], o[1] + lambda * dir[1], o[2] + lambda * dir[2]};
    least = std::min(least, fromCircle(x, R));
  }
  return least;
}

struct TubeCase {
  const char* name;
  double o[3], dir[3], R, rp, low, high;
  bool missed;
};

TEST(TubeMiss, ClaimsTheHoleAndTheOutsideButNotTheTubeOrANearTangent) {
  const double s = 1 / std::sqrt(2.0);
  const TubeCase cases[] = {
      {"along the axis through the hole", {0, 0, -5}, {0, 0, 1}, 3, 1.4, 0, 10, true},
      {"across the hole above the plane", {-1, 0, 0.9}, {1, 0, 0}, 3, 1.4, 0, 2, true},
      {"across the tube", {-6, 0, 0}, {1, 0, 0}, 3, 1.4, 0, 12, false},
      {"past the outside, tilted", {5, -5, -1}, {0, s, s}, 3, 1.4, 0, 2, true},
      {"above the tube", {-6, 0, 1.5}, {1, 0, 0}, 3, 1.4, 0, 12, true},
      // Missing by less than the margin is left to the quartic.
      {"grazing the top", {-6, 0, 1.4 + 1e-4}, {1, 0, 0}, 3, 1.4, 0, 12, false},
      {"grazing the inner rim", {0, 1.6 - 1e-4, -1}, {0, 0, 1}, 3, 1.4, 0, 2, false},
      // A spindle torus has no hole: the axis near the centre is inside the tube.
      {"spindle along the axis", {0, 0, -5}, {0, 0, 1}, 1, 1.4, 0, 10, false},
  };
  for (const TubeCase& c : cases)
    EXPECT_EQ(ConnollySurface::lineMissesTube(c.o, c.dir, c.R, c.rp, c.low, c.high), c.missed) << c.name;
}

// Random lines near random tori (spindles too): every claimed miss keeps clear of the tube on the
// whole part, and the quartic of the line and the torus has no root there, so skipping the
// solver loses nothing.
TEST(TubeMiss, ClaimedMissesHoldNoPointOfTheTubeAndNoRootOfTheQuartic) {
  std::mt19937 generator(1234);
  std::uniform_real_distribution<double> unit(-1, 1), radius(0.5, 4), probe(1, 2), span(0, 6);
  int claimed = 0;
  for (int trial = 0; trial < 6000; ++trial) {
    const double R = radius(generator), rp = probe(generator);
    double o[3], dir[3];
    for (int d = 0; d < 3; ++d) {
      o[d] = (R + rp) * 1.5 * unit(generator);
      dir[d] = unit(generator);
    }
    const double length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    if (!(length > 1e-3)) continue;
    for (double& component : dir) component /= length;
    const double low = span(generator) - 3, high = low + span(generator);
    if (!ConnollySurface::lineMissesTube(o, dir, R, rp, low, high)) continue;
    ++claimed;
    ASSERT_GT(sampledLeast(o, dir, R, low, high), rp) << "trial " << trial;
    const double R2 = R * R;
    const double K = o[0] * o[0] + o[1] * o[1] + o[2] * o[2] - rp * rp - R2;
    const double sdot = o[0] * dir[0] + o[1] * dir[1] + o[2] * dir[2];
    const double coefficients[5] = {K * K - 4 * R2 * (rp * rp - o[2] * o[2]), 4 * sdot * K + 8 * R2 * o[2] * dir[2],
                                    2 * K + 4 * sdot * sdot + 4 * R2 * dir[2] * dir[2], 4 * sdot, 1.0};
    double roots[4];
    ASSERT_EQ(rootsInInterval(coefficients, 4, low, high, roots), 0) << "trial " << trial;
  }
  EXPECT_GT(claimed, 1000);
}

}  // namespace
}  // namespace varnelo
