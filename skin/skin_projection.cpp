// Projection of boundary grid points on the skin: radially on sphere patches, through the
// Lagrange condition (a degree-6 polynomial in the multiplier) on hyperboloid patches.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>

#include <jama_eig.h>
#include <tnt_array1d.h>
#include <tnt_array2d.h>

#include "grid/console.h"
#include "skin/skin_eigenvalues.h"
#include "skin/skin_surface.h"

namespace varnelo {

namespace {

// Polynomials of degree <= 6 in fixed storage, ascending powers.
struct Poly {
  double c[7] = {0, 0, 0, 0, 0, 0, 0};
  int degree = 0;
};

Poly linear(double c0, double c1) {
  Poly p;
  p.c[0] = c0;
  p.c[1] = c1;
  p.degree = 1;
  return p;
}

Poly operator*(const Poly& a, const Poly& b) {
  Poly r;
  r.degree = a.degree + b.degree;
  for (int i = 0; i <= a.degree; ++i)
    for (int j = 0; j <= b.degree; ++j) r.c[i + j] += a.c[i] * b.c[j];
  return r;
}

Poly operator+(const Poly& a, const Poly& b) {
  Poly r;
  r.degree = a.degree > b.degree ? a.degree : b.degree;
  for (int i = 0; i <= r.degree; ++i) r.c[i] = a.c[i] + b.c[i];
  return r;
}

Poly operator-(const Poly& a, const Poly& b) {
  Poly r;
  r.degree = a.degree > b.degree ? a.degree : b.degree;
  for (int i = 0; i <= r.degree; ++i) r.c[i] = a.c[i] - b.c[i];
  return r;
}

Poly scaled(const Poly& a, double s) {
  Poly r = a;
  for (int i = 0; i <= r.degree; ++i) r.c[i] *= s;
  return r;
}

// The symmetric 3x3 part A, the linear part b and the constant c of a stored quadric.
void quadricParts(const double* q, double A[3][3], double b[3], double* c) {
  A[0][0] = q[0];
  A[1][1] = q[1];
  A[2][2] = q[2];
  A[0][1] = A[1][0] = q[4];
  A[1][2] = A[2][1] = q[5];
  A[0][2] = A[2][0] = q[7];
  b[0] = q[9];
  b[1] = q[8];
  b[2] = q[6];
  *c = q[3];
}

double det3(const double m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Coefficients of p(lambda) = N^T A N + 2 D (b . N) + c D^2, where D = det(I + 2 lambda A) and
// N = adj(I + 2 lambda A) (P - 2 lambda b): the condition q(X(lambda)) = 0 times D^2.
void lagrangePolynomial(const double A[3][3], const double b[3], double c, const double P[3], double out[7]) {
  Poly B[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) B[i][j] = linear(i == j ? 1.0 : 0.0, 2 * A[i][j]);
  // Adjugate: adj[i][j] is the cofactor of B[j][i].
  Poly adj[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3;  // rows of the minor of B[j][i]
      const int c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      // Cyclic index order makes the sign of the cofactor come out right.
      adj[i][j] = B[r0][c0] * B[r1][c1] - B[r0][c1] * B[r1][c0];
    }
  const Poly D = B[0][0] * adj[0][0] + B[0][1] * adj[1][0] + B[0][2] * adj[2][0];
  Poly r[3];
  for (int i = 0; i < 3; ++i) r[i] = linear(P[i], -2 * b[i]);
  Poly N[3];
  for (int i = 0; i < 3; ++i) N[i] = adj[i][0] * r[0] + adj[i][1] * r[1] + adj[i][2] * r[2];
  Poly p = scaled(D * D, c);
  Poly bN;
  for (int i = 0; i < 3; ++i) {
    bN = bN + scaled(N[i], b[i]);
    for (int j = 0; j < 3; ++j) p = p + scaled(N[i] * N[j], A[i][j]);
  }
  p = p + scaled(D * bN, 2);
  for (int k = 0; k < 7; ++k) out[k] = k <= p.degree ? p.c[k] : 0.0;
}

// max(a, b) in the form the compiler turns into one instruction, not a branch.
inline double larger(double a, double b) { return a > b ? a : b; }

// The nearest point X of a sphere patch's sphere to P (radially, any sphere point from the
// centre) and |P - X|; false for a quadric that is no real sphere. The search orders the spheres
// by this distance before it projects any, so both read it from here.
inline bool sphereFoot(const double P[3], const double* q, double X[3], double* distance) {
  const double c[3] = {-q[9] / q[0], -q[8] / q[0], -q[6] / q[0]};
  const double rho = c[0] * c[0] + c[1] * c[1] + c[2] * c[2] - q[3] / q[0];
  if (!(rho >= 0)) return false;
  const double v[3] = {P[0] - c[0], P[1] - c[1], P[2] - c[2]};
  const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  const double radius = std::sqrt(rho);
  if (length > 0) {
    for (int d = 0; d < 3; ++d) X[d] = c[d] + radius * v[d] / (length + 1e-20);
  } else {
    // Every sphere point is nearest to the centre; any one of them is a true projection.
    X[0] = c[0];
    X[1] = c[1];
    X[2] = c[2] + radius;
  }
  const double n[3] = {P[0] - X[0], P[1] - X[1], P[2] - X[2]};
  *distance = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  return true;
}

// SkinSurface::sphereDistanceBound, given the largest |P[d]|.
inline bool sphereBound(const double P[3], double Pmax, const double* q, double* bound, bool* exact) {
  if (q[0] != 1) {
    // Not in the form the model builds (unit leading coefficient): the distance itself.
    double X[3];
    *exact = true;
    return sphereFoot(P, q, X, bound);
  }
  // sphereFoot's centre and squared radius, exactly (the divisions by q[0] = 1 are exact), so
  // that it finds no point exactly when this does not.
  const double c[3] = {-q[9], -q[8], -q[6]};
  const double rho = c[0] * c[0] + c[1] * c[1] + c[2] * c[2] - q[3];
  if (!(rho >= 0)) return false;
  const double v[3] = {P[0] - c[0], P[1] - c[1], P[2] - c[2]};
  const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  const double radius = std::sqrt(rho);
  // The distance sphereFoot computes is |length - radius| up to a few roundings of coordinates
  // no larger than these (and the 1e-20 it adds to the length, which the margin covers once the
  // length is past 1e-3); the margin is far beyond them.
  const double scale = 1 + Pmax + std::max({std::fabs(c[0]), std::fabs(c[1]), std::fabs(c[2])}) + radius + length;
  *bound = length > 1e-3 ? std::fabs(length - radius) - 1e-9 * scale : 0.0;
  *exact = false;
  return true;
}

}  // namespace

int SkinSurface::polynomialRealRoots(const double* c, int degree, double* roots) {
  for (int k = 0; k <= degree; ++k)
    if (!std::isfinite(c[k])) return 0;  // the eigen-solver does not terminate on NaN input
  int first = -1, last = -1;
  for (int k = 0; k <= degree; ++k)
    if (c[k] != 0) {
      if (first < 0) first = k;
      last = k;
    }
  if (first < 0) return 0;
  const double* e = c + first;
  int h = last - first;
  // Drop leading coefficients so small that the monic form overflows.
  for (bool dropped = true; h > 0 && dropped;) {
    dropped = false;
    for (int k = 0; k < h; ++k)
      if (std::isinf(e[k] / e[h])) {
        --h;
        dropped = true;
        break;
      }
  }
  int count = 0;
  if (h >= 1 && h <= SMALL_EIGEN_MAX) {
    double companion[SMALL_EIGEN_MAX][SMALL_EIGEN_MAX] = {};
    for (int k = 0; k < h; ++k) companion[k][h - 1] = -e[k] / e[h];
    for (int k = 1; k < h; ++k) companion[k][k - 1] = 1.0;
    bool symmetric = true;
    for (int i = 0; i < h && symmetric; ++i)
      for (int j = 0; j < i && symmetric; ++j) symmetric = companion[i][j] == companion[j][i];
    if (!symmetric) {
      // The usual case, solved in fixed storage with the same arithmetic as the general solver.
      double re[SMALL_EIGEN_MAX], im[SMALL_EIGEN_MAX];
      smallEigenvalues(companion, h, re, im);
      for (int k = 0; k < h; ++k)
        if (std::fabs(im[k]) < 0.1) roots[count++] = re[k];
      for (int k = 0; k < first; ++k) roots[count++] = 0.0;
      return count;
    }
  }
  if (h >= 1) {
    TNT::Array2D<double> companion(h, h, 0.0);
    for (int k = 0; k < h; ++k) companion[k][h - 1] = -e[k] / e[h];
    for (int k = 1; k < h; ++k) companion[k][k - 1] = 1.0;
    JAMA::Eigenvalue<double> eigen(companion);
    TNT::Array1D<double> re, im;
    eigen.getRealEigenvalues(re);
    eigen.getImagEigenvalues(im);
    for (int k = 0; k < h; ++k)
      if (std::fabs(im[k]) < 0.1) roots[count++] = re[k];
  }
  for (int k = 0; k < first; ++k) roots[count++] = 0.0;
  return count;
}

// The frame of a hyperboloid cell the projection may ask. When det A is 0 or not finite the
// frame is unusable and nothing reads its centre, so it holds there what Cramer's rule gives all
// the same (not finite): the centre the distance bound then uses, which comes out as 0.
SkinSurface::HyperboloidFrame SkinSurface::projectionFrame(const MixedCell& cell) {
  HyperboloidFrame frame = cellFrame(cell);
  if (frame.usable || cell.quadric.size() != QUADRIC_SIZE) return frame;
  double A[3][3], b[3], c;
  quadricParts(cell.quadric.data(), A, b, &c);
  const double D = det3(A);
  if (std::fabs(D) > 0 && std::isfinite(D)) return frame;
  for (int k = 0; k < 3; ++k) {
    double M[3][3];
    for (int r = 0; r < 3; ++r)
      for (int j = 0; j < 3; ++j) M[r][j] = j == k ? -b[r] : A[r][j];
    frame.centre[k] = det3(M) / D;
  }
  return frame;
}

SkinSurface::HyperboloidFrame SkinSurface::hyperboloidFrame(const double* q) {
  HyperboloidFrame frame{{0, 0, 0}, 0, 0, 0, false};
  double A[3][3], b[3], c;
  quadricParts(q, A, b, &c);
  const double D = det3(A);
  if (!(std::fabs(D) > 0) || !std::isfinite(D)) return frame;
  // y = -A^-1 b by Cramer's rule.
  for (int k = 0; k < 3; ++k) {
    double M[3][3];
    for (int r = 0; r < 3; ++r)
      for (int j = 0; j < 3; ++j) M[r][j] = j == k ? -b[r] : A[r][j];
    frame.centre[k] = det3(M) / D;
  }
  frame.R = skinQuadricValue(q, frame.centre);
  // Extreme eigenvalues of the symmetric A in closed form (the trigonometric solution of the
  // characteristic cubic), which stays accurate for the repeated pair of a surface of revolution.
  const double off = A[0][1] * A[0][1] + A[0][2] * A[0][2] + A[1][2] * A[1][2];
  const double mean = (A[0][0] + A[1][1] + A[2][2]) / 3;
  double lmax, lmin;
  if (off == 0) {
    lmax = std::max({A[0][0], A[1][1], A[2][2]});
    lmin = std::min({A[0][0], A[1][1], A[2][2]});
  } else {
    const double p2 = (A[0][0] - mean) * (A[0][0] - mean) + (A[1][1] - mean) * (A[1][1] - mean) +
                      (A[2][2] - mean) * (A[2][2] - mean) + 2 * off;
    const double p = std::sqrt(p2 / 6);
    double B[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) B[i][j] = (A[i][j] - (i == j ? mean : 0.0)) / p;
    const double r = std::min(1.0, std::max(-1.0, det3(B) / 2));
    const double phi = std::acos(r) / 3;
    lmax = mean + 2 * p * std::cos(phi);
    lmin = mean + 2 * p * std::cos(phi + 2.0943951023931954923);  // + 2 pi / 3
  }
  if (!(lmax > 0 && lmin < 0) || !std::isfinite(frame.R)) return frame;
  // I + 2 mu A > 0 exactly for -1 / (2 lmax) < mu < -1 / (2 lmin); the ends are kept 1e-9 inside
  // so that rounding of the eigenvalues never puts them past a pole.
  frame.lo = -1 / (2 * lmax) * (1 - 1e-9);
  frame.hi = -1 / (2 * lmin) * (1 - 1e-9);
  frame.usable = std::isfinite(frame.lo) && std::isfinite(frame.hi) &&
                 std::isfinite(frame.centre[0]) && std::isfinite(frame.centre[1]) && std::isfinite(frame.centre[2]);
  return frame;
}

// The nearest point of {q = 0} to P is X(mu) = y + (I + 2 mu A)^-1 (P - y) for a multiplier mu of
// the Lagrange condition; it is the global minimum exactly when I + 2 mu A is positive
// semidefinite (a single quadratic constraint has no duality gap). On the open interval where it
// is definite, F(mu) = q(X(mu)) = w^T A w + R with w = X - y has F' = -4 (A w)^T (I + 2 mu A)^-1
// (A w) < 0, so F has at most one root there, found by Newton steps kept inside a shrinking
// bracket (bisection when a step leaves it). No root inside (F keeps one sign up to an end) means
// P faces the pole's eigenspace and the minimum sits at the pole: left to the caller.
SkinSurface::NewtonStatus SkinSurface::nearestOnHyperboloid(const double P[3], const double* q,
                                                            const HyperboloidFrame& frame, double X[3], int cap) {
  if (!frame.usable) return NewtonStatus::Unusable;
  // Written out on the six distinct entries of the symmetric A and M (every product and sum in
  // the order of the matrix forms in the comments, so each value is the same double).
  const double a00 = q[0], a11 = q[1], a22 = q[2], a01 = q[4], a12 = q[5], a02 = q[7];
  const double v0 = P[0] - frame.centre[0], v1 = P[1] - frame.centre[1], v2 = P[2] - frame.centre[2];
  double lo = frame.lo, hi = frame.hi;
  double mu = 0;  // inside the interval: I is definite
  for (int step = 0; step < cap; ++step) {
    // M = I + 2 mu A; w = M^-1 v by the adjugate.
    const double t = 2 * mu;
    const double m00 = 1.0 + t * a00, m11 = 1.0 + t * a11, m22 = 1.0 + t * a22;
    const double m01 = 0.0 + t * a01, m12 = 0.0 + t * a12, m02 = 0.0 + t * a02;
    const double adj00 = m11 * m22 - m12 * m12;
    const double adj01 = m02 * m12 - m01 * m22;
    const double adj02 = m01 * m12 - m02 * m11;
    const double adj11 = m00 * m22 - m02 * m02;
    const double adj12 = m02 * m01 - m00 * m12;
    const double adj22 = m00 * m11 - m01 * m01;
    const double det = m00 * adj00 + m01 * adj01 + m02 * adj02;
    if (!(det > 0)) return NewtonStatus::NotConverged;
    const double w0 = (adj00 * v0 + adj01 * v1 + adj02 * v2) / det;
    const double w1 = (adj01 * v0 + adj11 * v1 + adj12 * v2) / det;
    const double w2 = (adj02 * v0 + adj12 * v1 + adj22 * v2) / det;
    // z = A w, F = w^T A w + R.
    const double z0 = a00 * w0 + a01 * w1 + a02 * w2;
    const double z1 = a01 * w0 + a11 * w1 + a12 * w2;
    const double z2 = a02 * w0 + a12 * w1 + a22 * w2;
    const double F = w0 * z0 + w1 * z1 + w2 * z2 + frame.R;
    if (F > 0)
      lo = mu;
    else if (F < 0)
      hi = mu;
    // F' = -4 z^T M^-1 z.
    const double y0 = (adj00 * z0 + adj01 * z1 + adj02 * z2) / det;
    const double y1 = (adj01 * z0 + adj11 * z1 + adj12 * z2) / det;
    const double y2 = (adj02 * z0 + adj12 * z1 + adj22 * z2) / det;
    const double slope = -4 * (z0 * y0 + z1 * y1 + z2 * y2);
    double next = F == 0 ? mu : mu - F / slope;
    if (F != 0 && !(next > lo && next < hi)) next = lo + (hi - lo) / 2;
    // Converged when the step, or the bracket around the root, is down to rounding.
    const double tolerance = 1e-15 * (1 + std::fabs(mu));
    if (next == mu || std::fabs(next - mu) <= tolerance || hi - lo <= tolerance) {
      mu = next;
      // One more evaluation at the final multiplier, by Cramer's rule.
      const double u = 2 * mu;
      const double n00 = 1.0 + u * a00, n11 = 1.0 + u * a11, n22 = 1.0 + u * a22;
      const double n01 = 0.0 + u * a01, n12 = 0.0 + u * a12, n02 = 0.0 + u * a02;
      const double M[3][3] = {{n00, n01, n02}, {n01, n11, n12}, {n02, n12, n22}};
      const double d = det3(M);
      if (!(d > 0)) return NewtonStatus::NotConverged;
      const double M0[3][3] = {{v0, n01, n02}, {v1, n11, n12}, {v2, n12, n22}};
      const double M1[3][3] = {{n00, v0, n02}, {n01, v1, n12}, {n02, v2, n22}};
      const double M2[3][3] = {{n00, n01, v0}, {n01, n11, v1}, {n02, n12, v2}};
      const double x0 = det3(M0) / d, x1 = det3(M1) / d, x2 = det3(M2) / d;
      const double width = frame.hi - frame.lo;
      if (mu - frame.lo <= 1e-9 * width || frame.hi - mu <= 1e-9 * width) return NewtonStatus::AtPole;
      X[0] = frame.centre[0] + x0;
      X[1] = frame.centre[1] + x1;
      X[2] = frame.centre[2] + x2;
      return NewtonStatus::Converged;
    }
    mu = next;
  }
  return NewtonStatus::NotConverged;
}

SkinSurface::Projection SkinSurface::projectOnQuadric(const double P[3], const double* q, int patchType) {
  HyperboloidFrame frame{{0, 0, 0}, 0, 0, 0, false};
  if (patchType == SKIN_EDGE_CELL || patchType == SKIN_FACET_CELL) frame = hyperboloidFrame(q);
  return projectOnQuadric(P, q, patchType, frame);
}

SkinSurface::Projection SkinSurface::projectOnQuadric(const double P[3], const double* q, int patchType,
                                                      const HyperboloidFrame& frame) {
  Projection result{{P[0], P[1], P[2]}, {0, 0, 0}, NO_PROJECTION};
  double X[3];
  double sigma;
  if (patchType == SKIN_VERTEX_CELL || patchType == SKIN_TETRAHEDRON_CELL) {
    double foot;
    if (!sphereFoot(P, q, X, &foot)) return result;
    sigma = skinQuadricValue(q, P) > 0 ? 1.0 : -1.0;
    if (patchType == SKIN_TETRAHEDRON_CELL) sigma = -sigma;
  } else if ((patchType == SKIN_EDGE_CELL || patchType == SKIN_FACET_CELL) &&
             nearestOnHyperboloid(P, q, frame, X) == NewtonStatus::Converged) {
    if (!(std::fabs(skinQuadricValue(q, X)) <= 0.001)) return result;
    sigma = skinQuadricValue(q, P);
  } else if (patchType == SKIN_EDGE_CELL || patchType == SKIN_FACET_CELL) {
    // The minimum at a pole (or a quadric the search cannot take): every stationary point from
    // the degree-6 polynomial in the multiplier, the nearest kept.
    double A[3][3], b[3], c;
    quadricParts(q, A, b, &c);
    double coefficients[7];
    lagrangePolynomial(A, b, c, P, coefficients);
    double lambdas[6];
    const int count = polynomialRealRoots(coefficients, 6, lambdas);
    if (count == 0) return result;
    double best = NO_PROJECTION;
    for (int n = 0; n < count; ++n) {
      const double lambda = lambdas[n];
      double M[3][3];
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) M[i][j] = (i == j ? 1.0 : 0.0) + 2 * lambda * A[i][j];
      const double rhs[3] = {P[0] - 2 * lambda * b[0], P[1] - 2 * lambda * b[1], P[2] - 2 * lambda * b[2]};
      const double det = det3(M);
      double Y[3];
      for (int k = 0; k < 3; ++k) {
        double Mk[3][3];
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) Mk[i][j] = j == k ? rhs[i] : M[i][j];
        const double numerator = det3(Mk);
        Y[k] = numerator / det;
        if (std::isinf(Y[k])) Y[k] = numerator / (det + 1e-20);
      }
      const double gap = (Y[0] - P[0]) * (Y[0] - P[0]) + (Y[1] - P[1]) * (Y[1] - P[1]) + (Y[2] - P[2]) * (Y[2] - P[2]);
      if (gap < best) {
        best = gap;
        X[0] = Y[0];
        X[1] = Y[1];
        X[2] = Y[2];
      }
    }
    if (!(best < NO_PROJECTION)) return result;
    if (!(std::fabs(skinQuadricValue(q, X)) <= 0.001)) return result;
    sigma = skinQuadricValue(q, P);
  } else {
    return result;
  }

