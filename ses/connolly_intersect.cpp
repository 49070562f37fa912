// Crossings of a grid line with the solvent-excluded surface: the candidate patches come from the
// panel-grid cell of the line; spheres are intersected in closed form, tori through a quartic
// set up between the crossings of their clipping sphere. Runs on the ray-casting workers, so it
// only reads the model and works on the stack.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "ses/connolly_surface.h"
#include "ses/numeric.h"
#include "grid/numeric.h"
#include "surface/crossing_sort.h"
#include "surface/panel_axes.h"

namespace varnelo {

namespace {

void multiply(const double m[3][3], const double x[3], double out[3]) {
  for (int r = 0; r < 3; ++r) out[r] = m[r][0] * x[0] + m[r][1] * x[1] + m[r][2] * x[2];
}

constexpr double kChordSlack = 1e-5;   // angstrom
constexpr double kPlaneMargin = 1e-9;  // relative to the size of the terms of a plane value
constexpr double kSpanSlack = 1e-6;    // of the chord length
constexpr double kRootSlack = 1e-3;    // angstrom, beyond the far end of a torus chord
constexpr double kRangeSlack = 1e-6;   // angstrom per angstrom of chord, around a caller's range

// Narrows [low, high] of the line o + lambda dir (torus frame, unit dir) to where it can meet
// the tube: every root of the quartic has |z| <= rp and a distance from the axis of at most
// R + rp (a root of either factor ((rho -+ R)^2 + z^2 - rp^2) does). The bounds are widened by
// kTubeSlack, far more than the rounding of the quartic's roots, so no root is cut off. False
// when nothing is left.
constexpr double kTubeSlack = 1e-3;  // angstrom

bool boundByTube(const double o[3], const double dir[3], double R, double rp, double* low, double* high) {
  auto clip = [&](double from, double to) {
    *low = std::max(*low, from - kTubeSlack);
    *high = std::min(*high, to + kTubeSlack);
    return *low <= *high;
  };
  // Slab |z| <= rp.
  if (std::fabs(dir[2]) > 1e-12) {
    double a = (-rp - o[2]) / dir[2], b = (rp - o[2]) / dir[2];
    if (a > b) std::swap(a, b);
    if (!clip(a, b)) return false;
  } else if (std::fabs(o[2]) > rp + kTubeSlack) {
    return false;
  }
  // Cylinder rho <= R + rp: a rho'^2 + b rho' + c <= 0 with the quadratic in lambda below.
  const double a = dir[0] * dir[0] + dir[1] * dir[1];
  const double b = o[0] * dir[0] + o[1] * dir[1];  // half the linear coefficient
  const double outer = R + rp + kTubeSlack;
  const double c = o[0] * o[0] + o[1] * o[1] - outer * outer;
  if (a > 1e-12) {
    const double disc = b * b - a * c;
    if (disc < 0) return false;
    const double root = std::sqrt(disc);
    return clip((-b - root) / a, (-b + root) / a);
  }
  return c <= 0;
}

// Misses are claimed only by kMissMargin, which keeps the quartic's value on the line far above
// its rounding, so no root the solver would report from a near tangency is lost.
constexpr double kMissMargin = 1e-3;  // angstrom

// The hole and the outside of the tube (rho - R)^2 + z^2 <= rp^2 for the part [low, high] of a
// line whose height z over the torus plane runs linearly from zLow to zHigh and whose squared
// distance from the axis is rho2(l) = (a l + 2 b) l + c: true when that part stays in the hole or
// outside the tube by more than `margin` (see ConnollySurface::lineMissesTube for why).
bool partMissesTube(double zLow, double zHigh, double low, double high, double a, double b, double c, double R,
                    double rp, double margin) {
  const double zm = (zLow < 0) != (zHigh < 0) ? 0.0 : std::min(std::fabs(zLow), std::fabs(zHigh));
  if (zm > rp + margin) return true;
  const double half = std::sqrt(std::max(0.0, rp * rp - zm * zm));
  auto rho2 = [&](double lambda) { return (a * lambda + 2 * b) * lambda + c; };
  const double atLow = rho2(low), atHigh = rho2(high);
  const double inner = R - half - margin;
  if (inner > 0 && std::max(atLow, atHigh) < inner * inner) return true;
  double least = std::min(atLow, atHigh);
  if (a > 0) {
    const double vertex = -b / a;
    if (vertex > low && vertex < high) least = std::min(least, rho2(vertex));
  }
  const double outer = R + half + margin;
  return least > outer * outer;
}

}  // namespace

namespace {

// The roots t1 <= t2 of a t^2 + b t + k = 0, false when there are none (or a = 0).
inline bool quadraticRoots(double a, double b, double k, double* t1, double* t2) {
  const double disc = b * b - 4 * a * k;
  if (disc < 0 || a == 0) return false;
  const double root = std::sqrt(disc);
  double first = (-b - root) / (2 * a);
  double second = (-b + root) / (2 * a);
  if (first > second) std::swap(first, second);
  *t1 = first;
  *t2 = second;
  return true;
}

// The crossings of the line S + t D with a sphere, inlined into the patch tests that run it for
// every candidate.
inline bool sphereCrossings(const double start[3], const double direction[3], const double centre[3], double radius,
                            double* t1, double* t2) {
  double a = 0, b = 0, k = 0;
  for (int d = 0; d < 3; ++d) {
    const double offset = start[d] - centre[d];
    a += direction[d] * direction[d];
    b += direction[d] * offset;
    k += offset * offset;
  }
  b *= 2;
  k -= radius * radius;
  return quadraticRoots(a, b, k, t1, t2);
}

// A first, cheap look at a saddle from a ray along axis `k` (the other coordinates of the ray
// are those of `start`), in world coordinates and without the ray parameter. It only rejects:
// the full test (arcsChordRange, then intersectPatch) runs on everything it lets through and
// alone decides the crossings, so its rounding is what must be covered here. Each step below
// widens what it keeps beyond the corresponding step of the full test by orders of magnitude
// more than the rounding of either: a wider clipping ball, plane margins ten times as large, a
// range on the line grown past the slacks of the torus test, and the tube bounds of that test
// (slab, cylinder, hole) with twice its margin. The kept set only grows at each step, so a
// rejection here is one the full test would make too.
constexpr double kQuickBallSlack = 1e-4;     // angstrom, beyond kChordSlack
constexpr double kQuickPlaneMargin = 1e-8;   // ten times kPlaneMargin, on a bound of its size
constexpr double kQuickTubeMargin = 2e-3;    // twice kTubeSlack and kMissMargin
constexpr double kQuickRangeSlack = 2e-3;    // angstrom per angstrom of chord, twice kRootSlack
constexpr double kQuickOffsetSlack = 2e-6;   // twice the offset term of the far end

// The ray: start + t direction with only direction[along] nonzero; `across` is the larger
// magnitude of its two other coordinates.
struct AxisRay {
  const double* start;
  int along, row, column;
  double across;
};

bool saddleSurelyMissed(const EdgeCell& edge, const AxisRay& ray, double rp,
                        const ConnollySurface::ArcPlaneSizes& sizes) {
  const int k = ray.along, r = ray.row, c = ray.column;
  const double* start = ray.start;
  const double* cc = edge.clipCentre;
  const double gapRow = start[r] - cc[r], gapColumn = start[c] - cc[c];
  const double across2 = gapRow * gapRow + gapColumn * gapColumn;
  const double reach = edge.clipRadius + kQuickBallSlack;
  if (!(across2 < reach * reach)) return true;
  const double halfChord = std::sqrt(reach * reach - across2);
  const double x0 = cc[k] - halfChord, x1 = cc[k] + halfChord;

  // Where along the chord each arc plane may be negative: its value is linear in x. The margin
  // bounds the full test's from above (every coordinate it sees is at most `largest`), and is
  // only needed where a value is positive. It is the one of the edge's largest plane, which
  // bounds that of each of them.
  const double largest = std::max(ray.across, std::fabs(cc[k]) + halfChord);
  const double margin = kQuickPlaneMargin * (sizes.offset + 2 * largest * sizes.normal);
  // Spans are combined without branches (which plane rejects where is unpredictable): the
  // empty span is [+inf, -inf], so that a hull is a min and max and an intersection a max and min.
  const double infinity = std::numeric_limits<double>::infinity();
  struct Span {
    double from, to;
    bool empty() const { return from > to; }
  };
  auto maybeNegative = [&](const Plane& p) {
    const double base = p[3] + p[r] * start[r] + p[c] * start[c];
    const double atLow = base + p[k] * x0, atHigh = base + p[k] * x1;
    const bool lowIn = atLow <= margin, highIn = atHigh <= margin;
    // Finite whenever exactly one end is in, the only case that uses it.
    const double cut = x0 + (margin - atLow) / (atHigh - atLow) * (x1 - x0);
    const bool any = lowIn | highIn;
    return Span{any ? (lowIn ? x0 : cut) : infinity, any ? (highIn ? x1 : cut) : -infinity};
  };
  auto arcSpan = [&](const Plane& p, const Plane& q, bool both) {
    const Span a = maybeNegative(p), b = maybeNegative(q);
    const Span meet{std::max(a.from, b.from), std::min(a.to, b.to)};
    const Span hull{std::min(a.from, b.from), std::max(a.to, b.to)};
    return both ? meet : hull;
  };
  Span kept{infinity, -infinity};
  if (edge.arcPlanes.empty()) {
    kept = arcSpan(edge.arcPlane1, edge.arcPlane2, edge.arcMode);
  } else {
    for (std::size_t a = 0; a < edge.arcModes.size(); ++a) {
      const Span s = arcSpan(edge.arcPlanes[2 * a], edge.arcPlanes[2 * a + 1], edge.arcModes[a]);
      kept = Span{std::min(kept.from, s.from), std::max(kept.to, s.to)};
    }
  }
  if (kept.empty()) return true;

  // The tube around the torus circle on what is left, in coordinates y = x - centre[k] along the
  // line: the height over the torus plane is h(y) = qn + n_k y and the squared distance from the
  // axis rho2(y) = (1 - n_k^2) y^2 - 2 qn n_k y + |q|^2 - qn^2 (q: the line's offset from the
  // centre across the ray, n: the unit axis).
  const double offset = std::fabs(gapRow) + std::fabs(gapColumn) + std::fabs(start[k] - cc[k]);
  const double grow = kQuickRangeSlack * (1 + (x1 - x0)) + kQuickOffsetSlack * offset;
  const double* centre = edge.centre;
  double low = std::max(kept.from, x0) - grow - centre[k], high = std::min(kept.to, x1) + grow - centre[k];
  const double qRow = start[r] - centre[r], qColumn = start[c] - centre[c];
  const double qn = qRow * edge.toWorld[r][2] + qColumn * edge.toWorld[c][2];
  const double q2 = qRow * qRow + qColumn * qColumn;
  const double nk = edge.toWorld[k][2];
  const double R = edge.torusRadius, m = kQuickTubeMargin;
  // Slab |h| <= rp.
  if (std::fabs(nk) > 1e-9) {
    const double inverse = 1 / nk;
    double a = (-rp - m - qn) * inverse, b = (rp + m - qn) * inverse;
    if (a > b) std::swap(a, b);
    low = std::max(low, a);
    high = std::min(high, b);
    if (!(low <= high)) return true;
  } else if (std::fabs(qn) > rp + m) {
    return true;
  }
  const double A = std::max(0.0, 1 - nk * nk), B = -qn * nk, C = q2 - qn * qn;
  // Cylinder rho <= R + rp.
  if (A > 1e-9) {
    const double outer = R + rp + m;
    const double disc = B * B - A * (C - outer * outer);
    if (disc < 0) return true;
    const double inverse = 1 / A, root = std::sqrt(disc);
    low = std::max(low, (-B - root) * inverse);
    high = std::min(high, (-B + root) * inverse);
    if (!(low <= high)) return true;
  }
  // The hole and the outside, as lineMissesTube.
  if (partMissesTube(qn + low * nk, qn + high * nk, low, high, A, B, C, R, rp, m)) return true;
  // The torus quartic itself, in y: |p - centre|^2 = q2 + y^2 along the line, so
  // (q2 + y^2 + R^2 - rp^2)^2 - 4 R^2 rho2(y), the full test's polynomial up to the change of
  // parameter (the same line, unit speed both ways). Where it clearly keeps one sign on all of
  // [low, high] (the line misses the tube there, or stays inside it), the full test's Descartes
  // count on its narrower part is zero.
  const double R2 = R * R, S = q2 + R2 - rp * rp;
  const double quartic[5] = {S * S - 4 * R2 * C, -8 * R2 * B, 2 * S - 4 * R2 * A, 0.0, 1.0};
  return ConnollySurface::quarticKeepsItsSign(quartic, low, high);
}

// sphereCrossings for a ray along axis `along` (direction zero elsewhere), with the same
// operations on the same values: the terms of the zero components are exact zeros, which leave
// a sum unchanged except that they turn a negative zero into a positive one (hence the + 0.0).
inline bool axisSphereCrossings(const double start[3], int along, double span, const double centre[3], double radius,
                                double t[2]) {
  const double o0 = start[0] - centre[0], o1 = start[1] - centre[1], o2 = start[2] - centre[2];
  const double offset[3] = {o0, o1, o2};
  const double a = span * span;
  double b = span * offset[along] + 0.0;
  b *= 2;
  double k = o0 * o0 + o1 * o1 + o2 * o2;
  k -= radius * radius;
  return quadraticRoots(a, b, k, &t[0], &t[1]);
}

inline double squaredDistance(const double a[3], const double b[3]) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// The two crossings of an axis ray with a sphere patch differ only along the axis: across it both
// have the ray's own coordinates (t times a zero component adds a zero, at most changing the sign
// of a zero coordinate, which neither a squared offset nor a plane value can tell). The tests
// below take the pair at once, each point with the operations of isInsideConnollyCell, and return
// bit n set when crossing n is accepted.
struct CrossingPair {
  const double* start;
  const double* direction;
  int along;
  double t[2];   // the ray parameters
  double at[2];  // the coordinates along the axis
};

// isInsideConnollyCell for a contact patch whose flat list of clipping spheres is complete.
inline bool outsideClipSpheres(const PointCell& point, const double x[3]) {
  for (const auto& sphere : point.clipSpheres)
    if (squaredDistance(x, sphere.data()) - sphere[3] < 0) return false;
  return true;
}

inline unsigned outsideClipSpheres(const PointCell& point, const CrossingPair& pair) {
  double x[3] = {pair.start[0], pair.start[1], pair.start[2]};
  x[pair.along] = pair.at[0];
  unsigned open = outsideClipSpheres(point, x) ? 1u : 0u;
  x[pair.along] = pair.at[1];
  return outsideClipSpheres(point, x) ? open | 2u : open;
}

// isInsideConnollyCell for a probe patch: a point is accepted when no plane is positive there.
inline unsigned insidePyramid(const FacetCell& facet, const CrossingPair& pair) {
  const int k = pair.along;
  double first[3] = {pair.start[0], pair.start[1], pair.start[2]}, second[3] = {first[0], first[1], first[2]};
  first[k] = pair.at[0];
  second[k] = pair.at[1];
  // The side planes are evaluated without early exits: which one rejects a point is
  // unpredictable, and three plane values cost less than a mispredicted branch.
  bool outFirst = false, outSecond = false;
  for (int n = facet.patchType == SINGULAR_FACET_CELL ? 0 : 1; n < 4; ++n) {
    outFirst |= planeValue(facet.planes[n], first) > 0;
    outSecond |= planeValue(facet.planes[n], second) > 0;
  }
  unsigned open = (outFirst ? 0u : 1u) | (outSecond ? 0u : 2u);
  for (const Plane& plane : facet.extraPlanes) {
    if (open == 0) break;
    open &= ~((planeValue(plane, first) > 0 ? 1u : 0u) | (planeValue(plane, second) > 0 ? 2u : 0u));
  }
  return open;
}

// What the rays of one row of a panel share in one bucket of the panel grid: the circle test
// `dr^2 + dc^2 > radius2 + margin` and the box test split into the part fixed by the row (dr^2
// and the limit, the box's row range) and the part each ray finishes with its column. Entries
// whose row part already fails (dr^2 alone over the limit, as dc^2 >= 0 cannot bring a rounded
// sum back below it; or the row outside the box) are left out, so the rays that use the list
// keep exactly the entries they would have kept, in the same order. Each worker thread keeps
// the list of its last ray; the rays of a row meet the buckets one after another, a few rays
// each.
struct RowEntry {
  double column, rowPart, limit, boxLow, boxHigh;
  int cell;
};

struct RowList {
  std::uint64_t stamp = 0;
  std::size_t block = 0;
  double row = std::numeric_limits<double>::quiet_NaN();  // equal to no row
  std::vector<RowEntry> entries;
};

RowList& workerRowList() {
  thread_local RowList list;
  return list;
}

std::atomic<std::uint64_t> panelGridStamps{0};

}  // namespace

std::uint64_t ConnollySurface::nextPanelGridStamp() { return ++panelGridStamps; }

bool ConnollySurface::intersectSphere(const double start[3], const double direction[3], const double centre[3],
                                      double radius, double* t1, double* t2) {
  return sphereCrossings(start, direction, centre, radius, t1, t2);
}

// The tube is (rho - R)^2 + z^2 <= rp^2: at a height z with |z| < rp it spans the radii
// R -+ sqrt(rp^2 - z^2), a span that only shrinks as |z| grows. z is linear along the line, so on
// [low, high] |z| is at least zm, the lesser of its ends' (0 when they straddle the plane z = 0),
// and the tube there lies between the radii R -+ sqrt(rp^2 - zm^2). rho^2 is a convex quadratic
// along the line: its largest value on the part is at an end, its least at an end or at the
// vertex. A part wholly inside the inner radius (in the hole) or wholly outside the outer one
// cannot meet the tube.
bool ConnollySurface::lineMissesTube(const double o[3], const double dir[3], double R, double rp, double low,
                                     double high) {
  const double a = dir[0] * dir[0] + dir[1] * dir[1];
  const double b = o[0] * dir[0] + o[1] * dir[1];
  const double c = o[0] * o[0] + o[1] * o[1];
  return partMissesTube(o[2] + low * dir[2], o[2] + high * dir[2], low, high, a, b, c, R, rp, kMissMargin);
}

// Bernstein coefficients b_0..b_4 of the quartic on [low, high]: f is their combination with the
// positive weights C(4, j) u^j (1 - u)^(4 - j), so it lies between the least and the largest of
// them there. On a part of the interval the coefficients are convex combinations of these (de
// Casteljau), so they stay within the same bounds; and rootsInInterval's Descartes count reads
// exactly their signs (scaled by C(4, j)), trusting each one whose magnitude exceeds 1e-10
// times the largest. The magnitude bound `scale` = sum |c_k| m^k (m the larger end) covers each
// |b_j| (each is at most 81 scale) and the rounding of both computations (ulps of scale), so
// coefficients all above 1e-6 scale, or all below -1e-6 scale, leave every part of the interval
// with coefficients of one sign that the count trusts: no root, whatever the rounding of either
// polynomial. On a torus line the negative case is a part wholly inside the tube.
bool ConnollySurface::quarticKeepsItsSign(const double c[5], double low, double high) {
  if (!(low <= high)) return low > high;  // an empty part holds no root; a NaN end claims nothing
  // Taylor shift to low, f(low + s) = sum d_k s^k, then s = w u.
  const double d4 = c[4];
  const double d3 = c[3] + 4 * c[4] * low;
  const double d2 = c[2] + (3 * c[3] + 6 * c[4] * low) * low;
  const double d1 = c[1] + (2 * c[2] + (3 * c[3] + 4 * c[4] * low) * low) * low;
  const double d0 = c[0] + (c[1] + (c[2] + (c[3] + c[4] * low) * low) * low) * low;
  const double w = high - low;
  const double e1 = d1 * w, e2 = d2 * w * w, e3 = d3 * w * w * w, e4 = d4 * w * w * w * w;
  const double b[5] = {d0, d0 + e1 / 4, d0 + e1 / 2 + e2 / 6, d0 + 0.75 * e1 + e2 / 2 + e3 / 4, d0 + e1 + e2 + e3 + e4};
  const double m = std::max(std::fabs(low), std::fabs(high));
  const double scale =
      std::fabs(c[0]) + (std::fabs(c[1]) + (std::fabs(c[2]) + (std::fabs(c[3]) + std::fabs(c[4]) * m) * m) * m) * m;
  const double floor = 1e-6 * scale;
  const bool above = (b[0] > floor) & (b[1] > floor) & (b[2] > floor) & (b[3] > floor) & (b[4] > floor);
  const bool below = (b[0] < -floor) & (b[1] < -floor) & (b[2] < -floor) & (b[3] < -floor) & (b[4] < -floor);
  return above | below;
}

bool ConnollySurface::intersectPatch(const double start[3], const double direction[3], const ConnollyCell& cell,
                                     double t[4], int* count, double tFrom, double tTo) const {
  *count = 0;
  const double rp = probeRadius();
  double tIn = 0, tOut = 0;
  switch (cell.patchType) {
    case POINT_CELL: {
      const Atom& atom = grid->atoms[static_cast<const PointCell&>(cell).atomId];
      if (!sphereCrossings(start, direction, atom.pos, atom.radius, &t[0], &t[1])) return false;
      *count = 2;
      return true;
    }
    case REGULAR_FACET_CELL:
    case SINGULAR_FACET_CELL: {
      const auto& facet = static_cast<const FacetCell&>(cell);
      if (!sphereCrossings(start, direction, facet.probeCentre, rp, &t[0], &t[1])) return false;
      *count = 2;
      return true;
    }
    case REGULAR_EDGE_CELL:
    case SINGULAR_EDGE_CELL:
      break;
    default:
      reportCellError("Cannot get patch type in intersection test");
      return false;
  }

  // Torus: all of the patch lies inside the clipping sphere, so the quartic is set up on the
  // chord of that sphere, in the torus frame, with a unit direction (roots of the order of the
  // sphere diameter keep it well conditioned).
  const auto& edge = static_cast<const EdgeCell&>(cell);
  if (!sphereCrossings(start, direction, edge.clipCentre, edge.clipRadius, &tIn, &tOut)) return false;
  double pIn[3], chord[3], relative[3];
  for (int d = 0; d < 3; ++d) {
    pIn[d] = start[d] + tIn * direction[d];
    chord[d] = (start[d] + tOut * direction[d]) - pIn[d];
    relative[d] = pIn[d] - edge.centre[d];
  }
  double o[3], dir[3];
  multiply(edge.toLocal, relative, o);
  multiply(edge.toLocal, chord, dir);
  const double length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
  for (double& component : dir) component /= (length + 1e-20);

  const double R = edge.torusRadius;
  const double R2 = R * R;
  const double K = o[0] * o[0] + o[1] * o[1] + o[2] * o[2] - rp * rp - R2;
  const double s = o[0] * dir[0] + o[1] * dir[1] + o[2] * dir[2];
  const double coefficients[5] = {
      K * K - 4 * R2 * (rp * rp - o[2] * o[2]),
      4 * s * K + 8 * R2 * o[2] * dir[2],
      2 * K + 4 * s * s + 4 * R2 * dir[2] * dir[2],
      4 * s,
      1.0,
  };
  // Only roots on the chord can be kept (a root beyond its far end lies outside the clipping
  // sphere), so brackets wholly off it need no refinement. The slack covers the rounding of the
  // chord's ends, which near a tangent chord is of the order of the square root of the
  // discriminant's rounding.
  double offset = 0;
  for (int d = 0; d < 3; ++d) offset += std::fabs(start[d] - edge.clipCentre[d]);
  const double far = length + kRootSlack * (1 + length) + 1e-6 * offset;
  double low = 0, high = far;
  // A range of the ray given by the caller, as chord lengths: lambda = (t - tIn) length / (tOut - tIn).
  if (tOut > tIn) {
    const double perT = length / (tOut - tIn);
    const double slack = kRangeSlack * (1 + length);
    if (tFrom > -std::numeric_limits<double>::infinity()) low = std::max(low, (tFrom - tIn) * perT - slack);
    if (tTo < std::numeric_limits<double>::infinity()) high = std::min(high, (tTo - tIn) * perT + slack);
    if (!(low <= high)) return false;
  }
  if (!boundByTube(o, dir, R, rp, &low, &high) || lineMissesTube(o, dir, R, rp, low, high)) return false;
  double roots[4];
  const int rootCount = rootsInInterval(coefficients, 4, low, high, roots);
  if (rootCount == 0) return false;

  int axis = -1;
  for (int d = 0; d < 3 && axis < 0; ++d)
    if (direction[d] != 0) axis = d;
  if (axis < 0) return false;

  const double clip2 = edge.clipRadius * edge.clipRadius;
  int kept = 0;
  for (int r = 0; r < rootCount; ++r) {
    const double lambda = roots[r];
    if (lambda < 0) continue;
    const double mu = lambda / length;
    double y[3];
    double distance2 = 0;
    for (int d = 0; d < 3; ++d) {
      y[d] = pIn[d] + mu * chord[d];
      const double offset = y[d] - edge.clipCentre[d];
      distance2 += offset * offset;
    }
    if (!(distance2 < clip2)) continue;
    // A quartic has at most four roots, so every kept one has its slot.
    t[kept++] = (y[axis] - start[axis]) / direction[axis];
  }
  *count = kept;
  return kept > 0;
}

bool ConnollySurface::arcsChordRange(const EdgeCell& edge, const double start[3], const double direction[3],
                                     double* from, double* to) const {
  const double infinity = std::numeric_limits<double>::infinity();
  *from = -infinity;
  *to = infinity;
  if (edge.patchType != REGULAR_EDGE_CELL) return true;
  // The chord of a slightly larger sphere holds every point the torus test can keep, whatever
  // the rounding of the clipping-sphere crossings.
  double tLo = 0, tHi = 0;
  if (!sphereCrossings(start, direction, edge.clipCentre, edge.clipRadius + kChordSlack, &tLo, &tHi)) return true;
  double lo[3], hi[3];
  for (int d = 0; d < 3; ++d) {
    lo[d] = start[d] + tLo * direction[d];
    hi[d] = start[d] + tHi * direction[d];
  }
  // Where along the chord (s from 0 at lo to 1 at hi) a plane may be negative at a tested point:
  // its value is linear in s, so that is one interval, widened by the rounding of the values.
  struct Span {
    double from, to;
  };
  auto maybeNegative = [&](const Plane& p) {
    const double atLo = planeValue(p, lo), atHi = planeValue(p, hi);
    double size = 1 + std::fabs(p[3]);
    for (int d = 0; d < 3; ++d) size += std::fabs(p[d] * lo[d]) + std::fabs(p[d] * hi[d]);
    const double margin = kPlaneMargin * size;
    if (atLo <= margin && atHi <= margin) return Span{0, 1};
    if (atLo > margin && atHi > margin) return Span{1, 0};  // empty
    const double cut = (margin - atLo) / (atHi - atLo);    // where the value passes the margin
    return atLo <= margin ? Span{0, cut + kSpanSlack} : Span{cut - kSpanSlack, 1};
  };
  auto empty = [](const Span& s) { return s.from > s.to; };
  // An arc of both planes keeps where both may be negative, an arc of either plane where either
  // may be; the arcs are alternatives. The kept part of the chord lies in the hull of the spans.
  auto arcSpan = [&](const Plane& p, const Plane& q, bool both) {
    const Span a = maybeNegative(p), b = maybeNegative(q);
    if (both) return Span{std::max(a.from, b.from), std::min(a.to, b.to)};
    if (empty(a)) return b;
    if (empty(b)) return a;
    return Span{std::min(a.from, b.from), std::max(a.to, b.to)};
  };
  Span kept{1, 0};
  auto add = [&](const Span& s) {
    if (empty(s)) return;
    kept = empty(kept) ? s : Span{std::min(kept.from, s.from), std::max(kept.to, s.to)};
  };
  if (edge.arcPlanes.empty()) {
    add(arcSpan(edge.arcPlane1, edge.arcPlane2, edge.arcMode));
  } else {
    for (std::size_t k = 0; k < edge.arcModes.size(); ++k)
      add(arcSpan(edge.arcPlanes[2 * k], edge.arcPlanes[2 * k + 1], edge.arcModes[k]));
  }
  if (empty(kept)) return false;
  // Spans reaching an end of the chord stay open there: the torus test bounds the chord itself.
  if (kept.from > 0) *from = tLo + kept.from * (tHi - tLo);
  if (kept.to < 1) *to = tLo + kept.to * (tHi - tLo);
  return true;
}

void ConnollySurface::intersectRay(const double start[3], const double end[3], IntersectionList& list,
                                   int /*threadIndex*/) const {
  const double direction[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
  list.reserve(2000);
  if (!panelGrid.built() || panelGridRows <= 0 || panelGridColumns <= 0) return;

  const PanelAxes axes = panelAxes(panel);
  const int rowAxis = axes.row, columnAxis = axes.column;
  // Coarse lookups are clamped: patches reaching beyond the grid are listed in its border cells.
  const std::size_t block = panelGrid.lattice.bucketOf(start);

  const double rayRow = start[rowAxis], rayColumn = start[columnAxis];
  const bool across = direction[rowAxis] == 0 && direction[columnAxis] == 0;
  const bool circles = across && panelCirclesPanel == panel && panelCircles.size() == panelGrid.entries.size();
  const bool boxes = circles && patchBoxes.size() == cells.size();
  const bool arcSizes = arcPlaneSizes.size() == cells.size();
  const double rp = probeRadius();
  const AxisRay ray{start, axes.ray, rowAxis, columnAxis, std::max(std::fabs(rayRow), std::fabs(rayColumn))};
  auto crossingsOf = [&](const ConnollyCell& cell, double from, double to) {
    double t[4];
    int count = 0;
    if (!intersectPatch(start, direction, cell, t, &count, from, to)) return;
    for (int n = 0; n < count; ++n) {
      const double point[3] = {start[0] + t[n] * direction[0], start[1] + t[n] * direction[1],
                               start[2] + t[n] * direction[2]};
      if (isInsideConnollyCell(cell, point)) list.emplace_back(t[n], nullptr);
    }
  };
  // The two crossings of a sphere patch, each kept if the patch accepts it; `accepts` returns
  // the accepted ones as bits.
  auto sphereCrossingsOf = [&](const ConnollyCell& cell, const double centre[3], double radius, auto&& accepts) {
    double t[2];
    if (!axisSphereCrossings(start, ray.along, direction[ray.along], centre, radius, t)) return;
    const int k = ray.along;
    const CrossingPair pair{start, direction, k, {t[0], t[1]}, {start[k] + t[0] * direction[k], start[k] + t[1] * direction[k]}};
    const unsigned accepted = accepts(cell, pair);
    if (accepted & 1u) list.emplace_back(t[0], nullptr);
    if (accepted & 2u) list.emplace_back(t[1], nullptr);
  };
  // An entry that passed the circle and box tests.
  auto visitCell = [&](int id) {
    const ConnollyCell& cell = *cells[id];
    const double infinity = std::numeric_limits<double>::infinity();
    if (!across) {
      double from = -infinity, to = infinity;
      if (cell.patchType == REGULAR_EDGE_CELL &&
          !arcsChordRange(static_cast<const EdgeCell&>(cell), start, direction, &from, &to))
        return;
      crossingsOf(cell, from, to);
      return;
    }
    // Along an axis: the sphere patches are tested here, with the operations of intersectPatch
    // and isInsideConnollyCell, and a saddle is looked at cheaply before its full test.
    switch (cell.patchType) {
      case POINT_CELL: {
        const auto& point = static_cast<const PointCell&>(cell);
        const Atom& atom = grid->atoms[point.atomId];
        if (point.clipSpheres.size() == point.tori.size() + point.buriedEdges.size()) {
          sphereCrossingsOf(cell, atom.pos, atom.radius, [](const ConnollyCell& c, const CrossingPair& pair) {
            return outsideClipSpheres(static_cast<const PointCell&>(c), pair);
          });
        } else {
          sphereCrossingsOf(cell, atom.pos, atom.radius, [this](const ConnollyCell& c, const CrossingPair& pair) {
            const double *s = pair.start, *dr = pair.direction;
            unsigned accepted = 0;
            for (int n = 0; n < 2; ++n) {
              const double point[3] = {s[0] + pair.t[n] * dr[0], s[1] + pair.t[n] * dr[1], s[2] + pair.t[n] * dr[2]};
              if (isInsideConnollyCell(c, point)) accepted |= 1u << n;
            }
            return accepted;
          });
        }
        return;
      }
      case REGULAR_FACET_CELL:
      case SINGULAR_FACET_CELL:
        sphereCrossingsOf(cell, static_cast<const FacetCell&>(cell).probeCentre, rp,
                          [](const ConnollyCell& c, const CrossingPair& pair) {
                            return insidePyramid(static_cast<const FacetCell&>(c), pair);
                          });
        return;
      case REGULAR_EDGE_CELL: {
        // A saddle's roots are wanted only on the part of the chord its arc planes may accept.
        const auto& edge = static_cast<const EdgeCell&>(cell);
        double from = -infinity, to = infinity;
        if ((arcSizes && saddleSurelyMissed(edge, ray, rp, arcPlaneSizes[id])) ||
            !arcsChordRange(edge, start, direction, &from, &to))
          return;
        crossingsOf(cell, from, to);
        return;
      }
      default:
        crossingsOf(cell, -infinity, infinity);
        return;
    }
  };
  auto visit = [&](std::size_t e) {
    const int id = panelGrid.entries[e];
    if (boxes) {
      const std::array<double, 6>& box = patchBoxes[id];
      if (rayRow < box[rowAxis] || rayRow > box[rowAxis + 3] || rayColumn < box[columnAxis] ||
          rayColumn > box[columnAxis + 3])
        return;
    }
    visitCell(id);
  };
  const std::size_t first = panelGrid.offsets[block], last = panelGrid.offsets[block + 1];
  if (!circles) {
    for (std::size_t e = first; e < last; ++e) visit(e);
    sortByT(list);
    return;
  }
  RowList& rowList = workerRowList();
  if (rowList.stamp != panelGridStamp || rowList.block != block || !(rowList.row == rayRow)) {
    rowList.stamp = panelGridStamp;
    rowList.block = block;
    rowList.row = rayRow;
    rowList.entries.clear();
    const PanelCircle* circle = panelCircles.data();
    const double margin = panelCircleMargin, infinity = std::numeric_limits<double>::infinity();
    for (std::size_t e = first; e < last; ++e) {
      if (boxes && e + 8 < last) __builtin_prefetch(&patchBoxes[panelGrid.entries[e + 8]]);
      const double dr = rayRow - circle[e].row;
      const double rowPart = dr * dr, limit = circle[e].radius2 + margin;
      if (rowPart > limit) continue;
      double boxLow = -infinity, boxHigh = infinity;
      const int id = panelGrid.entries[e];
      if (boxes) {
        const std::array<double, 6>& box = patchBoxes[id];
        if (rayRow < box[rowAxis] || rayRow > box[rowAxis + 3]) continue;
        boxLow = box[columnAxis];
        boxHigh = box[columnAxis + 3];
      }
      rowList.entries.push_back(RowEntry{circle[e].column, rowPart, limit, boxLow, boxHigh, id});
    }
  }
  // Most entries fail the column part, unpredictably, so a chunk of them is screened first
  // without branches and only the survivors are visited, still in entry order.
  constexpr std::size_t kChunk = 256;
  unsigned survivors[kChunk];
  const RowEntry* row = rowList.entries.data();
  const std::size_t count = rowList.entries.size();
  for (std::size_t chunk = 0; chunk < count; chunk += kChunk) {
    const std::size_t end = std::min(count, chunk + kChunk);
    std::size_t kept = 0;
    for (std::size_t n = chunk; n < end; ++n) {
      const double dc = rayColumn - row[n].column;
      survivors[kept] = static_cast<unsigned>(n - chunk);
      kept += !(row[n].rowPart + dc * dc > row[n].limit) & !(rayColumn < row[n].boxLow) & !(rayColumn > row[n].boxHigh);
    }
    // The cells are scattered on the heap: the next survivor's is fetched while one is tested.
    for (std::size_t k = 0; k < kept; ++k) {
      if (k + 1 < kept) __builtin_prefetch(cells[row[chunk + survivors[k + 1]].cell].get());
      visitCell(row[chunk + survivors[k]].cell);
    }
  }
  sortByT(list);
}

}  // namespace varnelo
