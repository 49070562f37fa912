#ifndef VARNELO_SES_NUMERIC_H
#define VARNELO_SES_NUMERIC_H

// Real roots of polynomials (Sturm sequences with regula falsi and bisection) and the plane
// helpers shared by the analytical surfaces. Everything works in caller-provided storage.

#include <cmath>

namespace varnelo {

constexpr int MAX_POLYNOMIAL_ORDER = 12;

struct Polynomial {
  int order = 0;
  double coefficients[MAX_POLYNOMIAL_ORDER + 1] = {};  // coefficient k multiplies x^k
};

double polyvalue(int order, const double* coefficients, double x);
int polyremainder(const Polynomial& u, const Polynomial& v, Polynomial& r);
int buildsequence(int order, Polynomial* sequence);
int rootsatinfinity(int np, const Polynomial* sequence, int* atMinusInfinity, int* atPlusInfinity);
int signchanges(int np, const Polynomial* sequence, double x);
bool falseposition(int order, const double* coefficients, double a, double b, double* root);
void sbisect(int np, const Polynomial* sequence, double min, double max, int atMin, int atMax, double* roots);
// Real roots of c[0] + c[1] x + ... + c[n] x^n in ascending order; `roots` has room for n values.
void solve(const double* coefficients, int order, double* roots, int* rootCount);
// The roots solve() finds in [low, high], with the same values: roots isolated in a bracket
// that lies wholly outside [low, high] are left out without being refined. Others beyond the
// bounds may still be reported.
void solveWithin(const double* coefficients, int order, double low, double high, double* roots, int* rootCount);

// Distinct real roots of c[0] + c[1] x + ... + c[n] x^n in [low, high], ascending; returns how
// many were written to `roots` (room for n). The Sturm sequence counts the roots of the interval
// itself, so nothing outside it is isolated, and each root is polished by Newton steps kept
// inside a shrinking bracket to a relative 1e-12. `converged` (optional) turns false when a root
// was settled by an iteration cap instead (clustered roots, or a root of even multiplicity
// tracked by the sign counts to a relative 1e-7).
int rootsInInterval(const double* coefficients, int order, double low, double high, double* roots,
                    bool* converged = nullptr);

// Plane a x + b y + c z + d = 0 through three points, optionally with a unit normal. Inline: the
// projection calls both for every torus it tries.
inline void planeThroughPoints(const double p1[3], const double p2[3], const double p3[3], double plane[4],
                               bool normalise) {
  const double u[3] = {p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
  const double v[3] = {p3[0] - p1[0], p3[1] - p1[1], p3[2] - p1[2]};
  plane[0] = u[1] * v[2] - u[2] * v[1];
  plane[1] = u[2] * v[0] - u[0] * v[2];
  plane[2] = u[0] * v[1] - u[1] * v[0];
  plane[3] = -(plane[0] * p1[0] + plane[1] * p1[1] + plane[2] * p1[2]);
  if (normalise) {
    const double length = std::sqrt(plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2]);
    for (int n = 0; n < 4; ++n) plane[n] /= length;
  }
}

// Distance of q from the plane and its orthogonal projection on it (the plane need not be unit).
inline void projectOnPlane(const double q[3], const double plane[4], double* distance, double projected[3]) {
  const double s = plane[0] * q[0] + plane[1] * q[1] + plane[2] * q[2] + plane[3];
  const double m = plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2];
  for (int n = 0; n < 3; ++n) projected[n] = q[n] - (s / m) * plane[n];
  *distance = std::fabs(s) / std::sqrt(m);
}

}  // namespace varnelo

#endif
