/*
 * Checks real-root finding for polynomials: solve over the whole line, rootsInInterval between two
 * limits, and the Sturm counting, evaluation and remainder routines. Most inputs are multiplied
 * out from chosen roots, so the right answer is known before the call. Coefficients run from the
 * constant term up, and the order passed is one less than their number. Roots are written to the
 * caller's array in ascending order, a multiple root once, and the count says how many entries may
 * be read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "ses/numeric.h"

namespace varnelo {
namespace {

// Ascending coefficients of the monic polynomial with the given roots.
// Four sorted roots drawn from [-10, 10], or none when two lie closer than 1e-2 (then 1e-7
// relative accuracy would not be meaningful).
std::vector<double> separatedRoots(std::mt19937& generator) {
  // The generator is taken by reference, so a rejected draw still advances it and the next trial
  // gets new numbers.
  std::uniform_real_distribution<double> value(-10, 10);
  std::vector<double> roots(4);
  for (double& r : roots) r = value(generator);
  std::sort(roots.begin(), roots.end());
  // After sorting, the closest pair is always a neighbouring one, so three gaps stand for all six
  // pairs.
  for (int n = 1; n < 4; ++n)
    if (roots[n] - roots[n - 1] <= 1e-2) return {};
  return roots;
}

// Multiplies in one factor (t - r) per root, starting from the constant 1. Roots {1, 2} give {1},
// then {-1, 1}, then {2, -3, 1}, which is t^2 - 3t + 2. A root given twice becomes a double root.
std::vector<double> fromRoots(const std::vector<double>& roots) {
  std::vector<double> c = {1.0};
  for (double r : roots) {
    std::vector<double> next(c.size() + 1, 0.0);
    for (std::size_t k = 0; k < c.size(); ++k) {
      // Times t the term moves up one power, times -r it stays. The sums go to a separate vector
      // because c[k] is still needed unchanged for the next power.
      next[k + 1] += c[k];
      next[k] -= r * c[k];
    }
    c = next;
  }
  return c;
}

struct RootCase {
  const char* name;
  std::vector<double> coefficients;  // ascending powers
  std::vector<double> expected;      // distinct real roots, ascending
};

TEST(Solve, FindsTheDistinctRealRootsInAscendingOrder) {
  const std::vector<RootCase> cases = {
      {"four distinct", fromRoots({1, 2, -3, 5}), {-3, 1, 2, 5}},
      {"double root counted once", fromRoots({1, 1, 2, 3}), {1, 2, 3}},
      // A root exactly at the first midpoint of a symmetric bracket must not hide its neighbour.
      {"root at zero", fromRoots({0, 0.5, -2, 3}), {-2, 0, 0.5, 3}},
      {"root at zero, wide bracket", fromRoots({0, 1, 2, -3}), {-3, 0, 1, 2}},
      {"cubic", fromRoots({-1.5, 0.25, 4}), {-1.5, 0.25, 4}},
  };
  for (const RootCase& c : cases) {
    double roots[12];
    // No valid count is -1, so a call that fails to set it is caught by the assertion below, which
    // also stops the loop from reading entries that were not written.
    int count = -1;
    solve(c.coefficients.data(), static_cast<int>(c.coefficients.size()) - 1, roots, &count);
    ASSERT_EQ(count, static_cast<int>(c.expected.size())) << c.name;
    for (int n = 0; n < count; ++n) {
      // Relative for roots beyond 1 in size and absolute below: 5 may be off by 5e-7, while a root
      // at 0 still gets 1e-7 rather than nothing.
      const double tolerance = std::max(1e-7 * std::fabs(c.expected[n]), 1e-7);
      EXPECT_NEAR(roots[n], c.expected[n], tolerance) << c.name << " root " << n;
    }
  }
}

TEST(Solve, QuarticWithoutRealRootsLeavesTheRootsUntouched) {
  const double c[5] = {1, 0, 0, 0, 1};  // t^4 + 1
  // The 7s are markers: with no real root to report, the array must come back as it went in.
  double roots[4] = {7, 7, 7, 7};
  int count = -1;
  solve(c, 4, roots, &count);
  EXPECT_EQ(count, 0);
  for (double r : roots) EXPECT_EQ(r, 7);
}

TEST(Solve, MixedRealAndComplexRoots) {
  // (t^2 + 1)(t - 0.3)(t + 7)
  const std::vector<double> real = fromRoots({0.3, -7});
  // Multiplies by t^2 + 1, adding each coefficient at its own power and two higher. Here t^2 +
  // 6.7t - 2.1 becomes {-2.1, 6.7, -1.1, 6.7, 1}.
  std::vector<double> c(5, 0.0);
  for (std::size_t k = 0; k < real.size(); ++k) {
    c[k] += real[k];
    c[k + 2] += real[k];
  }
  double roots[4];
  int count = 0;
  solve(c.data(), 4, roots, &count);
  ASSERT_EQ(count, 2);
  EXPECT_NEAR(roots[0], -7, 7e-7);
  EXPECT_NEAR(roots[1], 0.3, 1e-7);
}

TEST(Solve, RandomMonicQuarticsWithKnownRoots) {
  // The fixed seed repeats the same draws on every run with the same library, so a trial number in
  // a failure can be reproduced.
  std::mt19937 generator(20261221);
  for (int trial = 0; trial < 2000; ++trial) {
    const std::vector<double> expected = separatedRoots(generator);
    if (expected.empty()) continue;
    const std::vector<double> c = fromRoots(expected);
    double roots[4];
    int count = 0;
    solve(c.data(), 4, roots, &count);
    ASSERT_EQ(count, 4) << "trial " << trial;
    for (int n = 0; n < 4; ++n) {
      // The regula falsi stops on a small relative residual; relate it to the root's conditioning.
      double slope = 1;
      // The product of the differences is the derivative of the monic quartic at this root. It
      // cannot be zero, as the roots are more than 1e-2 apart.
      for (int m = 0; m < 4; ++m)
        if (m != n) slope *= (expected[n] - expected[m]);
      // A flat crossing widens the limit: root 8 with slope 0.5 gets 8e-7 * 16 * 2 = 2.56e-5.
      const double tolerance = std::max(1e-7 * std::fabs(expected[n]), 1e-7) *
                               std::max(1.0, std::fabs(expected[n]) / std::fabs(slope)) * 2;
      ASSERT_NEAR(roots[n], expected[n], tolerance) << "trial " << trial << " root " << n;
    }
  }
}

TEST(Solve, RootsBeyondTheBracketAreNotReturned) {
  const std::vector<double> c = fromRoots({1, 2, 3, 1e40});
  double roots[4];
  int count = 0;
  testing::internal::CaptureStdout();
  solve(c.data(), 4, roots, &count);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("solve: unable to bracket all positive roots\n"), std::string::npos);
  // Coefficients of about 1e40 swallow terms of ordinary size, so no exact count is asked for,
  // only that the huge root is absent.
  EXPECT_LE(count, 3);
  for (int n = 0; n < count; ++n) EXPECT_LT(std::fabs(roots[n]), 1e33);
}

TEST(RootsInInterval, ReportsOnlyTheDistinctRootsOfTheInterval) {
  struct IntervalCase {
    const char* name;
    std::vector<double> coefficients;
    double low, high;
    std::vector<double> expected;
  };
  const std::vector<IntervalCase> cases = {
      {"all four", fromRoots({1, 2, -3, 5}), -10, 10, {-3, 1, 2, 5}},
      {"two of four", fromRoots({1, 2, -3, 5}), 0, 3, {1, 2}},
      {"none inside", fromRoots({1, 2, -3, 5}), 2.5, 4.5, {}},
      {"root just inside the upper end", fromRoots({1, 2, -3, 5}), 0, 2 + 1e-9, {1, 2}},
      {"double root once", fromRoots({1, 1, 2, 3}), 0, 2.5, {1, 2}},
      {"close pair", fromRoots({0.5, 0.5 + 1e-4, 4, -4}), 0, 1, {0.5, 0.5 + 1e-4}},
      {"no real roots", {1, 0, 0, 0, 1}, -100, 100, {}},
      {"one simple root", fromRoots({1, 2, -3, 5}), 0.5, 1.5, {1}},
      // (x^2 + 1e-6)(x^2 - 25): the sign rule cannot exclude the complex pair at 0, the counts do.
      {"complex pair inside", {-25e-6, 0, 1e-6 - 25, 0, 1}, -1, 1, {}},
      {"complex pair beside a root", {-25e-6, 0, 1e-6 - 25, 0, 1}, -1, 6, {5}},
      {"empty interval", fromRoots({1, 2, -3, 5}), 3, 3, {}},
  };
  for (const IntervalCase& c : cases) {
    double roots[4] = {7, 7, 7, 7};
    // Must turn true even in the cases that have no root to find.
    bool converged = false;
    const int count = rootsInInterval(c.coefficients.data(), static_cast<int>(c.coefficients.size()) - 1, c.low,
                                      c.high, roots, &converged);
    ASSERT_EQ(count, static_cast<int>(c.expected.size())) << c.name;
    EXPECT_TRUE(converged) << c.name;
    for (int n = 0; n < count; ++n) EXPECT_NEAR(roots[n], c.expected[n], 1e-7) << c.name << " root " << n;
  }
}

TEST(RootsInInterval, PolishesSimpleRootsToNearMachinePrecision) {
  // Agrees with the roots the quartics were built from, and with solve() to its own accuracy.
  std::mt19937 generator(1221);
  for (int trial = 0; trial < 2000; ++trial) {
    const std::vector<double> expected = separatedRoots(generator);
    if (expected.empty()) continue;
    const std::vector<double> c = fromRoots(expected);
    // The gaps exceed 1e-2, so 1e-3 below the second root is still above the lowest. All draws
    // stay under 12, hence three roots, and roots[n] pairs with expected[n + 1].
    const double low = expected[1] - 1e-3, high = 12;  // leaves the lowest root out
    double roots[4];
    bool converged = false;
    const int count = rootsInInterval(c.data(), 4, low, high, roots, &converged);
    ASSERT_EQ(count, 3) << "trial " << trial;
    EXPECT_TRUE(converged);
    for (int n = 0; n < count; ++n) {
      double slope = 1;
      for (int m = 0; m < 4; ++m)
        if (m != n + 1) slope *= std::fabs(expected[n + 1] - expected[m]);
      // Rounding of the coefficients moves a root by about their ulp over the slope.
      ASSERT_NEAR(roots[n], expected[n + 1], 1e-10 * std::max(1.0, 1e4 / slope)) << "trial " << trial;
    }
  }
}

TEST(SturmSequence, CountsDistinctRootsAtInfinity) {
  Polynomial sequence[13];
  const std::vector<double> c = fromRoots({1, 2, -3, 5});
  // Order and coefficients of the first entry must be set before buildsequence, which derives the
  // rest from it.
  sequence[0].order = 4;
  for (int k = 0; k <= 4; ++k) sequence[0].coefficients[k] = c[k];
  const int np = buildsequence(4, sequence);
  EXPECT_LE(np, 4);
  int atMinus = 0, atPlus = 0;
  EXPECT_EQ(rootsatinfinity(np, sequence, &atMinus, &atPlus), 4);
  // Between -3 and 1 exactly one root lies in (-4, 0].
  EXPECT_EQ(signchanges(np, sequence, -4) - signchanges(np, sequence, 0), 1);
}

TEST(Polynomial, HornerValueAndRemainder) {
  const double c[4] = {1, -2, 0, 3};  // 3x^3 - 2x + 1
  EXPECT_DOUBLE_EQ(polyvalue(3, c, 2.0), 21.0);
  Polynomial u, v, r;
  u.order = 3;
  for (int k = 0; k < 4; ++k) u.coefficients[k] = c[k];
  v.order = 1;  // x - 1: remainder is u(1) = 2
  v.coefficients[0] = -1;
  v.coefficients[1] = 1;
  polyremainder(u, v, r);
  // A remainder has a lower order than its divisor, so dividing by a linear polynomial leaves a
  // constant.
  EXPECT_EQ(r.order, 0);
  EXPECT_DOUBLE_EQ(r.coefficients[0], 2.0);
}

}  // namespace
}  // namespace varnelo
