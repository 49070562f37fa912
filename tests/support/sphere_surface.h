/*
 * Models a union of balls whose ray crossings and projections come from closed formulas, with
 * nothing to build beforehand. A ray is solved against each sphere in turn, and Sphere::contains
 * then discards crossings buried in another ball. Projection instead looks at each sphere alone
 * and takes the nearest, without testing for overlap.
 */
#ifndef VARNELO_TESTS_SPHERE_SURFACE_H
#define VARNELO_TESTS_SPHERE_SURFACE_H

// An exact union-of-spheres surface for driving the framework in tests: crossings of a segment
// with each sphere, merged and sorted, keeping only those on the boundary of the union.

#include <algorithm>
#include <cmath>
#include <vector>

#include "surface/surface.h"

namespace varnelo::test {

struct Sphere {
  double centre[3];
  double radius;
  // The comparison is strict, so a point exactly on the surface is outside; a small positive slack
  // shrinks the ball further.
  bool contains(const double p[3], double slack = 0) const {
    double d2 = 0;
    for (int n = 0; n < 3; ++n) d2 += (p[n] - centre[n]) * (p[n] - centre[n]);
    return d2 < (radius - slack) * (radius - slack);
  }
};

class SphereUnionSurface : public Surface {
 public:
  SphereUnionSurface(KorvaneShared* grid, std::vector<Sphere> spheres) : Surface(grid), spheres_(std::move(spheres)) {}
  bool buildSurface() override { return true; }
  bool saveSurface(const std::string&) override { return false; }
  bool loadSurface(const std::string&) override { return false; }
  void reportSummary() override {}

  // Solves dd*t^2 + 2*b*t + c = 0 for each sphere, with t = 0 at start and 1 at end. For a unit
  // sphere at the origin and x from -2 to 2, dd = 16, b = -8, c = 3 and root = 4, giving t = 0.25
  // and 0.75.
  void intersectRay(const double start[3], const double end[3], IntersectionList& list, int) const override {
    const double d[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
    const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    for (const Sphere& s : spheres_) {
      const double o[3] = {start[0] - s.centre[0], start[1] - s.centre[1], start[2] - s.centre[2]};
      const double b = o[0] * d[0] + o[1] * d[1] + o[2] * d[2];
      const double c = o[0] * o[0] + o[1] * o[1] + o[2] * o[2] - s.radius * s.radius;
      const double disc = b * b - dd * c;
      // Drops misses and tangent rays, and also a zero-length segment, whose dd of 0 would
      // otherwise be a divisor below.
      if (disc <= 0) continue;
      const double root = std::sqrt(disc);
      for (double t : {(-b - root) / dd, (-b + root) / dd}) {
        const double p[3] = {start[0] + t * d[0], start[1] + t * d[1], start[2] + t * d[2]};
        bool buried = false;
        // The sphere itself is skipped because rounding may put p slightly inside it.
        for (const Sphere& other : spheres_)
          if (&other != &s && other.contains(p)) buried = true;
        if (!buried) list.push_back({t, nullptr});
      }
    }
    std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  }

  bool getProjection(const double p[3], double projected[3], double normal[3]) const override {
    // Nearest sphere surface point (exact for a single sphere or separated spheres).
    double best = 1e100;
    for (const Sphere& s : spheres_) {
      double v[3] = {p[0] - s.centre[0], p[1] - s.centre[1], p[2] - s.centre[2]};
      const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      const double distance = std::fabs(length - s.radius);
      // A point at the centre has no radial direction to normalise. On equal distances the earlier
      // sphere wins.
      if (distance >= best || length == 0) continue;
      best = distance;
      for (int n = 0; n < 3; ++n) {
        // The normal points away from the centre even when p lies inside the ball.
        normal[n] = v[n] / length;
        projected[n] = s.centre[n] + normal[n] * s.radius;
      }
    }
    return true;
  }

  const std::vector<Sphere>& spheres() const { return spheres_; }

 private:
  std::vector<Sphere> spheres_;
};

}  // namespace varnelo::test

#endif
