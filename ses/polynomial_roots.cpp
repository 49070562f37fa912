// Real roots of a polynomial: a Sturm sequence isolates the distinct real roots, powers of ten
// bracket them, and each isolated root is refined by a modified regula falsi or, failing that,
// by bisection on the Sturm sign-change counts. All storage is fixed and lives on the stack, so
// the solver can run on many threads at once.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <ostream>
#include <type_traits>

#include "grid/console.h"
#include "ses/numeric.h"

namespace varnelo {

namespace {

constexpr double kRelativeError = 1e-7;   // convergence of regula falsi and bisection
constexpr double kSmallCoefficient = 1e-12;  // remainder coefficients below this are zero
constexpr int kMaxIterations = 800;
constexpr int kMaxPowersOfTen = 32;
// The sequence of an order-n polynomial has at most n + 1 entries.
constexpr int kSequenceLength = MAX_POLYNOMIAL_ORDER + 1;

// Sign changes of a sequence of values, a previous exact zero counting as a change.
struct SignChangeCounter {
  int changes = 0;
  double previous = 0;
  void start(double value) { previous = value; }
  void next(double value) {
    if (previous == 0.0 || previous * value < 0) ++changes;
    previous = value;
  }
};

// The overflow notice can come from several ray-casting workers at once.
std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

void reportBisectionOverflow() {
  std::lock_guard<std::mutex> lock(logMutex());
  errorLog() << "\nsbisect: overflow";
}

bool converged(double width, double at) {
  if (std::fabs(at) > kRelativeError) return std::fabs(width / at) < kRelativeError;
  return std::fabs(width) < kRelativeError;
}

}  // namespace

double polyvalue(int order, const double* coefficients, double x) {
  double value = coefficients[order];
  for (int k = order - 1; k >= 0; --k) value = value * x + coefficients[k];
  return value;
}

int polyremainder(const Polynomial& u, const Polynomial& v, Polynomial& r) {
  for (int k = 0; k <= u.order; ++k) r.coefficients[k] = u.coefficients[k];
  // The divisor's leading coefficient is +1 or -1, so the division needs no quotient scaling.
  if (v.coefficients[v.order] < 0) {
    for (int k = u.order - v.order - 1; k >= 0; k -= 2) r.coefficients[k] = -r.coefficients[k];
    for (int k = u.order - v.order; k >= 0; --k)
      for (int j = v.order + k - 1; j >= k; --j)
        r.coefficients[j] = -r.coefficients[j] - r.coefficients[v.order + k] * v.coefficients[j - k];
  } else {
    for (int k = u.order - v.order; k >= 0; --k)
      for (int j = v.order + k - 1; j >= k; --j)
        r.coefficients[j] -= r.coefficients[v.order + k] * v.coefficients[j - k];
  }
  int k = v.order - 1;
  while (k >= 0 && std::fabs(r.coefficients[k]) < kSmallCoefficient) {
    r.coefficients[k] = 0;
    --k;
  }
  r.order = k < 0 ? 0 : k;
  return r.order;
}

int buildsequence(int order, Polynomial* sequence) {
  sequence[0].order = order;
  sequence[1].order = order - 1;
  // Derivative scaled so that its leading coefficient is the sign of the input's.
  const double scale = std::fabs(order * sequence[0].coefficients[order]);
  for (int i = 1; i <= order; ++i)
    sequence[1].coefficients[i - 1] = i * sequence[0].coefficients[i] / scale;

  int k = 2;
  while (polyremainder(sequence[k - 2], sequence[k - 1], sequence[k]) != 0) {
    Polynomial& p = sequence[k];
    const double leading = -std::fabs(p.coefficients[p.order]);
    for (int n = 0; n <= p.order; ++n) p.coefficients[n] /= leading;
    ++k;
  }
  sequence[k].coefficients[0] = -sequence[k].coefficients[0];
  return k;
}

int rootsatinfinity(int np, const Polynomial* sequence, int* atMinusInfinity, int* atPlusInfinity) {
  SignChangeCounter plus, minus;
  for (int k = 0; k <= np; ++k) {
    const Polynomial& p = sequence[k];
    const double leading = p.coefficients[p.order];
    const double atMinus = (p.order % 2 == 1) ? -leading : leading;
    if (k == 0) {
      plus.start(leading);
      minus.start(atMinus);
    } else {
      plus.next(leading);
      minus.next(atMinus);
    }
  }
  *atMinusInfinity = minus.changes;
  *atPlusInfinity = plus.changes;
  return minus.changes - plus.changes;
}

int signchanges(int np, const Polynomial* sequence, double x) {
  SignChangeCounter counter;
  counter.start(polyvalue(sequence[0].order, sequence[0].coefficients, x));
  for (int k = 1; k <= np; ++k) counter.next(polyvalue(sequence[k].order, sequence[k].coefficients, x));
  return counter.changes;
}

bool falseposition(int order, const double* coefficients, double a, double b, double* root) {
  double fa = polyvalue(order, coefficients, a);
  double fb = polyvalue(order, coefficients, b);
  if (fa * fb > 0) return false;
  if (std::fabs(fa) < kRelativeError) {
    *root = a;
    return true;
  }
  if (std::fabs(fb) < kRelativeError) {
    *root = b;
    return true;
  }
  double lastValue = fa;
  for (int round = 0; round < kMaxIterations; ++round) {
    const double x = (fb * a - fa * b) / (fb - fa);
    const double fx = polyvalue(order, coefficients, x);
    const bool done = std::fabs(x) > kRelativeError ? std::fabs(fx / x) < kRelativeError
                                                      : std::fabs(fx) < kRelativeError;
    if (done) {
      *root = x;
      return true;
    }
    // Illinois step: halve the value at the end that stays put, so the iteration cannot stall.
    if (fa * fx < 0) {
      b = x;
      fb = fx;
      if (lastValue * fx > 0) fa /= 2;
    } else {
      a = x;
      fa = fx;
      if (lastValue * fx > 0) fb /= 2;
    }
    lastValue = fx;
  }
  return false;
}

namespace {

// sbisect, except that a bracket lying wholly outside [low, high] is dropped unrefined: its
// slots stay as they are. Brackets that are refined follow exactly the same steps either way.
void isolateRoots(int np, const Polynomial* sequence, double min, double max, int atMin, int atMax,
                  double* roots, double low, double high) {
  if (max < low || min > high) return;
  const int rootCount = atMin - atMax;
  double mid = 0;
  if (rootCount == 1) {
    // The sign-change counts place a root lying exactly on a bracket point in the bracket above
    // it, so this bracket is [min, max). Regula falsi accepts an end point whose value is merely
    // small; such an answer is kept only when it is that bracket's own root (exactly at min),
    // otherwise bisection decides. This keeps a root at a bracket point (0, the first midpoint of
    // a symmetric bracket, is the common case) from hiding the root of the neighbouring bracket.
    double candidate = 0;
    if (falseposition(sequence[0].order, sequence[0].coefficients, min, max, &candidate)) {
      const bool inside = candidate > min && candidate < max;
      const bool rootAtMin =
          candidate == min && polyvalue(sequence[0].order, sequence[0].coefficients, min) == 0.0;
      if (inside || rootAtMin) {
        roots[0] = candidate;
        return;
      }
    }
    for (int round = 0; round < kMaxIterations; ++round) {
      mid = (min + max) / 2;
      const int atMid = signchanges(np, sequence, mid);
      // Rounding in the sequence values can give a count outside the bracket: give up on it.
      if (atMid < atMax || atMid > atMin) return;
      if (converged(max - min, mid)) {
        roots[0] = mid;
        return;
      }
      if (atMin == atMid)
        min = mid;
      else
        max = mid;
    }
    reportBisectionOverflow();
    roots[0] = mid;
    return;
  }

  for (int round = 0; round < kMaxIterations; ++round) {
    if (max < low || min > high) return;
    mid = (min + max) / 2;
    const int atMid = signchanges(np, sequence, mid);
    if (atMid < atMax || atMid > atMin) return;
    const int below = atMin - atMid;
    const int above = atMid - atMax;
    if (below != 0 && above != 0) {
      isolateRoots(np, sequence, min, mid, atMin, atMid, roots, low, high);
      isolateRoots(np, sequence, mid, max, atMid, atMax, roots + below, low, high);
      return;
    }
    if (below == 0)
      min = mid;
    else
      max = mid;
  }
  reportBisectionOverflow();
  for (int n = 0; n < rootCount; ++n) roots[n] = mid;
}

}  // namespace

void sbisect(int np, const Polynomial* sequence, double min, double max, int atMin, int atMax,
             double* roots) {
  const double infinity = std::numeric_limits<double>::infinity();
  isolateRoots(np, sequence, min, max, atMin, atMax, roots, -infinity, infinity);
}

void solveWithin(const double* coefficients, int order, double low, double high, double* roots, int* rootCount) {
  *rootCount = 0;
  if (order < 1 || order > MAX_POLYNOMIAL_ORDER || coefficients[order] == 0) return;

  Polynomial sequence[kSequenceLength];
  sequence[0].order = order;
  for (int k = 0; k <= order; ++k) sequence[0].coefficients[k] = coefficients[k];
  const int np = buildsequence(order, sequence);

  int atMinusInfinity = 0, atPlusInfinity = 0;
  if (rootsatinfinity(np, sequence, &atMinusInfinity, &atPlusInfinity) == 0) return;

  double min = -1.0;
  int atMin = signchanges(np, sequence, min);
  for (int n = 0; atMin != atMinusInfinity && n < kMaxPowersOfTen; ++n) {
    min *= 10.0;
    atMin = signchanges(np, sequence, min);
  }
  if (atMin != atMinusInfinity) std::fputs("solve: unable to bracket all negative roots\n", stdout);

  double max = 1.0;
  int atMax = signchanges(np, sequence, max);
  for (int n = 0; atMax != atPlusInfinity && n < kMaxPowersOfTen; ++n) {
    max *= 10.0;
    atMax = signchanges(np, sequence, max);
  }
  if (atMax != atPlusInfinity) std::fputs("solve: unable to bracket all positive roots\n", stdout);

  const int count = atMin - atMax;
  if (count <= 0) return;
  // A bracket abandoned on an inconsistent count leaves its slots unwritten: mark them and
  // report only the roots actually isolated, still in ascending order.
  const double unset = std::numeric_limits<double>::quiet_NaN();
  double found[MAX_POLYNOMIAL_ORDER];
  for (int n = 0; n < count; ++n) found[n] = unset;
  isolateRoots(np, sequence, min, max, atMin, atMax, found, low, high);
  int written = 0;
  for (int n = 0; n < count; ++n)
    if (!std::isnan(found[n])) roots[written++] = found[n];
  *rootCount = written;
}

namespace {

constexpr double kPolishTolerance = 1e-12;  // relative step or bracket width that ends Newton
constexpr int kMaxPolishSteps = 100;
constexpr int kMaxSplits = 100;             // bisections isolating the roots of one interval

// The order is passed either as an int or, for the quartics of the torus test, as a constant,
// so that the loops below unroll; both do the same operations in the same order.
using Quartic = std::integral_constant<int, 4>;
#if defined(__GNUC__) && !defined(__clang__)
#define VARNELO_UNROLL _Pragma("GCC unroll 12")
#else
#define VARNELO_UNROLL
#endif

// Value at x by Horner's rule, as polyvalue.
template <class Order>
inline double valueAt(Order order, const double* coefficients, double x) {
  double value = coefficients[order];
  VARNELO_UNROLL
  for (int k = order - 1; k >= 0; --k) value = value * x + coefficients[k];
  return value;
}

// Value and first derivative at x, by one Horner pass.
template <class Order>
void valueAndSlope(Order order, const double* c, double x, double* value, double* slope) {
  double f = c[order], df = 0;
  VARNELO_UNROLL
  for (int k = order - 1; k >= 0; --k) {
    df = df * x + f;
    f = f * x + c[k];
  }
  *value = f;
  *slope = df;
}

// The root of a bracket [a, b] over which the polynomial changes sign. Newton steps that would
// leave the bracket (or stall, with a zero slope) become bisections, and every evaluation
// shrinks the bracket, so the iteration converges whatever the start.
template <class Order>
double polishBracketed(Order order, const double* c, double a, double b, double fa, double fb, bool* converged) {
  double x = (fb * a - fa * b) / (fb - fa);  // start from the secant through the ends
  if (!(x > a && x < b)) x = 0.5 * (a + b);
  for (int step = 0; step < kMaxPolishSteps; ++step) {
    double f = 0, df = 0;
    valueAndSlope(order, c, x, &f, &df);
    if (f == 0) return x;
    if ((f < 0) == (fa < 0)) {
      a = x;
      fa = f;
    } else {
      b = x;
      fb = f;
    }
    const double scale = std::max(1.0, std::fabs(x));
    if (b - a <= kPolishTolerance * scale) return 0.5 * (a + b);
    double next = x - f / df;
    if (!(next > a && next < b)) next = 0.5 * (a + b);
    if (std::fabs(next - x) <= kPolishTolerance * scale) return next;
    x = next;
  }
  *converged = false;
  return x;
}

struct IntervalSolver {
  int order;
  const double* c;
  int np;
  const Polynomial* sequence;
  double* roots;
  int found;
  bool allConverged;

