#ifndef VARNELO_TESTS_SUPPORT_SPHERES_SURFACE_H
#define VARNELO_TESTS_SUPPORT_SPHERES_SURFACE_H

// An exact test surface for driving the framework end to end: the body is the union of some
// balls minus the union of others (a shell, a molecule with a void), and intersectRay returns
// the exact crossings of its boundary.

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "grid/korvane_shared.h"
#include "surface/surface.h"

namespace varnelo::test {

struct Ball {
  double centre[3];
  double radius;
  bool hollow;  // removed from the body instead of added
};

class SpheresSurface : public Surface {
 public:
  SpheresSurface(KorvaneShared* g, std::vector<Ball> balls) : Surface(g), balls_(std::move(balls)) {}

  bool buildSurface() override { return true; }
  bool saveSurface(const std::string&) override { return false; }
  bool loadSurface(const std::string&) override { return false; }
  void reportSummary() override {}

  bool inside(const double p[3]) const {
    bool solid = false;
    for (const Ball& b : balls_) {
      const double d2 = square(p[0] - b.centre[0]) + square(p[1] - b.centre[1]) + square(p[2] - b.centre[2]);
      if (d2 < b.radius * b.radius) {
        if (b.hollow) return false;
        solid = true;
      }
    }
    return solid;
  }

  void intersectRay(const double s[3], const double e[3], IntersectionList& list, int) const override {
    // Every sphere crossing is a candidate; the body's boundary is where inside() changes.
    double candidates[64];
    int n = 0;
    const double d[3] = {e[0] - s[0], e[1] - s[1], e[2] - s[2]};
    const double a = square(d[0]) + square(d[1]) + square(d[2]);
    for (const Ball& b : balls_) {
      const double f[3] = {s[0] - b.centre[0], s[1] - b.centre[1], s[2] - b.centre[2]};
      const double half = f[0] * d[0] + f[1] * d[1] + f[2] * d[2];
      const double c = square(f[0]) + square(f[1]) + square(f[2]) - b.radius * b.radius;
      const double disc = half * half - a * c;
      if (disc <= 0) continue;
      const double root = std::sqrt(disc);
      for (double t : {(-half - root) / a, (-half + root) / a})
        if (t >= 0 && t <= 1) candidates[n++] = t;
    }
    std::sort(candidates, candidates + n);
    auto at = [&](double t, double p[3]) {
      for (int c = 0; c < 3; ++c) p[c] = s[c] + t * d[c];
    };
    double p[3];
    at(0, p);
    bool state = inside(p);
    for (int m = 0; m < n; ++m) {
      const double next = m + 1 < n ? candidates[m + 1] : 1.0;
      at((candidates[m] + next) / 2, p);
      const bool after = inside(p);
      if (after != state) list.emplace_back(candidates[m], nullptr);
      state = after;
    }
  }

  // Radial projection on the nearest sphere.
  bool getProjection(const double p[3], double projected[3], double normal[3]) const override {
    double best = 1e300;
    for (const Ball& b : balls_) {
      const double v[3] = {p[0] - b.centre[0], p[1] - b.centre[1], p[2] - b.centre[2]};
      const double length = std::sqrt(square(v[0]) + square(v[1]) + square(v[2]));
      if (length == 0 || std::fabs(length - b.radius) >= best) continue;
      best = std::fabs(length - b.radius);
      for (int c = 0; c < 3; ++c) {
        normal[c] = (b.hollow ? -1 : 1) * v[c] / length;
        projected[c] = b.centre[c] + b.radius * v[c] / length;
      }
    }
    return best < 1e300;
  }

 private:
  static double square(double x) { return x * x; }
  std::vector<Ball> balls_;
};

// Atoms that size a grid around the box [lo, hi] (four atoms, the program's minimum). The zero-
// radius atoms move the baricenter, so grid lines need not pass through the ball centres.
inline std::vector<Atom> boxAtoms(double lo, double hi) {
  return {Atom{{lo, lo, lo}, 0}, Atom{{hi, hi, hi}, 0}, Atom{{lo, hi, lo}, 0}, Atom{{hi, lo, hi}, 0}};
}

// Builds the surface and runs the ray casting with two workers.
inline void castRays(Surface& surface, bool cavities = false, double threshold = 11.4) {
  surface.buildSurface();
  surface.computeGridMaps(cavities, threshold, 2);
}

}  // namespace varnelo::test

#endif
