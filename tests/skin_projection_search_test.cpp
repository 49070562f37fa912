// The projection's search of a point's candidates against the plain scan of all of them, off the
// boundary grid points too (where the winner is farther than the first candidates it orders), and
// the Newton search on a hyperboloid against its matrix form, bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "skin_support.h"

namespace varnelo {
namespace {


TEST(SkinProjectionSearch, FindsWhatTheFullScanFindsAtEveryDistanceFromTheSurface) {
  const test::SkinRun run = test::makeSkin(test::readAtoms(test::dataFile("1ajj.xyzr")), 2, true, true);
  const KorvaneShared& g = *run.grid;
  const SkinSurface& skin = *run.skin;
  ASSERT_GT(g.nbgp, 1000);
  std::mt19937 generator(20261221);
  std::normal_distribution<double> gauss(0, 1);
  // Offsets from boundary points in grid steps: on the points themselves, within the first
  // reach, past it (the search widens it), and well away from the surface.
  struct Case {
    double steps;
    int stride;
  };
  const Case cases[] = {{0.0, 1}, {0.1, 3}, {0.4, 1}, {1.0, 3}, {2.5, 3}, {6.0, 7}};
  for (const Case& c : cases) {
    int compared = 0, found = 0, differences = 0;
    for (int n = 0; n < g.nbgp; n += c.stride) {
      double direction[3] = {gauss(generator), gauss(generator), gauss(generator)};
      const double length = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
      const double P[3] = {g.gridX[g.ibgp[3 * n]] + c.steps * g.side * direction[0] / length,
                           g.gridY[g.ibgp[3 * n + 1]] + c.steps * g.side * direction[1] / length,
                           g.gridZ[g.ibgp[3 * n + 2]] + c.steps * g.side * direction[2] / length};
      double X[3] = {P[0], P[1], P[2]}, normal[3] = {0, 0, 0};
      const bool any = test::scanEveryCandidate(skin, P, X, normal);
      double Y[3], m[3] = {0, 0, 0};
      testing::internal::CaptureStderr();  // the warning of a point with no projection
      skin.getProjection(P, Y, m);
      testing::internal::GetCapturedStderr();
      ++compared;
      found += any;
      for (int d = 0; d < 3; ++d)
        differences += std::memcmp(&X[d], &Y[d], sizeof(double)) != 0 ||
                       (any && std::memcmp(&normal[d], &m[d], sizeof(double)) != 0);
    }
    EXPECT_EQ(differences, 0) << c.steps << " steps: " << compared << " points";
    EXPECT_GT(found, compared / 4) << c.steps << " steps";
  }
}

// The cheap sphere bound orders the spheres before any is projected: it must never exceed the
// distance the projection finds (or the search could skip the winner), nor say there is a point
// where the projection finds none; and it stays close, or it would order nothing.
TEST(SkinProjectionSearch, SphereBoundNeverExceedsTheProjectedDistance) {
  std::mt19937 generator(11);
  std::uniform_real_distribution<double> uniform(-1, 1);
  struct Case {
    double centreScale, radius;
    double along;  // P at the centre plus `along` radii in a random direction
    double nudge;  // then moved by this much in another one
  };
  const Case cases[] = {
      {0, 1, 1, 0},      {10, 1.5, 1, 1e-12},  {50, 0.7, 1, 1e-7},  {50, 2, 0, 0},     {50, 2, 0, 1e-9},
      {50, 2, 0, 1e-4},  {50, 2, 0, 2e-3},     {1e3, 3, 1, 1e-6},   {1e3, 3, 0.5, 0},  {1e3, 3, 4, 0},
      {1e4, 0.01, 1, 0}, {1e4, 0.01, 200, 0},  {5, 1e-3, 1, 1e-9},  {5, 0, 0, 0.5},    {5, 0, 0, 0},
  };
  for (const Case& c : cases)
    for (int trial = 0; trial < 200; ++trial) {
      const double centre[3] = {c.centreScale * uniform(generator), c.centreScale * uniform(generator),
                                c.centreScale * uniform(generator)};
      double u[3] = {uniform(generator), uniform(generator), uniform(generator)};
      double e[3] = {uniform(generator), uniform(generator), uniform(generator)};
      const double P[3] = {centre[0] + c.along * c.radius * u[0] + c.nudge * e[0],
                           centre[1] + c.along * c.radius * u[1] + c.nudge * e[1],
                           centre[2] + c.along * c.radius * u[2] + c.nudge * e[2]};
      for (double scale : {1.0, 2.5}) {  // the model's form, and another
        double q[QUADRIC_SIZE];
        sphereQuadric(centre, c.radius * c.radius, q);
        for (double& x : q) x *= scale;
        const SkinSurface::Projection p = SkinSurface::projectOnQuadric(P, q, SKIN_VERTEX_CELL);
        double bound = 0;
        bool exact = false;
        const bool found = SkinSurface::sphereDistanceBound(P, q, &bound, &exact);
        ASSERT_EQ(found, p.distance != SkinSurface::NO_PROJECTION) << c.centreScale << " " << c.radius;
        if (!found) continue;
        ASSERT_LE(bound, p.distance) << c.centreScale << " " << c.radius << " " << c.along << " " << c.nudge;
        if (exact) {
          ASSERT_EQ(bound, p.distance);
        }
        const double length = std::sqrt((P[0] - centre[0]) * (P[0] - centre[0]) + (P[1] - centre[1]) * (P[1] - centre[1]) +
                                        (P[2] - centre[2]) * (P[2] - centre[2]));
        if (length > 2e-3) {
          ASSERT_GE(bound, p.distance - 1e-7 * (1 + 2 * c.centreScale + c.radius + length));
        }
      }
    }
  // A quadric of no real sphere: neither finds a point.
  const double centre[3] = {1, 2, 3}, P[3] = {0, 0, 0};
  double q[QUADRIC_SIZE], bound;
  bool exact;
  sphereQuadric(centre, -1, q);
  EXPECT_FALSE(SkinSurface::sphereDistanceBound(P, q, &bound, &exact));
  EXPECT_EQ(SkinSurface::projectOnQuadric(P, q, SKIN_VERTEX_CELL).distance, SkinSurface::NO_PROJECTION);
}

// The Newton search as matrices and loops: the written-out search must give the same doubles
// (every output file depends on their last bits).
SkinSurface::NewtonStatus matrixNewton(const double P[3], const double* q, const SkinSurface::HyperboloidFrame& frame,
                                       double X[3]) {
  using Status = SkinSurface::NewtonStatus;
  auto det3 = [](const double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  if (!frame.usable) return Status::Unusable;
  const double A[3][3] = {{q[0], q[4], q[7]}, {q[4], q[1], q[5]}, {q[7], q[5], q[2]}};
  const double v[3] = {P[0] - frame.centre[0], P[1] - frame.centre[1], P[2] - frame.centre[2]};
  double lo = frame.lo, hi = frame.hi, mu = 0, w[3];
  for (int step = 0; step < 100; ++step) {
    double M[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) M[i][j] = (i == j ? 1.0 : 0.0) + 2 * mu * A[i][j];
    double adj[3][3];
    adj[0][0] = M[1][1] * M[2][2] - M[1][2] * M[2][1];
    adj[0][1] = M[0][2] * M[2][1] - M[0][1] * M[2][2];
    adj[0][2] = M[0][1] * M[1][2] - M[0][2] * M[1][1];
    adj[1][1] = M[0][0] * M[2][2] - M[0][2] * M[2][0];
    adj[1][2] = M[0][2] * M[1][0] - M[0][0] * M[1][2];
    adj[2][2] = M[0][0] * M[1][1] - M[0][1] * M[1][0];
    adj[1][0] = adj[0][1];
    adj[2][0] = adj[0][2];
    adj[2][1] = adj[1][2];
    const double det = M[0][0] * adj[0][0] + M[0][1] * adj[1][0] + M[0][2] * adj[2][0];
    if (!(det > 0)) return Status::NotConverged;
    for (int i = 0; i < 3; ++i) w[i] = (adj[i][0] * v[0] + adj[i][1] * v[1] + adj[i][2] * v[2]) / det;
    double z[3], Mz[3];
    for (int i = 0; i < 3; ++i) z[i] = A[i][0] * w[0] + A[i][1] * w[1] + A[i][2] * w[2];
    const double F = w[0] * z[0] + w[1] * z[1] + w[2] * z[2] + frame.R;
    if (F > 0)
      lo = mu;
    else if (F < 0)
      hi = mu;
    for (int i = 0; i < 3; ++i) Mz[i] = (adj[i][0] * z[0] + adj[i][1] * z[1] + adj[i][2] * z[2]) / det;
    const double slope = -4 * (z[0] * Mz[0] + z[1] * Mz[1] + z[2] * Mz[2]);
    double next = F == 0 ? mu : mu - F / slope;
    if (F != 0 && !(next > lo && next < hi)) next = lo + (hi - lo) / 2;
    const double tolerance = 1e-15 * (1 + std::fabs(mu));
    if (next == mu || std::fabs(next - mu) <= tolerance || hi - lo <= tolerance) {
      mu = next;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) M[i][j] = (i == j ? 1.0 : 0.0) + 2 * mu * A[i][j];
      const double d = det3(M);
      if (!(d > 0)) return Status::NotConverged;
      for (int k = 0; k < 3; ++k) {
        double Mk[3][3];
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) Mk[i][j] = j == k ? v[i] : M[i][j];
        w[k] = det3(Mk) / d;
      }
      const double width = frame.hi - frame.lo;
      if (mu - frame.lo <= 1e-9 * width || frame.hi - mu <= 1e-9 * width) return Status::AtPole;
      for (int k = 0; k < 3; ++k) X[k] = frame.centre[k] + w[k];
      return Status::Converged;
    }
    mu = next;
  }
  return Status::NotConverged;
}

TEST(SkinProjectionSearch, WrittenOutNewtonGivesTheMatrixFormsDoubles) {
  // The model's own hyperboloids from real points around them, then random ones (one and two
  // sheets, any orientation, off-centre) from random points.
  const test::SkinRun run = test::makeSkin(test::readAtoms(test::dataFile("1ajj.xyzr")), 2, true, true);
  const KorvaneShared& g = *run.grid;
  const SkinSurface& skin = *run.skin;
  long compared = 0, converged = 0;
  auto compare = [&](const double P[3], const double* q) {
    const SkinSurface::HyperboloidFrame frame = SkinSurface::hyperboloidFrame(q);
    double X[3] = {0, 0, 0}, Y[3] = {0, 0, 0};
    const SkinSurface::NewtonStatus fast = SkinSurface::nearestOnHyperboloid(P, q, frame, X);
    const SkinSurface::NewtonStatus slow = matrixNewton(P, q, frame, Y);
    ASSERT_EQ(fast, slow);
    ASSERT_EQ(std::memcmp(X, Y, sizeof X), 0) << X[0] << " " << Y[0];
    ++compared;
    converged += fast == SkinSurface::NewtonStatus::Converged;
  };
  for (int n = 0; n < g.nbgp; n += 9) {
    const double P[3] = {g.gridX[g.ibgp[3 * n]], g.gridY[g.ibgp[3 * n + 1]], g.gridZ[g.ibgp[3 * n + 2]]};
    const BucketSpan<int> ids = skin.projectionBins().bucketAt(P);
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const MixedCell& cell = *skin.cells()[skin.projectionCell(ids[k])];
      if (cell.patchType == SKIN_EDGE_CELL || cell.patchType == SKIN_FACET_CELL) compare(P, cell.quadric.data());
    }
  }
  std::mt19937 generator(7);
  std::uniform_real_distribution<double> uniform(-1, 1);
  for (int trial = 0; trial < 20000; ++trial) {
    // q(p) = (p - y)^T R D R^T (p - y) + c with D of mixed signs, R a random rotation.
    double a[3] = {uniform(generator), uniform(generator), uniform(generator)};
    const double norm = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]) + 1e-12;
    for (double& x : a) x /= norm;
    const double angle = 3.14159 * uniform(generator), cs = std::cos(angle), sn = std::sin(angle);
    double R[3][3];  // Rodrigues' rotation about a
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) R[i][j] = (i == j ? cs : 0.0) + (1 - cs) * a[i] * a[j];
    R[0][1] -= sn * a[2], R[0][2] += sn * a[1], R[1][0] += sn * a[2];
    R[1][2] -= sn * a[0], R[2][0] -= sn * a[1], R[2][1] += sn * a[0];
    const double D[3] = {2.2 + 0.1 * uniform(generator), (trial % 2 ? 2.2 : -1.8) + 0.1 * uniform(generator), -1.8};
    double A[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) A[i][j] = R[i][0] * D[0] * R[j][0] + R[i][1] * D[1] * R[j][1] + R[i][2] * D[2] * R[j][2];
    const double y[3] = {5 * uniform(generator), 5 * uniform(generator), 5 * uniform(generator)};
    double b[3];
    for (int i = 0; i < 3; ++i) b[i] = -(A[i][0] * y[0] + A[i][1] * y[1] + A[i][2] * y[2]);
    const double c = (y[0] * -b[0] + y[1] * -b[1] + y[2] * -b[2]) + 2 * uniform(generator);
    const double q[QUADRIC_SIZE] = {A[0][0], A[1][1], A[2][2], c, A[0][1], A[1][2], b[2], A[0][2], b[1], b[0]};
    const double P[3] = {y[0] + 3 * uniform(generator), y[1] + 3 * uniform(generator), y[2] + 3 * uniform(generator)};
    compare(P, q);
  }
  EXPECT_GT(converged, compared / 2);
}

}  // namespace
}  // namespace varnelo