  double n[3] = {P[0] - X[0], P[1] - X[1], P[2] - X[2]};
  const double distance = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (distance > 1e-9) {
    if (sigma < 0)
      for (double& v : n) v = -v;
  } else {
    // P lies on the patch: the outward normal is the gradient of q (the body is q < 0, or q > 0
    // for the concave tetrahedron spheres).
    const double sign = patchType == SKIN_TETRAHEDRON_CELL ? -1.0 : 1.0;
    n[0] = sign * (q[0] * X[0] + q[4] * X[1] + q[7] * X[2] + q[9]);
    n[1] = sign * (q[4] * X[0] + q[1] * X[1] + q[5] * X[2] + q[8]);
    n[2] = sign * (q[7] * X[0] + q[5] * X[1] + q[2] * X[2] + q[6]);
  }
  const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (length > 0) {
    for (int d = 0; d < 3; ++d) result.normal[d] = n[d] / length;
  } else {
    result.normal[2] = 1;  // a patch of radius 0: no direction is preferred
  }
  for (int d = 0; d < 3; ++d) result.point[d] = X[d];
  result.distance = distance;
  return result;
}

bool SkinSurface::sphereDistanceBound(const double P[3], const double* q, double* bound, bool* exact) {
  return sphereBound(P, std::max({std::fabs(P[0]), std::fabs(P[1]), std::fabs(P[2])}), q, bound, exact);
}

