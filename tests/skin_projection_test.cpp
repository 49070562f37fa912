// Boundary grid points of a protein projected on the skin: on a patch of their own cell, with
// unit normals pointing out of the body.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iomanip>
#include <random>

#include <jama_eig.h>
#include <tnt_array2d.h>

#include "skin/skin_eigenvalues.h"
#include "skin_support.h"

namespace varnelo {
namespace {

using test::dataFile;
using test::makeSkin;
using test::readAtoms;

// The mixed cells partition space; inside its cell the body is q < 0 (q > 0 for the concave
// tetrahedron spheres). Tetrahedra without patch lie wholly in the body; no cell means far out.
class BodyTest {
 public:
  explicit BodyTest(const SkinSurface& skin) : skin_(skin) {}
  bool inside(const double p[3]) const {
    for (const auto& cell : skin_.cells()) {
      if (!skin_.isInsideMixedCell(*cell, p)) continue;
      const double q = skinQuadricValue(cell->quadric.data(), p);
      return cell->patchType == SKIN_TETRAHEDRON_CELL ? q > 0 : q < 0;
    }
    for (const auto& cell : skin_.unpatched())
      if (skin_.isInsideMixedCell(*cell, p)) return true;
    return false;
  }

 private:
  const SkinSurface& skin_;
};

// The fixed-storage eigen-solver must reproduce the general one bit for bit: the projections, and
// so the boundary-point files, depend on the last bits of the roots. Companion matrices of every
// size the projection uses, with real, complex, clustered, repeated and widely scaled roots.
TEST(SkinProjection, SmallEigenSolverMatchesTheGeneralOneBitForBit) {
  std::mt19937 generator(20261221);
  std::uniform_real_distribution<double> uniform(-1, 1);
  int compared = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const int h = 1 + trial % SMALL_EIGEN_MAX;
    double c[SMALL_EIGEN_MAX + 1];
    const double spread = std::pow(10.0, 6 * uniform(generator));
    for (int k = 0; k <= h; ++k) c[k] = uniform(generator) * (trial % 3 == 0 ? spread : 1.0);
    if (trial % 7 == 0 && h >= 2) c[1] = 0;             // sparse coefficients
    if (trial % 11 == 0 && h >= 2) c[0] = c[h] * 1e-9;  // a root near zero
    if (trial % 13 == 0 && h == 2) {                    // a double root: (x - 0.3)^2
      c[0] = 0.09;
      c[1] = -0.6;
      c[2] = 1;
    }
    if (c[h] == 0) continue;
    double small[SMALL_EIGEN_MAX][SMALL_EIGEN_MAX] = {};
    TNT::Array2D<double> general(h, h, 0.0);
    for (int k = 0; k < h; ++k) small[k][h - 1] = general[k][h - 1] = -c[k] / c[h];
    for (int k = 1; k < h; ++k) small[k][k - 1] = general[k][k - 1] = 1.0;
    bool symmetric = true;
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < h; ++j) symmetric = symmetric && small[i][j] == small[j][i];
    if (symmetric) continue;  // solved by the general solver itself
    double re[SMALL_EIGEN_MAX], im[SMALL_EIGEN_MAX];
    smallEigenvalues(small, h, re, im);
    JAMA::Eigenvalue<double> eigen(general);
    TNT::Array1D<double> gre, gim;
    eigen.getRealEigenvalues(gre);
    eigen.getImagEigenvalues(gim);
    for (int k = 0; k < h; ++k) {
      ASSERT_EQ(std::memcmp(&re[k], &gre[k], sizeof(double)), 0) << "trial " << trial << " root " << k;
      ASSERT_EQ(std::memcmp(&im[k], &gim[k], sizeof(double)), 0) << "trial " << trial << " root " << k;
    }
    ++compared;
  }
  EXPECT_GE(compared, 2400);  // the 1x1 matrices are symmetric
}

