#ifndef VARNELO_SES_NUMERIC_H
#define VARNELO_SES_NUMERIC_H

// Real roots of polynomials (Sturm sequences with regula falsi and bisection) and the plane
// helpers shared by the analytical surfaces. Everything works in caller-provided storage.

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

// Plane a x + b y + c z + d = 0 through three points, optionally with a unit normal.
void planeThroughPoints(const double p1[3], const double p2[3], const double p3[3], double plane[4],
                        bool normalise);
// Distance of q from the plane and its orthogonal projection on it (the plane need not be unit).
void projectOnPlane(const double q[3], const double plane[4], double* distance, double projected[3]);

}  // namespace varnelo

#endif