// A lower bound of the distance from P to any accepted projection on a hyperboloid cell's patch
// beside the box's (boxGap2): the bound from the gradient along the segment from P to X,
// |q(P) - q(X)| <= 2 k (|P - y| + d) d with |q(X)| <= 0.001.
// The centre is the frame's (see projectionFrame); a cell without corners takes the origin, as it
// always has.
double SkinSurface::gradientDistanceBound(std::uint32_t frame, std::size_t slot, const double P[3]) const {
  static constexpr double ORIGIN[3] = {0, 0, 0};
  const double* q = slotQuadric(slot);
  const double* centre = cellData_.record[slot]->corners.empty() ? ORIGIN : hyperboloidFrames[frame].centre;
  const double v[3] = {P[0] - centre[0], P[1] - centre[1], P[2] - centre[2]};
  const double rho = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  const double excess = std::fabs(skinQuadricValue(q, P)) - 0.001;
  if (!(excess > 0)) return 0;
  // Root of 2 k (rho + d) d = excess, shrunk a little against rounding.
  const double d = (std::sqrt(rho * rho + 2 * excess / gradientBound) - rho) / 2;
  return std::max(0.0, d * (1 - 1e-9) - 1e-12);
}

// An accepted point is inside every (unit-normal) plane of the cell, so it is at least as far from
// P as P is outside any of them.
double SkinSurface::planeBound(std::size_t slot, const double P[3]) const {
  // Only hyperboloid cells that are not held off are bounded, so their own planes, all oriented
  // with the inside <= 0, are the ones the inside test reads.
  double outside = 0;
  auto bound = [&](const double* plane) { outside = std::max(outside, skinPlaneValue(plane, P)); };
  const MixedCell& cell = *cellData_.record[slot];
  if (cell.patchType == SKIN_EDGE_CELL) {
    const auto& e = static_cast<const Del1Cell&>(cell);
    for (const SkinPlane& plane : e.lateralPlanes) bound(plane.data());
    bound(e.capPlanes[0]);
    bound(e.capPlanes[1]);
  } else if (cell.patchType == SKIN_FACET_CELL) {
    const auto& f = static_cast<const Del2Cell&>(cell);
    for (const auto& plane : f.lateralPlanes) bound(plane);
    bound(f.capPlanes[0]);
    bound(f.capPlanes[1]);
  }
  return outside * (1 - 1e-9) - 1e-12;
}