TEST(SkinProjection, BoundaryPointsLandOnTheirPatchesWithOutwardNormals) {
  const test::SkinRun run = makeSkin(readAtoms(dataFile("helix0.xyzr")), 2, true, true);
  const KorvaneShared& g = *run.grid;
  const SkinSurface& skin = *run.skin;
  ASSERT_GT(g.nbgp, 1000);
  const PatchIndex<int>& bins = skin.projectionBins();
  const BodyTest body(skin);
  int fallbacks = 0, offPatch = 0, wrongSide = 0;
  for (int n = 0; n < g.nbgp; ++n) {
    const double P[3] = {g.gridX[g.ibgp[3 * n]], g.gridY[g.ibgp[3 * n + 1]], g.gridZ[g.ibgp[3 * n + 2]]};
    const double* X = &g.scspos[3 * n];
    const double* normal = &g.scsnor[3 * n];
    if (X[0] == P[0] && X[1] == P[1] && X[2] == P[2]) {
      ++fallbacks;
      continue;
    }
    // On the patch of a cell of P's auxiliary cell that contains X.
    const BucketSpan<int> ids = bins.bucketAt(P);
    bool onPatch = false;
    for (std::size_t k = 0; k < ids.size() && !onPatch; ++k) {
      const MixedCell& cell = *skin.cells()[skin.projectionCell(ids[k])];
      onPatch = skin.isInsideMixedCell(cell, X) && std::fabs(skinQuadricValue(cell.quadric.data(), X)) <= 0.001;
    }
    offPatch += !onPatch;
    EXPECT_NEAR(std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]), 1, 1e-9);
    const double delta = 0.01;
    const double out[3] = {X[0] + delta * normal[0], X[1] + delta * normal[1], X[2] + delta * normal[2]};
    const double in[3] = {X[0] - delta * normal[0], X[1] - delta * normal[1], X[2] - delta * normal[2]};
    wrongSide += body.inside(out) || !body.inside(in);
  }
  std::cout << "\nboundary points " << g.nbgp << " fallbacks " << fallbacks << " off patch " << offPatch
            << " wrong side " << wrongSide << "\n";
  EXPECT_LT(fallbacks, 0.001 * g.nbgp);
  EXPECT_EQ(offPatch, 0);
  EXPECT_LT(wrongSide, 0.001 * g.nbgp);
}

TEST(SkinProjection, PrunedSearchFindsWhatTheFullScanFinds) {
  // The projection skips candidates that provably cannot win; the plain scan of every candidate in
  // index order, keeping the strictly nearest accepted one, must give the same points and normals.
  const test::SkinRun run = makeSkin(readAtoms(dataFile("1ajj.xyzr")), 2, true, true);
  const KorvaneShared& g = *run.grid;
  const SkinSurface& skin = *run.skin;
  ASSERT_GT(g.nbgp, 1000);
  int differences = 0;
  for (int n = 0; n < g.nbgp; ++n) {
    const double P[3] = {g.gridX[g.ibgp[3 * n]], g.gridY[g.ibgp[3 * n + 1]], g.gridZ[g.ibgp[3 * n + 2]]};
    double X[3] = {P[0], P[1], P[2]}, normal[3] = {0, 0, 0};
    const bool found = test::scanEveryCandidate(skin, P, X, normal);
    for (int d = 0; d < 3; ++d)
      differences += X[d] != g.scspos[3 * n + d] || (found && normal[d] != g.scsnor[3 * n + d]);
  }
  EXPECT_EQ(differences, 0);
}

}  // namespace
}  // namespace varnelo

namespace varnelo {
namespace {

// x^2 + y^2 - z^2 - 1 = 0 (one sheet, axis z): from P = (a, 0, 0) the nearest point is (1, 0, 0)
// for a < 2 (a root inside the multiplier interval) and (a/2, 0, +-sqrt(a^2/4 - 1)) for a > 2,
// where P faces the pole's eigenspace and the search must say so rather than answer.
TEST(SkinProjection, NewtonOnAHyperboloidOfRevolutionMatchesTheClosedForm) {
  const double q[QUADRIC_SIZE] = {1, 1, -1, -1, 0, 0, 0, 0, 0, 0};
  const SkinSurface::HyperboloidFrame frame = SkinSurface::hyperboloidFrame(q);
  ASSERT_TRUE(frame.usable);
  EXPECT_NEAR(frame.lo, -0.5, 1e-8);
  EXPECT_NEAR(frame.hi, 0.5, 1e-8);
  for (double a : {0.3, 1.0, 1.5, 1.99}) {
    const double P[3] = {a, 0.25 * a, 0.1};
    double X[3];
    ASSERT_EQ(SkinSurface::nearestOnHyperboloid(P, q, frame, X), SkinSurface::NewtonStatus::Converged) << a;
    EXPECT_NEAR(skinQuadricValue(q, X), 0, 1e-12) << a;
    // The nearest point is a stationary point: P - X is parallel to the gradient at X.
    const double g[3] = {X[0], X[1], -X[2]}, r[3] = {P[0] - X[0], P[1] - X[1], P[2] - X[2]};
    const double cross[3] = {g[1] * r[2] - g[2] * r[1], g[2] * r[0] - g[0] * r[2], g[0] * r[1] - g[1] * r[0]};
    EXPECT_NEAR(std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]), 0, 1e-12) << a;
  }
  {
    const double P[3] = {1.5, 0, 0};
    double X[3];
    ASSERT_EQ(SkinSurface::nearestOnHyperboloid(P, q, frame, X), SkinSurface::NewtonStatus::Converged);
    EXPECT_NEAR(X[0], 1, 1e-12);
    EXPECT_NEAR(X[2], 0, 1e-12);
  }
  for (double a : {2.5, 4.0}) {
    const double P[3] = {a, 0, 0};
    double X[3];
    EXPECT_EQ(SkinSurface::nearestOnHyperboloid(P, q, frame, X), SkinSurface::NewtonStatus::AtPole) << a;
    // The projection then takes the polynomial route, whose double root may be lost (no
    // projection on this patch); what it does find is one of the two minima.
    const SkinSurface::Projection p = SkinSurface::projectOnQuadric(P, q, SKIN_EDGE_CELL);
    if (p.distance == SkinSurface::NO_PROJECTION) continue;
    EXPECT_NEAR(p.point[0], a / 2, 1e-6) << a;
    EXPECT_NEAR(std::fabs(p.point[2]), std::sqrt(a * a / 4 - 1), 1e-6) << a;
    EXPECT_NEAR(p.distance, std::sqrt(a * a / 4 + a * a / 4 - 1), 1e-6) << a;
  }
  {
    // On the axis every point of a circle is nearest: the minimum sits at the pole as well.
    const double P[3] = {0, 0, 0.1};
    double X[3];
    EXPECT_EQ(SkinSurface::nearestOnHyperboloid(P, q, frame, X), SkinSurface::NewtonStatus::AtPole);
  }
  // A definite quadric (a sphere) has no multiplier interval of this kind.
  const double sphere[QUADRIC_SIZE] = {1, 1, 1, -1, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SkinSurface::hyperboloidFrame(sphere).usable);
}

