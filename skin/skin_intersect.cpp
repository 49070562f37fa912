// Crossings of axis-parallel rays with the skin: each candidate patch is a quadric, so its
// crossings are the roots of one quadratic in the ray parameter, kept when inside the patch's cell.

#include <algorithm>
#include <cmath>

#include "skin/skin_surface.h"

namespace varnelo {

namespace {

// Axis along which the rays of each panel run.
constexpr int RAY_AXIS[3] = {0, 2, 1};
constexpr int PANEL_AXES[3][2] = {{1, 2}, {0, 1}, {0, 2}};

// Stable by t without a temporary buffer (the lists are short; this runs once per ray).
void sortByParameter(IntersectionList& list) {
  if (list.size() > 64) {
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return;
  }
  for (std::size_t i = 1; i < list.size(); ++i) {
    const auto entry = list[i];
    std::size_t j = i;
    for (; j > 0 && entry.first < list[j - 1].first; --j) list[j] = list[j - 1];
    list[j] = entry;
  }
}

}  // namespace

void SkinSurface::rayCoefficients(const double P[3], const double d[3], double t[30]) {
  const double dx = d[0], dy = d[1], dz = d[2];
  const double px = P[0], py = P[1], pz = P[2];
  // Aligned with the storage order (M00, M11, M22, M33, M01, M12, M23, M02, M13, M03).
  const double table[30] = {
      dx * dx, dy * dy, dz * dz, 0, 2 * dx * dy, 2 * dy * dz, 0, 2 * dx * dz, 0, 0,
      dx * px, dy * py, dz * pz, 0, dx * py + dy * px, dy * pz + dz * py, dz, dx * pz + dz * px, dy, dx,
      px * px, py * py, pz * pz, 1, 2 * px * py, 2 * py * pz, 2 * pz, 2 * px * pz, 2 * py, 2 * px};
  std::copy(table, table + 30, t);
}

bool SkinSurface::intersectQuadric(const double* q, const double table[30], double* t1, double* t2) {
  double alpha = 0, beta = 0, gamma = 0;
  for (int k = 0; k < QUADRIC_SIZE; ++k) {
    alpha += table[k] * q[k];
    beta += table[10 + k] * q[k];
    gamma += table[20 + k] * q[k];
  }
  const double disc = beta * beta - alpha * gamma;
  if (!(disc >= 0)) return false;  // also NaN
  if (alpha == 0) {
    // The ray runs along an asymptotic direction: the quadratic degenerates to 2 beta t + gamma.
    if (beta == 0) return false;
    *t1 = *t2 = -gamma / (2 * beta);
    return std::isfinite(*t1);
  }
  // Stable form of (-beta -+ sqrt(disc)) / alpha: no cancellation for small alpha.
  const double root = std::sqrt(disc);
  const double h = -(beta + std::copysign(root, beta));
  double a = h / alpha;
  double b = h != 0 ? gamma / h : a;
  if (a > b) std::swap(a, b);
  *t1 = a;
  *t2 = b;
  return std::isfinite(a) && std::isfinite(b);
}

void SkinSurface::intersectRay(const double start[3], const double end[3], IntersectionList& list,
                               int /*threadIndex*/) const {
  if (!panelBins_.built() || panel < 0 || panel > 2) return;
  const double d[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
  const int axis = RAY_AXIS[panel];
  const int row = panelLattice_.index(PANEL_AXES[panel][0], start[PANEL_AXES[panel][0]]);
  const int column = panelLattice_.index(PANEL_AXES[panel][1], start[PANEL_AXES[panel][1]]);
  const std::size_t bin = panelBins_.bin(row, column, 0);
  const int count = panelBins_.count(bin);
  if (count == 0) return;
  if (list.capacity() < 2000) list.reserve(2000);

  double table[30];
  rayCoefficients(start, d, table);
  const int* ids = panelBins_.begin(bin);
  for (int n = 0; n < count; ++n) {
    const MixedCell& cell = *mixedCells[ids[n]];
    double roots[2];
    if (!intersectQuadric(cell.quadric.data(), table, &roots[0], &roots[1])) continue;
    for (double t : roots) {
      double p[3] = {start[0], start[1], start[2]};
      p[axis] = start[axis] + t * d[axis];
      if (isInsideMixedCell(cell, p)) list.emplace_back(t, nullptr);
    }
  }
  if (!list.empty()) sortByParameter(list);
}

}  // namespace varnelo