bool SkinSurface::getProjection(const double P[3], double projected[3], double normal[3]) const {
  double best = NO_PROJECTION;
  int bestIndex = -1;
  if (auxBins.built() && cellData_.built && projectionCells_.size() == projectionEntries.size()) {
    const BucketSpan<int> bucket = auxBins.bucketAt(P);
    const int* ids = bucket.begin();
    const int count = static_cast<int>(bucket.size());
    // The nearest accepted candidate wins, the lower index on a tie.
    auto consider = [&](int index, std::size_t slot, std::uint32_t frame) {
      const Projection candidate =
          projectOnQuadric(P, slotQuadric(slot), cellData_.type[slot], frameOf(frame));
      if (candidate.distance == NO_PROJECTION) return;
      if (!(candidate.distance < best || (candidate.distance == best && index < bestIndex))) return;
      if (!insideCell(slot, candidate.point)) return;
      best = candidate.distance;
      bestIndex = index;
      for (int d = 0; d < 3; ++d) {
        projected[d] = candidate.point[d];
        normal[d] = candidate.normal[d];
      }
    };
    constexpr int ORDERED_CAPACITY = 1024;
    if (count <= ORDERED_CAPACITY) {
      // Every candidate is taken in order of a lower bound of its distance, and a cheap bound
      // comes first: for a sphere the gap between |P - c| and its radius, less a margin far
      // beyond the rounding of the distance the projection computes; for a hyperboloid the
      // distance to its box, which reads nothing but the box. A candidate that comes first with
      // its cheap bound has the exact one computed (a sphere's distance; a hyperboloid's
      // gradient and planes bounds, which read its quadric and record) and goes back in line
      // when that raises it; only one that comes first with it is projected. So candidates are
      // projected (and tested against their cells) nearest bound first, and the search stops
      // once the least bound exceeds the best. Every bound is a lower bound of the candidate's
      // distance, so what is skipped cannot beat the best, and the nearest accepted candidate,
      // the lower index on a tie, is what the scan of every candidate finds.
      struct Candidate {  // plain records, left unset: nothing here is zeroed per call
        double bound;
        int index;
        std::uint32_t slot, frame;
        bool refined;  // the bound is the dearer one (a sphere's own distance)
      };
      Candidate candidates[ORDERED_CAPACITY];
      // The line holds each candidate's bound rounded down to a float above its position: a
      // float above the best proves the bound above it too. A bound below 0 (a cheap bound may
      // be) goes in as 0, so the bits, those of a float >= +0, order like its value.
      const auto ticket = [](double bound, int position) {
        const float f = bound < std::numeric_limits<float>::max() ? static_cast<float>(bound)
                                                                  : std::numeric_limits<float>::max();
        std::uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        bits -= static_cast<double>(f) > bound;  // the next float down (when bound > 0, f > 0 here)
        bits &= ~static_cast<std::uint32_t>(static_cast<std::int32_t>(bits) >> 31);  // below 0, or -0: 0
        return static_cast<std::uint64_t>(bits) << 32 | static_cast<std::uint32_t>(position);
      };
      // A boundary grid point is next to a crossing of the surface, so the winner is nearly always
      // within half a grid step (a tenth of an angstrom is typical at two points per angstrom):
      // the line holds the candidates whose bound is within `reach`, the rest wait (far) until
      // the line runs out with the best beyond it, the reach doubling each time. A short line
      // is cheap to scan; the order the candidates come in changes only the work.
      const bool sized = grid && grid->side > 0 && std::isfinite(grid->side);
      double reach = sized ? 0.25 * grid->side : std::numeric_limits<double>::infinity();
      const double farLimit = sized ? 8 * grid->side : 0.0;
      std::uint64_t line[ORDERED_CAPACITY], far[ORDERED_CAPACITY];
      int lineSize = 0, farSize = 0, total = 0;
      const auto enqueue = [&](double bound, int index, std::uint32_t slot, std::uint32_t frame, bool refined) {
        // Nothing at or past NO_PROJECTION (nor NaN) is ever accepted.
        if (!(bound < NO_PROJECTION)) return;
        candidates[total] = {bound, index, slot, frame, refined};
        const std::uint64_t t = ticket(bound, total++);
        const bool near = bound <= reach;
        line[lineSize] = t;
        far[farSize] = t;
        lineSize += near;
        farSize += !near;
      };
      // The bucket split by kind without a branch on it (a cell whose |q| stays above what an
      // accepted point may have holds no projection and has frame 0: heldOff).
      int spheres[ORDERED_CAPACITY], hyperboloids[ORDERED_CAPACITY];
      int sphereCount = 0, hyperboloidCount = 0;
      // The entries are scattered (by cell index): all their loads are started at once.
      for (int n = 0; n < count; ++n) __builtin_prefetch(&projectionEntries[static_cast<std::size_t>(ids[n])]);
      for (int n = 0; n < count; ++n) {
        const std::uint32_t frame = projectionEntries[static_cast<std::size_t>(ids[n])].frame;
        spheres[sphereCount] = n;
        hyperboloids[hyperboloidCount] = n;
        sphereCount += frame == SPHERE_CANDIDATE;
        hyperboloidCount += frame != 0 && frame != SPHERE_CANDIDATE;
      }
      for (int k = 0; k < sphereCount; ++k) {
        const double* q = slotQuadric(projectionEntries[static_cast<std::size_t>(ids[spheres[k]])].slot);
        __builtin_prefetch(q);
        __builtin_prefetch(q + QUADRIC_SIZE - 1);
      }
      const double Pmax = std::max({std::fabs(P[0]), std::fabs(P[1]), std::fabs(P[2])});
      for (int k = 0; k < sphereCount; ++k) {
        const int index = ids[spheres[k]];
        const std::uint32_t slot = projectionEntries[static_cast<std::size_t>(index)].slot;
        double bound;
        bool exact;
        if (sphereBound(P, Pmax, slotQuadric(slot), &bound, &exact)) enqueue(bound, index, slot, SPHERE_CANDIDATE, exact);
      }
      for (int k = 0; k < hyperboloidCount; ++k) {
        const int index = ids[hyperboloids[k]];
        const ProjectionEntry& entry = projectionEntries[static_cast<std::size_t>(index)];
        const float* box = entry.box;
        // The largest signed gap along an axis (below 0 inside the box): no more than the
        // distance to the box, and no square root.
        const double g0 = larger(box[0] - P[0], P[0] - box[1]);
        const double g1 = larger(box[2] - P[1], P[1] - box[3]);
        const double g2 = larger(box[4] - P[2], P[2] - box[5]);
        enqueue(larger(larger(g0, g1), g2), index, entry.slot, entry.frame, false);
      }
      for (;;) {
        if (lineSize == 0) {
          // Every far bound exceeds the reach, and so the best unless that is beyond it too.
          if (farSize == 0 || best <= reach) break;
          // Twice the reach (all the rest after a few rounds): what it takes in joins the line.
          reach = reach < farLimit ? 2 * reach : std::numeric_limits<double>::infinity();
          int kept = 0;
          for (int k = 0; k < farSize; ++k) {
            const int position = static_cast<int>(far[k] & 0xffffffffu);
            const bool near = candidates[position].bound <= reach;
            line[lineSize] = far[k];
            far[kept] = far[k];
            lineSize += near;
            kept += !near;
          }
          farSize = kept;
          continue;
        }
        // The least ticket, by a scan without branches (the line is short).
        int at = 0;
        std::uint64_t least = line[0];
        for (int k = 1; k < lineSize; ++k) {
          const bool lower = line[k] < least;
          least = lower ? line[k] : least;
          at = lower ? k : at;
        }
        float leastBound;
        const std::uint32_t bits = static_cast<std::uint32_t>(least >> 32);
        std::memcpy(&leastBound, &bits, sizeof leastBound);
        if (leastBound > best) break;  // so is every bound in line
        const int position = static_cast<int>(least & 0xffffffffu);
        Candidate& c = candidates[position];
        if (!c.refined && !(c.bound > best)) {
          c.refined = true;
          double bound = c.bound;
          if (c.frame == SPHERE_CANDIDATE) {
            double X[3];
            sphereFoot(P, slotQuadric(c.slot), X, &bound);
          } else {
            const ProjectionEntry& entry = projectionEntries[static_cast<std::size_t>(c.index)];
            bound = std::max({std::sqrt(boxGap2(entry.box, P)), gradientDistanceBound(c.frame, c.slot, P),
                              planeBound(c.slot, P)});
          }
          if (bound > c.bound) {
            c.bound = bound;
            const std::uint64_t again = ticket(bound, position);
            if (bound <= reach) {
              line[at] = again;
            } else {
              line[at] = line[--lineSize];
              far[farSize++] = again;
            }
            continue;
          }
        }
        line[at] = line[--lineSize];
        if (c.bound > best || (c.bound == best && c.index > bestIndex)) continue;
        consider(c.index, c.slot, c.frame);
      }
    } else {
      // Spheres first, then hyperboloids, each in index order.
      for (int n = 0; n < count; ++n) {
        const int index = ids[n];
        const std::size_t slot = projectionEntries[static_cast<std::size_t>(index)].slot;
        const int type = cellData_.type[slot];
        if (slotHeldOff(slot)) continue;
        if (type == SKIN_VERTEX_CELL || type == SKIN_TETRAHEDRON_CELL) consider(index, slot, 0);
      }
      for (int n = 0; n < count; ++n) {
        const std::size_t slot = projectionEntries[static_cast<std::size_t>(ids[n])].slot;
        const int type = cellData_.type[slot];
        if (type == SKIN_VERTEX_CELL || type == SKIN_TETRAHEDRON_CELL || slotHeldOff(slot)) continue;
        consider(ids[n], slot, projectionEntries[static_cast<std::size_t>(ids[n])].frame);
      }
    }
  }
  if (best == NO_PROJECTION) {
    {
      boost::mutex::scoped_lock lock(messageMutex);
      errorLog() << WARNING << "Approximating bgp with grid point";
    }
    for (int d = 0; d < 3; ++d) projected[d] = P[d];
  }
  return true;
}

}  // namespace varnelo