// On every hyperboloid candidate of real boundary points, the Newton search and the polynomial
// solve (the frame marked unusable forces it) agree within 1e-6 A, or the Newton point is the
// one on the surface.
TEST(SkinProjection, NewtonAgreesWithThePolynomialSolveOnAProtein) {
  const test::SkinRun run = test::makeSkin(test::readAtoms(test::dataFile("1ajj.xyzr")), 2, true, true);
  const KorvaneShared& g = *run.grid;
  const SkinSurface& skin = *run.skin;
  const PatchIndex<int>& bins = skin.projectionBins();
  ASSERT_GT(g.nbgp, 1000);
  const SkinSurface::HyperboloidFrame polynomialOnly{{0, 0, 0}, 0, 0, 0, false};
  long compared = 0, apart = 0;
  for (int n = 0; n < g.nbgp; n += 3) {
    const double P[3] = {g.gridX[g.ibgp[3 * n]], g.gridY[g.ibgp[3 * n + 1]], g.gridZ[g.ibgp[3 * n + 2]]};
    const BucketSpan<int> ids = bins.bucketAt(P);
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const MixedCell& cell = *skin.cells()[skin.projectionCell(ids[k])];
      if (cell.patchType != SKIN_EDGE_CELL && cell.patchType != SKIN_FACET_CELL) continue;
      const double* q = cell.quadric.data();
      const SkinSurface::Projection fast = SkinSurface::projectOnQuadric(P, q, cell.patchType);
      const SkinSurface::Projection slow = SkinSurface::projectOnQuadric(P, q, cell.patchType, polynomialOnly);
      if (slow.distance == SkinSurface::NO_PROJECTION) continue;
      ASSERT_NE(fast.distance, SkinSurface::NO_PROJECTION);
      ++compared;
      double gap = 0;
      for (int d = 0; d < 3; ++d) gap = std::max(gap, std::fabs(fast.point[d] - slow.point[d]));
      if (gap <= 1e-6) continue;
      ++apart;
      // Then the polynomial point is off the surface: the Newton one must be nearer to it, and
      // no farther from P than the polynomial point plus its own distance to the surface
      // (about |q| / |grad q|).
      const double qFast = std::fabs(skinQuadricValue(q, fast.point)), qSlow = std::fabs(skinQuadricValue(q, slow.point));
      const double* x = slow.point;
      const double grad[3] = {2 * (q[0] * x[0] + q[4] * x[1] + q[7] * x[2] + q[9]),
                              2 * (q[4] * x[0] + q[1] * x[1] + q[5] * x[2] + q[8]),
                              2 * (q[7] * x[0] + q[5] * x[1] + q[2] * x[2] + q[6])};
      const double slope = std::sqrt(grad[0] * grad[0] + grad[1] * grad[1] + grad[2] * grad[2]);
      EXPECT_LT(qFast, qSlow) << std::setprecision(17) << fast.distance << " " << slow.distance;
      EXPECT_LE(fast.distance, slow.distance + 2 * qSlow / slope + 1e-9) << std::setprecision(17) << fast.distance << " "
                                                                          << slow.distance << " " << qSlow;
    }
  }
  std::cout << "\nhyperboloid projections compared " << compared << ", apart by more than 1e-6: " << apart << "\n";
  EXPECT_GT(compared, 10000);
}

}  // namespace
}  // namespace varnelo
