/*
 * Builds a plane from three points and projects a point orthogonally onto a plane.
 */
#include "ses/numeric.h"

#include <cmath>

namespace varnelo {

void planeThroughPoints(const double p1[3], const double p2[3], const double p3[3], double plane[4],
                        bool normalise) {
  const double u[3] = {p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
  const double v[3] = {p3[0] - p1[0], p3[1] - p1[1], p3[2] - p1[2]};
  // The normal is u x v, so swapping two of the points flips its sign.
  plane[0] = u[1] * v[2] - u[2] * v[1];
  plane[1] = u[2] * v[0] - u[0] * v[2];
  plane[2] = u[0] * v[1] - u[1] * v[0];
  plane[3] = -(plane[0] * p1[0] + plane[1] * p1[1] + plane[2] * p1[2]);
  if (normalise) {
    const double length = std::sqrt(plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2]);
    // The offset is divided too, keeping the same plane; collinear points would give a zero
    // length.
    for (int n = 0; n < 4; ++n) plane[n] /= length;
  }
}

void projectOnPlane(const double q[3], const double plane[4], double* distance, double projected[3]) {
  const double s = plane[0] * q[0] + plane[1] * q[1] + plane[2] * q[2] + plane[3];
  // Dividing by m allows any normal length: for 2z - 4 = 0 and q = (0, 0, 5), s = 6 and m = 4 give
  // z = 2 and distance 3.
  const double m = plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2];
  for (int n = 0; n < 3; ++n) projected[n] = q[n] - (s / m) * plane[n];
  *distance = std::fabs(s) / std::sqrt(m);
}

}  // namespace varnelo
