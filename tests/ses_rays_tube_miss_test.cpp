#include <gtest/gtest.h>

#include <algorithm>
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

// The quartic of a line o + lambda dir (unit dir) and the torus of radii R, rp around the z axis.
void torusQuartic(const double o[3], const double dir[3], double R, double rp, double c[5]) {
  const double R2 = R * R;
  const double K = o[0] * o[0] + o[1] * o[1] + o[2] * o[2] - rp * rp - R2;
  const double sdot = o[0] * dir[0] + o[1] * dir[1] + o[2] * dir[2];
  c[0] = K * K - 4 * R2 * (rp * rp - o[2] * o[2]);
  c[1] = 4 * sdot * K + 8 * R2 * o[2] * dir[2];
  c[2] = 2 * K + 4 * sdot * sdot + 4 * R2 * dir[2] * dir[2];
  c[3] = 4 * sdot;
  c[4] = 1.0;
}

struct SignCase {
  const char* name;
  double c[5], low, high;
  bool kept;
};

TEST(QuarticSign, ClaimsOnlyIntervalsWithoutRootsOrNearZeros) {
  const SignCase cases[] = {
      // (x - 1)(x - 2)(x - 3)(x - 4) = x^4 - 10 x^3 + 35 x^2 - 50 x + 24
      {"beyond the largest root", {24, -50, 35, -10, 1}, 4.5, 6, true},
      {"between two roots, negative", {24, -50, 35, -10, 1}, 1.2, 1.8, true},
      {"over a root", {24, -50, 35, -10, 1}, 1.5, 2.5, false},
      {"ending on a root", {24, -50, 35, -10, 1}, 4.5, 4, true},  // empty: nothing to solve
      {"touching a root", {24, -50, 35, -10, 1}, 4, 5, false},
      {"an undefined end", {24, -50, 35, -10, 1}, 4.5, std::nan(""), false},
      // Two roots in the middle, where only the inner coefficients turn negative.
      {"two roots inside", {1.485, -4.7625, 1.2475, 4, 1}, 0, 1, false},
      // (x - 1.5)(x + 10)(x^2 + 1) is clearly negative on [0, 1]; with its root at 1 + 1e-9, the
      // value at the end is rounding-sized next to the terms, and the rounding of another set-up
      // of the same quartic could bring the root inside.
      {"clear of a root beyond the end", {-15, 8.5, -14, 8.5, 1}, 0, 1, true},
      {"a root just beyond the end", {-10.00000001, 8.999999999, -9.00000001, 8.999999999, 1}, 0, 1, false},
      // (x^2 + 1)^2 and its negative: no real root at all.
      {"positive everywhere", {1, 0, 2, 0, 1}, 0.5, 1.5, true},
      {"negative everywhere", {-1, 0, -2, 0, -1}, -1.5, -0.5, true},
      // Positive too, but the coefficients over so wide a part do not show it: left to the solver.
      {"positive over a wide part", {1, 0, 2, 0, 1}, -3, 3, false},
      // (x - 1)^2 + 1e-9 times x^2 + 1: positive, but a near double root is left to the solver.
      {"near a double root", {1 + 1e-9, -2, 2 + 1e-9, -2, 1}, 0, 2, false},
  };
  for (const SignCase& c : cases)
    EXPECT_EQ(ConnollySurface::quarticKeepsItsSign(c.c, c.low, c.high), c.kept) << c.name;
}

// The saddle pre-test sets up the quartic on its own parameter of the line and over a part that
// holds the full test's: a claim there must leave the solver no root on any part of it, in
// another parameter of the same line (another origin, the other direction) and with every
// coefficient off by rounding.
TEST(QuarticSign, ClaimsHoldForAnyPartInAnyParameterOfTheLine) {
  std::mt19937 generator(4321);
  std::uniform_real_distribution<double> unit(-1, 1), radius(0.5, 4), probe(1, 2), span(0, 6), fraction(0, 1);
  int claimed = 0, inside = 0;
  for (int trial = 0; trial < 8000; ++trial) {
    const double R = radius(generator), rp = probe(generator);
    double o[3], dir[3];
    for (int d = 0; d < 3; ++d) {
      o[d] = (R + rp) * 1.2 * unit(generator);
      dir[d] = unit(generator);
    }
    const double length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    if (!(length > 1e-3)) continue;
    for (double& component : dir) component /= length;
    const double low = span(generator) - 3, high = low + span(generator) / 2;
    double c[5];
    torusQuartic(o, dir, R, rp, c);
    if (!ConnollySurface::quarticKeepsItsSign(c, low, high)) continue;
    ++claimed;
    // The line keeps to one side of the tube surface all along the part.
    const double first = sampledLeast(o, dir, R, low, low) - rp;
    if (first < 0) ++inside;
    ASSERT_GT(first < 0 ? rp - sampledLeast(o, dir, R, low, high) : sampledLeast(o, dir, R, low, high) - rp, 0)
        << "trial " << trial;
    // The same line from the other end of a part of the part: o' = o + from dir, dir' = -dir.
    const double a = low + (high - low) * fraction(generator) / 2, b = high - (high - low) * fraction(generator) / 2;
    const double shift = a + (b - a) * fraction(generator);
    const double o2[3] = {o[0] + shift * dir[0], o[1] + shift * dir[1], o[2] + shift * dir[2]};
    const double dir2[3] = {-dir[0], -dir[1], -dir[2]};
    double c2[5];
    torusQuartic(o2, dir2, R, rp, c2);
    for (int k = 0; k < 4; ++k) c2[k] *= 1 + 1e-13 * unit(generator);
    double roots[4];
    ASSERT_EQ(rootsInInterval(c2, 4, shift - b, shift - a, roots), 0) << "trial " << trial;
  }
  EXPECT_GT(claimed, 1000);
  EXPECT_GT(inside, 50);  // both signs are exercised
}

}  // namespace
}  // namespace varnelo
