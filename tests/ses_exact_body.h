#ifndef VARNELO_TESTS_SES_EXACT_BODY_H
#define VARNELO_TESTS_SES_EXACT_BODY_H

// An independent inside test for the solvent-excluded body of a few atoms: a point is inside
// when it lies in the union U of the atoms inflated by the probe radius and at least the probe
// radius away from the complement of U (where probe centres can be). The distance to the
// complement is the distance to the nearest point of the boundary of U: on a sphere, on the
// circle where two spheres meet, or at a point where three meet. Only for molecules whose
// union has no internal void.

#include <cmath>
#include <vector>

#include "grid/atom.h"
#include "grid/korvane_shared.h"

namespace varnelo::test {

class ExactSesBody {
 public:
  ExactSesBody(const std::vector<Atom>& atoms, double probeRadius) : rp_(probeRadius) {
    for (const Atom& a : atoms) {
      if (a.radius <= 0) continue;  // dummies at atom centres
      Ball b{{a.pos[0], a.pos[1], a.pos[2]}, a.radius + probeRadius};
      balls_.push_back(b);
    }
  }

  bool inside(const double p[3]) const {
    bool inUnion = false;
    for (const Ball& b : balls_) inUnion = inUnion || dist2(p, b.c) < b.r * b.r;
    if (!inUnion) return false;
    return distanceToComplement(p) > rp_;
  }

  // Exact ray-cast volume: the mean over the three panels of the inside lengths of the grid lines.
  double chordVolume(const KorvaneShared& g, double step = 0.04) const {
    const std::vector<double>* axes[3] = {&g.gridX, &g.gridY, &g.gridZ};
    double total = 0;
    for (int ray = 0; ray < 3; ++ray) {
      const int u = (ray + 1) % 3, v = (ray + 2) % 3;
      const double lo = axes[ray]->front(), hi = axes[ray]->back();
      for (double a : *axes[u])
        for (double b : *axes[v]) {
          double p[3];
          p[u] = a;
          p[v] = b;
          auto at = [&](double s) {
            p[ray] = s;
            return inside(p);
          };
          double previous = lo;
          bool state = at(lo);
          double entry = lo;
          for (double s = lo + step;; s += step) {
            if (s > hi) s = hi;
            const bool now = at(s);
            if (now != state) {
              double x0 = previous, x1 = s;  // refine the crossing
              for (int n = 0; n < 60; ++n) {
                const double mid = (x0 + x1) / 2;
                (at(mid) == state ? x0 : x1) = mid;
              }
              if (now)
                entry = x1;
              else
                total += x1 - entry;
              state = now;
            }
            previous = s;
            if (s >= hi) break;
          }
        }
    }
    return total / 3 * g.side * g.side;
  }

 private:
  struct Ball {
    double c[3];
    double r;
  };
  static double dist2(const double a[3], const double b[3]) {
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
  }
  bool covered(const double x[3], int skip1, int skip2 = -1, int skip3 = -1) const {
    for (int k = 0; k < static_cast<int>(balls_.size()); ++k) {
      if (k == skip1 || k == skip2 || k == skip3) continue;
      if (dist2(x, balls_[k].c) < balls_[k].r * balls_[k].r - 1e-12) return true;
    }
    return false;
  }
  double distanceToComplement(const double p[3]) const {
    double best = 1e100;
    const int n = static_cast<int>(balls_.size());
    auto consider = [&](const double x[3]) { best = std::fmin(best, std::sqrt(dist2(p, x))); };
    for (int i = 0; i < n; ++i) {
      const Ball& b = balls_[i];
      double d[3] = {p[0] - b.c[0], p[1] - b.c[1], p[2] - b.c[2]};
      double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      if (l == 0) {
        d[0] = 1;
        l = 1;
      }
      const double x[3] = {b.c[0] + d[0] * b.r / l, b.c[1] + d[1] * b.r / l, b.c[2] + d[2] * b.r / l};
      if (!covered(x, i)) consider(x);
    }
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        double axis[3], centre[3], radius;
        if (!circle(i, j, axis, centre, &radius)) continue;
        // Nearest point of the circle: the direction of p projected on the circle's plane.
        double q[3] = {p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
        const double along = q[0] * axis[0] + q[1] * axis[1] + q[2] * axis[2];
        for (int k = 0; k < 3; ++k) q[k] -= along * axis[k];
        double l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        if (l < 1e-15) continue;
        const double x[3] = {centre[0] + q[0] * radius / l, centre[1] + q[1] * radius / l,
                             centre[2] + q[2] * radius / l};
        if (!covered(x, i, j)) consider(x);
      }
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j)
        for (int k = j + 1; k < n; ++k) {
          double points[2][3];
          if (!triplePoints(i, j, k, points)) continue;
          for (const auto& x : points)
            if (!covered(x, i, j, k)) consider(x);
        }
    return best;
  }
  bool circle(int i, int j, double axis[3], double centre[3], double* radius) const {
    const Ball& a = balls_[i];
    const Ball& b = balls_[j];
    double D[3] = {b.c[0] - a.c[0], b.c[1] - a.c[1], b.c[2] - a.c[2]};
    const double d = std::sqrt(D[0] * D[0] + D[1] * D[1] + D[2] * D[2]);
    if (d == 0) return false;
    const double o = (d * d + a.r * a.r - b.r * b.r) / (2 * d);
    const double r2 = a.r * a.r - o * o;
    if (r2 <= 0) return false;
    for (int k = 0; k < 3; ++k) {
      axis[k] = D[k] / d;
      centre[k] = a.c[k] + o * axis[k];
    }
    *radius = std::sqrt(r2);
    return true;
  }
  bool triplePoints(int i, int j, int k, double out[2][3]) const {
    const Ball* b[3] = {&balls_[i], &balls_[j], &balls_[k]};
    double e1[3], e2[3], n[3];
    for (int m = 0; m < 3; ++m) {
      e1[m] = b[1]->c[m] - b[0]->c[m];
      e2[m] = b[2]->c[m] - b[0]->c[m];
    }
    n[0] = e1[1] * e2[2] - e1[2] * e2[1];
    n[1] = e1[2] * e2[0] - e1[0] * e2[2];
    n[2] = e1[0] * e2[1] - e1[1] * e2[0];
    const double n2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    if (n2 < 1e-20) return false;
    // x = c0 + s e1 + t e2 + h n with |x - ci|^2 = ri^2.
    auto dot = [](const double* a, const double* c) { return a[0] * c[0] + a[1] * c[1] + a[2] * c[2]; };
    const double g11 = dot(e1, e1), g12 = dot(e1, e2), g22 = dot(e2, e2);
    const double r0 = b[0]->r * b[0]->r;
    const double k1 = (g11 + r0 - b[1]->r * b[1]->r) / 2, k2 = (g22 + r0 - b[2]->r * b[2]->r) / 2;
    const double det = g11 * g22 - g12 * g12;
    const double s = (k1 * g22 - k2 * g12) / det, t = (k2 * g11 - k1 * g12) / det;
    double base[3];
    for (int m = 0; m < 3; ++m) base[m] = s * e1[m] + t * e2[m];
    const double h2 = (r0 - dot(base, base)) / n2;
    if (h2 < 0) return false;
    const double h = std::sqrt(h2);
    for (int m = 0; m < 3; ++m) {
      out[0][m] = b[0]->c[m] + base[m] + h * n[m];
      out[1][m] = b[0]->c[m] + base[m] - h * n[m];
    }
    return true;
  }

  double rp_;
  std::vector<Ball> balls_;
};

}  // namespace varnelo::test

#endif