  void add(double root, int copies) {
    for (int n = 0; n < copies; ++n) roots[found++] = root;
  }

  // The distinct roots in (lo, hi], of which the sign-change counts say there are atLo - atHi.
  void isolate(double lo, double hi, int atLo, int atHi) {
    for (int split = 0; split < kMaxSplits; ++split) {
      const int count = atLo - atHi;
      if (count <= 0) return;
      if (count == 1) {
        single(lo, hi, atLo, atHi);
        return;
      }
      const double mid = 0.5 * (lo + hi);
      const int atMid = signchanges(np, sequence, mid);
      // Rounding in the sequence values can give a count outside the bracket: give up on it.
      if (atMid < atHi || atMid > atLo) return;
      if (atMid != atLo && atMid != atHi) {
        isolate(lo, mid, atLo, atMid);
        isolate(mid, hi, atMid, atHi);
        return;
      }
      if (atMid == atLo)
        lo = mid;
      else
        hi = mid;
    }
    // Roots too close to be told apart at this precision.
    allConverged = false;
    add(0.5 * (lo + hi), atLo - atHi);
  }

  void single(double lo, double hi, int atLo, int atHi) {
    const double flo = polyvalue(order, c, lo), fhi = polyvalue(order, c, hi);
    if (fhi == 0) {
      add(hi, 1);
      return;
    }
    if ((flo < 0) != (fhi < 0) && flo != 0) {
      add(polishBracketed(order, c, lo, hi, flo, fhi, &allConverged), 1);
      return;
    }
    // No sign change over the bracket: a root of even multiplicity, or a simple root next to an
    // end whose value is rounding noise. Follow the counts; polish as soon as a half shows a
    // sign change, else settle on the point of least value.
    double flow = flo, fhigh = fhi;
    for (int round = 0; round < kMaxIterations; ++round) {
      const double mid = 0.5 * (lo + hi);
      const int atMid = signchanges(np, sequence, mid);
      if (atMid < atHi || atMid > atLo) return;
      const double fmid = polyvalue(order, c, mid);
      if (atMid == atLo) {
        lo = mid;
        flow = fmid;
      } else {
        hi = mid;
        fhigh = fmid;
      }
      if (flow != 0 && fhigh != 0 && (flow < 0) != (fhigh < 0)) {
        add(polishBracketed(order, c, lo, hi, flow, fhigh, &allConverged), 1);
        return;
      }
      if (converged(hi - lo, mid)) {
        const double fm = polyvalue(order, c, 0.5 * (lo + hi));
        double best = 0.5 * (lo + hi), least = std::fabs(fm);
        if (std::fabs(flow) < least) best = lo, least = std::fabs(flow);
        if (std::fabs(fhigh) < least) best = hi;
        add(best, 1);
        return;
      }
    }
    allConverged = false;
    add(0.5 * (lo + hi), 1);
  }
};

}  // namespace

namespace {

constexpr double kClearSign = 1e-10;  // relative to the largest, below which a coefficient's sign is not trusted

// Descartes' rule of signs on (low, high): the sign changes of the coefficients of
// (1 + y)^n f(low + (high - low) / (1 + y)), whose positive roots y are the roots of f inside,
// bound the number of those roots and have its parity. Returns the count, or -1 when some
// coefficient is too small next to the largest for its sign to be sure.
int descartesBound(const double* c, int order, double low, double high) {
  double shifted[MAX_POLYNOMIAL_ORDER + 1];
  for (int k = 0; k <= order; ++k) shifted[k] = c[k];
  // Taylor shift to low: coefficients of f(low + s).
  for (int i = 0; i < order; ++i)
    for (int k = order - 1; k >= i; --k) shifted[k] += low * shifted[k + 1];
  // s = w u, then the reversed polynomial u^n g(1 / u), then the shift u = 1 + y.
  const double w = high - low;
  double scale = 1;
  double r[MAX_POLYNOMIAL_ORDER + 1];
  for (int k = 0; k <= order; ++k) {
    r[order - k] = shifted[k] * scale;
    scale *= w;
  }
  for (int i = 0; i < order; ++i)
    for (int k = order - 1; k >= i; --k) r[k] += r[k + 1];
  double largest = 0;
  for (int k = 0; k <= order; ++k) largest = std::max(largest, std::fabs(r[k]));
  if (!(largest > 0)) return -1;
  int changes = 0;
  bool previousNegative = false;
  for (int k = 0; k <= order; ++k) {
    if (!(std::fabs(r[k]) > kClearSign * largest)) return -1;
    const bool negative = r[k] < 0;
    if (k > 0 && negative != previousNegative) ++changes;
    previousNegative = negative;
  }
  return changes;
}

// The same steps written out for a quartic.
int descartesBound(const double* c, Quartic, double low, double high) {
  double s0 = c[0], s1 = c[1], s2 = c[2], s3 = c[3];
  const double s4 = c[4];
  for (int i = 0; i < 4; ++i) {  // unrolled by the compiler: the trip counts are constants
    s3 += low * s4;
    if (i < 3) s2 += low * s3;
    if (i < 2) s1 += low * s2;
    if (i < 1) s0 += low * s1;
  }
  const double w = high - low;
  const double w2 = 1 * w * w, w3 = w2 * w, w4 = w3 * w;
  double r[5] = {s4 * w4, s3 * w3, s2 * w2, s1 * (1 * w), s0 * 1};
  for (int i = 0; i < 4; ++i)
    for (int k = 3; k >= i; --k) r[k] += r[k + 1];
  double largest = 0;
  for (const double value : r) largest = std::max(largest, std::fabs(value));
  if (!(largest > 0)) return -1;
  const double clear = kClearSign * largest;
  for (const double value : r)
    if (!(std::fabs(value) > clear)) return -1;
  return ((r[0] < 0) != (r[1] < 0)) + ((r[1] < 0) != (r[2] < 0)) + ((r[2] < 0) != (r[3] < 0)) +
         ((r[3] < 0) != (r[4] < 0));
}

// The answer of rootsInInterval when Descartes' rule settles it (no root, or one simple root
// with a sign change over the interval), else -1.
template <class Order>
int settleByDescartes(Order order, const double* coefficients, double low, double high, double* roots,
                      bool* converged) {
  const int bound = descartesBound(coefficients, order, low, high);
  if (bound == 0) return 0;
  if (bound == 1) {
    const double flow = valueAt(order, coefficients, low), fhigh = valueAt(order, coefficients, high);
    if (flow != 0 && fhigh != 0 && (flow < 0) != (fhigh < 0)) {
      bool ok = true;
      roots[0] = polishBracketed(order, coefficients, low, high, flow, fhigh, &ok);
      if (converged) *converged = ok;
      return 1;
    }
  }
  return -1;
}

}  // namespace

int rootsInInterval(const double* coefficients, int order, double low, double high, double* roots, bool* converged) {
  if (converged) *converged = true;
  if (order < 1 || order > MAX_POLYNOMIAL_ORDER || coefficients[order] == 0 || !(low < high)) return 0;
  // Most intervals hold no root or one simple root, which Descartes' rule settles from the
  // coefficients alone; the Sturm sequence is built only for the rest.
  const int settled = order == 4 ? settleByDescartes(Quartic(), coefficients, low, high, roots, converged)
                                 : settleByDescartes(order, coefficients, low, high, roots, converged);
  if (settled >= 0) return settled;
  Polynomial sequence[kSequenceLength];
  sequence[0].order = order;
  for (int k = 0; k <= order; ++k) sequence[0].coefficients[k] = coefficients[k];
  const int np = buildsequence(order, sequence);
  const int atLow = signchanges(np, sequence, low);
  const int atHigh = signchanges(np, sequence, high);
  if (atLow <= atHigh) return 0;
  IntervalSolver solver{order, coefficients, np, sequence, roots, 0, true};
  solver.isolate(low, high, atLow, atHigh);
  if (converged) *converged = solver.allConverged;
  return solver.found;
}

void solve(const double* coefficients, int order, double* roots, int* rootCount) {
  const double infinity = std::numeric_limits<double>::infinity();
  solveWithin(coefficients, order, -infinity, infinity, roots, rootCount);
}

}  // namespace varnelo
