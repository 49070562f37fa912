// Projection of boundary grid points on the solvent-excluded surface: the nearest point of a
// primitive listed in the point's 3D auxiliary cell that lies on that primitive's patch, with the
// outward unit normal there. Where no primitive's own nearest point is on its patch, the nearest
// surface point is on an edge where the surface folds: the crease where two overlapping probe
// spheres meet, or the cusp where a spindle torus meets its axis. Such edges bound the patches,
// and every point of a patch's closure is a point of the surface, so the answer found there is on
// the surface too. Runs on the projection workers: it only reads the model.
//
// Normals. Every point w of the solvent-excluded surface is touched from the solvent side by a
// probe whose centre c lies at distance rp from w, and the surface there is tangent to that probe
// sphere, so the outward normal (from the excluded body into the solvent) is (c - w) / rp:
//  - on an atom's contact patch the probe touches the atom where the atom is tangent to it, so
//    c = w + rp (w - a) / r and the normal is the radial (w - a) / r;
//  - on a concave probe patch c is the patch's own probe centre: the normal (c - w) / rp points
//    into the probe sphere;
//  - on a saddle (torus) patch c runs on the circle of probe centres, and the touching one is the
//    point q of that circle nearest to w: w lies at distance rp from the circle, and the nearest
//    point of a circle is where the distance is attained. So the normal is (q - w) / rp.
// Each is computed from its own vector and divided by that vector's length, so it is unit to
// rounding even where w carries the rounding of the projection. At a fold several probes touch w
// and any direction between their normals is one; the one given is that of a touching probe.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <new>

#include "grid/console.h"
#include "grid/memory.h"
#include "grid/numeric.h"
#include "ses/connolly_surface.h"
#include "ses/numeric.h"
#include "surface/patch_index.h"

namespace varnelo {

namespace {

constexpr double kNoProjection = 1e100;
constexpr std::size_t kMaxOrderedCandidates = 512;  // larger cells are scanned in index order
constexpr double kBoundMargin = 1e-9;               // relative, for the rounding of a distance

double length3(const double x[3]) { return std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]); }

bool insideClipSphere(const EdgeCell& edge, const double w[3]) {
  const double d[3] = {w[0] - edge.clipCentre[0], w[1] - edge.clipCentre[1], w[2] - edge.clipCentre[2]};
  return d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < edge.clipRadius * edge.clipRadius;
}

// The unit vector from `from` to `to`; `fallback` (a unit vector) when the two coincide, which
// happens only for a degenerate primitive (a zero radius).
void unitFromTo(const double from[3], const double to[3], const double fallback[3], double n[3]) {
  const double d[3] = {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
  const double length = length3(d);
  for (int c = 0; c < 3; ++c) n[c] = length > 0 ? d[c] / length : fallback[c];
}

const double kAnyDirection[3] = {1, 0, 0};

// Outward normal at a point w of the torus tube: towards q, the nearest point of the circle of
// probe centres. q is the circle point in the azimuth of w: w less its component along the axis
// (the third column of toWorld), scaled to the circle radius. On the axis all circle points are
// equally near; u is taken.
// The torus axis (the third column of toWorld), and the part of x - centre across it ("radial",
// u when x is on the axis), with the height along the axis and the radial length.
struct AxialSplit {
  double axis[3];
  double radial[3];
  double along;
  double length;
};
AxialSplit splitAlongAxis(const EdgeCell& edge, const double x[3]) {
  AxialSplit s{{edge.toWorld[0][2], edge.toWorld[1][2], edge.toWorld[2][2]},
               {x[0] - edge.centre[0], x[1] - edge.centre[1], x[2] - edge.centre[2]},
               0,
               0};
  s.along = s.radial[0] * s.axis[0] + s.radial[1] * s.axis[1] + s.radial[2] * s.axis[2];
  for (int c = 0; c < 3; ++c) s.radial[c] -= s.along * s.axis[c];
  s.length = length3(s.radial);
  if (s.length == 0) {
    for (int c = 0; c < 3; ++c) s.radial[c] = edge.u[c];
    s.length = length3(s.radial);
  }
  return s;
}

void torusNormal(const EdgeCell& edge, const double w[3], double n[3]) {
  const AxialSplit split = splitAlongAxis(edge, w);
  const double* axis = split.axis;
  const double* radial = split.radial;
  const double length = split.length;
  double q[3];
  for (int c = 0; c < 3; ++c) q[c] = edge.centre[c] + (length > 0 ? radial[c] * edge.torusRadius / length : 0);
  unitFromTo(w, q, axis, n);
}

// Signed distance of x from the plane, positive on its outer side (the plane need not be unit).
double signedDistance(const double plane[4], const double x[3]) {
  return planeValue(plane, x) / length3(plane);
}

constexpr double kEdgeTolerance = 1e-9;  // how far past a bounding plane a patch edge point may be
constexpr double kPlaneSlack = 1e-10;    // relative, for the rounding of a plane's value

// The nearest point to p of the creases of a probe patch: where its probe sphere meets the sphere
// of an overlapping probe (an extra plane, halfway between the two centres) or that of its twin
// (the base plane of a singular facet). There the surface folds, so its nearest point may lie on
// the fold even though neither sphere's own nearest point is on its patch. Every point of a
// patch's closure is a point of the surface, so a crease point admitted by the patch's other
// planes is one. The candidates are the nearest point of each crease circle and the corners where
// a crease circle crosses another bounding plane. False when no crease point is admitted.
//
// On a crease the body has an edge and any direction between the normals of the spheres that
// meet there is a normal; the one given is that of the sphere whose probe p leans into most
// (largest (p - w).(c - w)), so that p lies on the outer side of the normal exactly when it is
// in the solvent, and the probe w + rp n is one of the probes that touch w. The other sphere's
// centre is the mirror image of this one's in the crease plane (halfway between two overlapping
// probes; the atoms' plane for the twins of a singular facet).
//
// `unit`, when given, holds the patch's planes in the order below divided by their lengths, as
// worked out here otherwise (see unitPlanesOf), so that the far planes are turned away by the
// plane distance test itself, before anything else.
bool nearestOnCreases(const FacetCell& facet, const std::array<double, 4>* unit, const double p[3], double rp,
                      double limit, double w[3], double n[3], double* distance) {
  const bool singular = facet.patchType == SINGULAR_FACET_CELL;
  const int own = singular ? 4 : 3;
  const int total = own + static_cast<int>(facet.extraPlanes.size());
  const int firstCrease = singular ? 0 : own;
  if (firstCrease >= total) return false;
  auto plane = [&](int k) -> const double* {
    return k < own ? facet.planes[singular ? k : k + 1].data() : facet.extraPlanes[k - own].data();
  };
  auto unitPlane = [&](int k, double a[3], double* b) {
    if (unit) {
      const double* u = unit[k].data();
      for (int d = 0; d < 3; ++d) a[d] = u[d];
      *b = u[3];
      return;
    }
    const double* pk = plane(k);
    const double scale = length3(pk);
    for (int d = 0; d < 3; ++d) a[d] = pk[d] / scale;
    *b = pk[3] / scale;
  };
  // A plane whose value at x is not positive admits x whatever its length, so the distance is
  // worked out only for the others.
  auto admits = [&](const double x[3], int skip1, int skip2) {
    for (int k = 0; k < total; ++k) {
      if (k == skip1 || k == skip2) continue;
      const double* pk = plane(k);
      if (planeValue(pk, x) > 0 && signedDistance(pk, x) > kEdgeTolerance) return false;
    }
    return true;
  };
  double nearest = kNoProjection;
  int creases[2] = {-1, -1};  // the crease planes through the nearest point
  auto offer = [&](const double x[3], int m, int l) {
    const double gap[3] = {x[0] - p[0], x[1] - p[1], x[2] - p[2]};
    const double d = length3(gap);
    if (d < nearest) {
      nearest = d;
      creases[0] = m;
      creases[1] = l >= firstCrease ? l : -1;
      for (int c = 0; c < 3; ++c) w[c] = x[c];
    }
  };
  const double* c = facet.probeCentre;
  const double fromCentre[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
  const double rp2 = rp * rp;
  const double pSize = std::fabs(p[0]) + std::fabs(p[1]) + std::fabs(p[2]);
  const bool inProbe = fromCentre[0] * fromCentre[0] + fromCentre[1] * fromCentre[1] + fromCentre[2] * fromCentre[2] < rp2;
  for (int m = firstCrease; m < total; ++m) {
    // Crease circle: the probe sphere cut by plane m (unit normal a, a.x + b = 0), centre o.
    // Most creases lie farther from p than the reach, which the test on sp below finds.
    if (unit) {
      const double* u = unit[m].data();
      const double sp = u[0] * p[0] + u[1] * p[1] + u[2] * p[2] + u[3];
      if (!(std::fabs(sp) <= std::min(limit, nearest))) continue;
    } else {
      // The distance of p from the plane is |P(p)| / |P|, compared here without the root and
      // the divisions of that test. `slack` bounds, far above, the rounding of P(p) and of that
      // test's own value of it, and the factor the rounding of the root, so only planes that
      // test turns away are skipped here.
      const double* pm = plane(m);
      const double value = planeValue(pm, p);
      const double slack =
          kPlaneSlack * (std::fabs(pm[3]) + (std::fabs(pm[0]) + std::fabs(pm[1]) + std::fabs(pm[2])) * pSize);
      const double clear = std::fabs(value) - slack;
      const double reach = std::min(limit, nearest);
      if (clear > 0 && clear * clear > reach * reach * (pm[0] * pm[0] + pm[1] * pm[1] + pm[2] * pm[2]) * (1 + 1e-9))
        continue;
    }
    double a[3], b = 0;
    unitPlane(m, a, &b);
    const double s = a[0] * c[0] + a[1] * c[1] + a[2] * c[2] + b;
    const double r2 = rp * rp - s * s;
    if (!(r2 > 0)) continue;
    const double o[3] = {c[0] - s * a[0], c[1] - s * a[1], c[2] - s * a[2]};
    // Its nearest point to p lies in the azimuth of p's projection on the plane.
    const double sp = a[0] * p[0] + a[1] * p[1] + a[2] * p[2] + b;
    // The crease lies in the plane: no nearer than the plane.
    if (!(std::fabs(sp) <= std::min(limit, nearest))) continue;
    // A point in the solvent next to the crease is inside one of the two probes (the fold is an
    // edge of the body pointing into the solvent); from inside the body, or from outside both
    // probes, the nearest points of the two spheres are nearer than the fold. The mirror probe
    // is inside p's reach when |p - c'|^2 = |p - c|^2 - 4 s sp < rp^2 (c' = c - 2 s a).
    if (!inProbe && !(fromCentre[0] * fromCentre[0] + fromCentre[1] * fromCentre[1] + fromCentre[2] * fromCentre[2] -
                          4 * s * sp <
                      rp2))
      continue;
    const double dir[3] = {p[0] - sp * a[0] - o[0], p[1] - sp * a[1] - o[1], p[2] - sp * a[2] - o[2]};
    const double length = length3(dir);
    const double r = std::sqrt(r2);
    // Every crease point, corners included, is on the circle: no nearer than its nearest point.
    if (!(std::hypot(sp, length - r) <= std::min(limit, nearest))) continue;
    if (length > 0) {
      const double x[3] = {o[0] + r * dir[0] / length, o[1] + r * dir[1] / length, o[2] + r * dir[2] / length};
      if (admits(x, m, -1)) {
        offer(x, m, -1);
        continue;  // the corners on this circle are farther
      }
    }
    // Corners: the circle crosses plane l where the line of planes m and l meets the sphere. The
    // nearest admitted point of the circle, when its nearest point is refused, is one of them.
    for (int l = 0; l < total; ++l) {
      if (l == m) continue;
      double e[3], f = 0;
      unitPlane(l, e, &f);
      const double cosine = a[0] * e[0] + a[1] * e[1] + a[2] * e[2];
      const double sine2 = 1 - cosine * cosine;
      if (!(sine2 > 1e-12)) continue;
      // Both corners lie in plane l, so none is nearer to p than that plane: the line and sphere
      // are left unsolved where p is farther from it than the reach. The computed corners stray
      // from the plane by the rounding of the line's point, which 1 / sine2 amplifies; where that
      // stays far below the margin (bounded here by 1e-16 (|p| + |f| + rp) / sine2, with sine2
      // at least 1e-6) the test turns away only corners the distance test below would.
      if (sine2 > 1e-6) {
        const double fromPlane = std::fabs(e[0] * p[0] + e[1] * p[1] + e[2] * p[2] + f);
        if (fromPlane > std::min(limit, nearest) * (1 + 1e-9) + 1e-7 * (1 + pSize + std::fabs(f) + rp)) continue;
      }
      // x0 = k1 a + k2 e is the point of the line nearest the origin: a.x0 = -b, e.x0 = -f.
      const double k1 = (-b + f * cosine) / sine2, k2 = (-f + b * cosine) / sine2;
      double t[3] = {a[1] * e[2] - a[2] * e[1], a[2] * e[0] - a[0] * e[2], a[0] * e[1] - a[1] * e[0]};
      const double tl = length3(t);
      for (int d = 0; d < 3; ++d) t[d] /= tl;
      const double g[3] = {k1 * a[0] + k2 * e[0] - c[0], k1 * a[1] + k2 * e[1] - c[1], k1 * a[2] + k2 * e[2] - c[2]};
      const double half = t[0] * g[0] + t[1] * g[1] + t[2] * g[2];
      const double disc = half * half - (g[0] * g[0] + g[1] * g[1] + g[2] * g[2] - rp * rp);
      if (disc < 0) continue;
      for (const double sign : {1.0, -1.0}) {
        const double tau = -half + sign * std::sqrt(disc);
        const double x[3] = {c[0] + g[0] + tau * t[0], c[1] + g[1] + tau * t[1], c[2] + g[2] + tau * t[2]};
        const double gap[3] = {x[0] - p[0], x[1] - p[1], x[2] - p[2]};
        const double reach = std::min(limit, nearest);
        if (gap[0] * gap[0] + gap[1] * gap[1] + gap[2] * gap[2] <= reach * reach && admits(x, m, l)) offer(x, m, l);
      }
    }
  }
  if (!(nearest < kNoProjection)) return false;
  *distance = nearest;
  const double lean[3] = {p[0] - w[0], p[1] - w[1], p[2] - w[2]};
  double centre[3] = {c[0], c[1], c[2]};
  double most = (c[0] - w[0]) * lean[0] + (c[1] - w[1]) * lean[1] + (c[2] - w[2]) * lean[2];
  for (const int m : creases) {
    if (m < 0) continue;
    const double* pm = plane(m);
    const double scale2 = pm[0] * pm[0] + pm[1] * pm[1] + pm[2] * pm[2];
    const double s = planeValue(pm, c) / scale2;
    const double mirror[3] = {c[0] - 2 * s * pm[0], c[1] - 2 * s * pm[1], c[2] - 2 * s * pm[2]};
    const double leans = (mirror[0] - w[0]) * lean[0] + (mirror[1] - w[1]) * lean[1] + (mirror[2] - w[2]) * lean[2];
    if (leans > most) {
      most = leans;
      for (int d = 0; d < 3; ++d) centre[d] = mirror[d];
    }
  }
  unitFromTo(w, centre, kAnyDirection, n);
  return true;
}

// A lower bound of the distance from x to a cell's patch, from the cell's bounding sphere (see
// projectionBounds): the distance to the sphere, or to the ball for a negative radius, less a
// margin for the rounding of that distance.
double lowerBound(const std::array<double, 4>& sphere, const double x[3]) {
  const double offset[3] = {x[0] - sphere[0], x[1] - sphere[1], x[2] - sphere[2]};
  const double reach = length3(offset);
  const double radius = std::fabs(sphere[3]);
  const double bound = sphere[3] < 0 ? std::max(0.0, reach - radius) : std::fabs(reach - radius);
  return bound - kBoundMargin * (1 + reach + radius);
}

// Whether x is surely farther than `limit` (not negative) from the cell's patch by its bounding
// sphere: lowerBound(sphere, x) > limit, up to rounding, without the root. Outside the sphere
// the distance is reach - radius, inside it (a sphere, not a ball) radius - reach; squared, each
// side is compared with a relative margin far above the rounding of the sums of squares, so the
// answer errs only towards projecting.
inline bool beyondBound(const std::array<double, 4>& sphere, const double x[3], double limit) {
  const double offset[3] = {x[0] - sphere[0], x[1] - sphere[1], x[2] - sphere[2]};
  const double reach2 = offset[0] * offset[0] + offset[1] * offset[1] + offset[2] * offset[2];
  const double radius = std::fabs(sphere[3]);
  const double outer = radius + limit;
  if (reach2 > outer * outer * (1 + 1e-9) + 1e-12) return true;
  const double inner = radius - limit;
  return sphere[3] > 0 && inner > 0 && reach2 < inner * inner * (1 - 1e-9) - 1e-12;
}

// A lower bound of the distance from x to a point of the box (min x, y, z, max x, y, z), less a
// margin for its rounding.
double boxBound(const std::array<double, 6>& box, const double x[3]) {
  double sum = 0, size = 0;
  for (int d = 0; d < 3; ++d) {
    const double below = box[d] - x[d], above = x[d] - box[d + 3];
    const double gap = below > 0 ? below : above > 0 ? above : 0;
    sum += gap * gap;
    size += std::fabs(x[d]);
  }
  return std::sqrt(sum) - kBoundMargin * (1 + size);
}

// Whether the patch has an edge where the surface folds, on which the projection may look for
// the nearest point when that of the primitive is refused: the creases of a probe patch (the base
// plane of a singular facet, the planes shared with overlapping probes), the cusps of a spindle.
bool hasFold(const ConnollyCell& cell) {
  switch (cell.patchType) {
    case POINT_CELL:
      return false;
    case REGULAR_FACET_CELL:
      return !static_cast<const FacetCell&>(cell).extraPlanes.empty();
    case SINGULAR_FACET_CELL:
      return true;
    default:
      return static_cast<const EdgeCell&>(cell).selfIntersecting;
  }
}

// x rounded to a float no greater than x: the nearest float, or the next one down when that is
// above x (the step down from a float's bits: -0 and +0 both go to the least negative float).
float roundedDown(double x) {
  const float rounded = static_cast<float>(x);
  if (!(static_cast<double>(rounded) > x)) return rounded;
  std::uint32_t bits;
  std::memcpy(&bits, &rounded, sizeof bits);
  bits = (bits & 0x7fffffffu) == 0 ? 0x80000001u : (bits & 0x80000000u) ? bits + 1 : bits - 1;
  float down;
  std::memcpy(&down, &bits, sizeof down);
  return down;
}

}  // namespace

namespace {

// The planes of a probe patch with a fold, in the order the crease search numbers them (the base
// plane first for a singular facet, then the side planes, then the extra planes), each divided
// by its length; none for the other patches.
std::size_t unitPlaneCount(const ConnollyCell& cell) {
  if (cell.patchType != REGULAR_FACET_CELL && cell.patchType != SINGULAR_FACET_CELL) return 0;
  const auto& facet = static_cast<const FacetCell&>(cell);
  const bool singular = cell.patchType == SINGULAR_FACET_CELL;
  if (!singular && facet.extraPlanes.empty()) return 0;
  return (singular ? 4 : 3) + facet.extraPlanes.size();
}

void unitPlanesOf(const ConnollyCell& cell, std::array<double, 4>* out) {
  const auto& facet = static_cast<const FacetCell&>(cell);
  const bool singular = cell.patchType == SINGULAR_FACET_CELL;
  const int own = singular ? 4 : 3;
  const std::size_t total = unitPlaneCount(cell);
  for (std::size_t k = 0; k < total; ++k) {
    const double* pk = static_cast<int>(k) < own ? facet.planes[singular ? k : k + 1].data()
                                                  : facet.extraPlanes[k - static_cast<std::size_t>(own)].data();
    const double scale = length3(pk);
    out[k] = {pk[0] / scale, pk[1] / scale, pk[2] / scale, pk[3] / scale};
  }
}

}  // namespace

void ConnollySurface::prepareUnitPlanes() {
  std::vector<std::size_t>().swap(unitPlaneStart);
  MapVector<std::array<double, 4>>().swap(unitPlanes);
  std::vector<std::size_t> start(cells.size() + 1, 0);
  for (std::size_t c = 0; c < cells.size(); ++c) start[c + 1] = start[c] + unitPlaneCount(*cells[c]);
  try {
    unitPlanes.resize(start.back());
  } catch (const std::bad_alloc&) {
    return;  // the crease search divides the planes itself
  }
  parallelChunks(buildThreads, cells.size(), 8192, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t c = first; c < end; ++c)
      if (start[c + 1] > start[c]) unitPlanesOf(*cells[c], unitPlanes.data() + start[c]);
  });
  unitPlaneStart.swap(start);
}

std::array<double, 4> ConnollySurface::boundOf(const ConnollyCell& cell) const {
  switch (cell.patchType) {
    case POINT_CELL: {
      const Atom& atom = grid->atoms[static_cast<const PointCell&>(cell).atomId];
      return {atom.pos[0], atom.pos[1], atom.pos[2], atom.radius};
    }
    case REGULAR_FACET_CELL:
    case SINGULAR_FACET_CELL: {
      const double* c = static_cast<const FacetCell&>(cell).probeCentre;
      return {c[0], c[1], c[2], probeRadius()};
    }
    default: {
      const auto& edge = static_cast<const EdgeCell&>(cell);
      // A clipping sphere has a positive radius; the sign marks it as a ball.
      return {edge.clipCentre[0], edge.clipCentre[1], edge.clipCentre[2], -std::fabs(edge.clipRadius)};
    }
  }
}

void ConnollySurface::prepareProjectionBounds() {
  MapVector<std::array<double, 4>>().swap(projectionBounds);
  auxCellOrder.reset();
  auxCellOrderState.reset();
  allocateVector(projectionBounds, cells.size(), std::array<double, 4>{0, 0, 0, 0}, buildThreads);
  parallelChunks(buildThreads, cells.size(), 8192, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t c = first; c < end; ++c) projectionBounds[c] = boundOf(*cells[c]);
  });
  prepareUnitPlanes();
  if (!auxGrid.built() || auxGrid.offsets.back() != auxGrid.entries.size()) return;
  try {
    auxCellOrder.reset(new OrderedCandidate[auxGrid.entries.size()]);
  } catch (const std::bad_alloc&) {
    return;  // the projection works the bounds out per point instead
  }
  // One state per auxiliary cell (millions on a fine grid): the workers clear their own parts,
  // so that the pages are first touched in parallel.
  const std::size_t blocks = auxGrid.bucketCount();
  auxCellOrderState.reset(new std::atomic<unsigned char>[blocks]);
  parallelChunks(buildThreads, blocks, std::size_t{1} << 18, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t b = first; b < end; ++b) auxCellOrderState[b].store(0, std::memory_order_relaxed);
  });
}

const ConnollySurface::OrderedCandidate* ConnollySurface::orderedCandidates(std::size_t block) const {
  if (!auxCellOrderState || projectionBounds.size() != cells.size()) return nullptr;
  std::atomic<unsigned char>& state = auxCellOrderState[block];
  const std::size_t low = auxGrid.offsets[block], high = auxGrid.offsets[block + 1];
  if (state.load(std::memory_order_acquire) == 2) return auxCellOrder.get() + low;
  unsigned char expected = 0;
  if (!state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    return expected == 2 ? auxCellOrder.get() + low : nullptr;
  }
  // This thread sorts the entries; the others read them only once the state says so.
  const PatchLattice& lattice = auxGrid.lattice;
  const std::size_t n = static_cast<std::size_t>(lattice.cells[2]);
  const std::size_t x = block / (n * n), rest = block % (n * n);
  const double centre[3] = {lattice.centre(0, static_cast<int>(x)), lattice.centre(1, static_cast<int>(rest / n)),
                            lattice.centre(2, static_cast<int>(rest % n))};
  // Sorted as one integer per entry: the bound's bits made to order as the floats do (the sign
  // bit set on a positive float, every bit flipped on a negative one; -0 is made +0 first, as
  // the two are equal) above the cell, which is never negative, so that one comparison of
  // integers orders by bound, then cell (fewer mispredicted branches than the pair's compare).
  // A list longer than the buffer is sorted in place by the pair's compare, to the same order.
  const std::size_t count = high - low;
  auto boundOfEntry = [&](int cell) {
    // Stays a lower bound.
    return roundedDown(lowerBound(projectionBounds[static_cast<std::size_t>(cell)], centre)) + 0.0f;
  };
  if (count > kMaxOrderedCandidates) {
    for (std::size_t e = low; e < high; ++e)
      auxCellOrder[e] = OrderedCandidate{boundOfEntry(auxGrid.entries[e]), auxGrid.entries[e]};
    std::sort(auxCellOrder.get() + low, auxCellOrder.get() + high,
              [](const OrderedCandidate& u, const OrderedCandidate& v) {
                return u.bound < v.bound || (u.bound == v.bound && u.cell < v.cell);
              });
    state.store(2, std::memory_order_release);
    return auxCellOrder.get() + low;
  }
  std::uint64_t keys[kMaxOrderedCandidates];
  for (std::size_t e = 0; e < count; ++e) {
    const int cell = auxGrid.entries[low + e];
    const float bound = boundOfEntry(cell);
    std::uint32_t bits;
    std::memcpy(&bits, &bound, sizeof bits);
    bits = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
    keys[e] = static_cast<std::uint64_t>(bits) << 32 | static_cast<std::uint32_t>(cell);
  }
  std::sort(keys, keys + count);
  for (std::size_t e = 0; e < count; ++e) {
    const std::uint64_t key = keys[e];
    std::uint32_t bits = static_cast<std::uint32_t>(key >> 32);
    bits = (bits & 0x80000000u) ? bits & 0x7fffffffu : ~bits;
    float bound;
    std::memcpy(&bound, &bits, sizeof bound);
    auxCellOrder[low + e] = OrderedCandidate{bound, static_cast<int>(key & 0xffffffffu)};
  }
  state.store(2, std::memory_order_release);
  return auxCellOrder.get() + low;
}

void ConnollySurface::projectOnSphere(const double p[3], const double centre[3], double radius, double w[3],
                                      double* distance) {
  double offset[3] = {p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
  double norm = length3(offset);
  if (norm == 0) {  // the centre itself: every point of the sphere is as near; take one
    offset[0] = 1;
    norm = 1;
  }
  for (int d = 0; d < 3; ++d) w[d] = centre[d] + offset[d] * radius / norm;
  const double gap[3] = {w[0] - p[0], w[1] - p[1], w[2] - p[2]};
  *distance = length3(gap);
}

// The nearest point of the torus to p lies in the meridian half-plane through p: the nearest
// point g of the circle of probe centres is in the azimuth of p, and the nearest point of the
// tube (the points at distance rp from that circle) is then g + rp (p - g) / |p - g|. Worked in
// world coordinates with the axis as the one vector needed; on the axis every azimuth is as near
// and v is taken, at the circle itself every direction is and the axis is taken.
void ConnollySurface::projectOnTorus(const double p[3], const EdgeCell& edge, double w[3], double* distance) const {
  const double R = edge.torusRadius;
  const double rp = probeRadius_;
  const double axis[3] = {edge.toWorld[0][2], edge.toWorld[1][2], edge.toWorld[2][2]};
  double radial[3] = {p[0] - edge.centre[0], p[1] - edge.centre[1], p[2] - edge.centre[2]};
  const double along = radial[0] * axis[0] + radial[1] * axis[1] + radial[2] * axis[2];
  for (int c = 0; c < 3; ++c) radial[c] -= along * axis[c];
  double length = length3(radial);
  if (length == 0) {
    for (int c = 0; c < 3; ++c) radial[c] = edge.toWorld[c][0];
    length = length3(radial);
  }
  const double g[3] = {edge.centre[0] + radial[0] * R / length, edge.centre[1] + radial[1] * R / length,
                       edge.centre[2] + radial[2] * R / length};
  double toward[3] = {p[0] - g[0], p[1] - g[1], p[2] - g[2]};
  double towardLength = length3(toward);
  if (towardLength == 0) {
    for (int c = 0; c < 3; ++c) toward[c] = axis[c];
    towardLength = length3(toward);
  }
  for (int c = 0; c < 3; ++c) w[c] = g[c] + toward[c] * rp / towardLength;
  const double gap[3] = {w[0] - p[0], w[1] - p[1], w[2] - p[2]};
  *distance = length3(gap);
}

bool ConnollySurface::getProjection(const double p[3], double projected[3], double normal[3]) const {
  std::size_t first = 0, last = 0, block = 0;
  double fromCentre = 0;  // distance of p from the centre of its auxiliary cell
  if (auxGrid.built()) {
    const PatchLattice& lattice = auxGrid.lattice;
    const int i = lattice.cell(0, p[0]), j = lattice.cell(1, p[1]), k = lattice.cell(2, p[2]);
    block = lattice.bucket(i, j, k);
    first = auxGrid.offsets[block];
    last = auxGrid.offsets[block + 1];
    const double offset[3] = {p[0] - lattice.centre(0, i), p[1] - lattice.centre(1, j), p[2] - lattice.centre(2, k)};
    fromCentre = length3(offset);
  }
  if (first == last) {
    boost::mutex::scoped_lock lock(messageMutex);
    std::cout << WARNING << "Empty cell in getProjection!";
    return false;
  }

  // The lists hold each cell once, in increasing cell index (the order they were binned in).
  // The answer is the admissible projection of least distance, the lower cell index winning a
  // tie. Candidates are tried nearest first by a lower bound of their distance, and those whose
  // bound exceeds the best distance found are never projected: the answer is the same as trying
  // them all in index order.
  const double rp = probeRadius();
  double best = kNoProjection;
  int bestCell = std::numeric_limits<int>::max();
  // Outward normal at a point w of the cell's primitive.
  auto cellNormal = [&](const ConnollyCell& cell, const double w[3], double n[3]) {
    switch (cell.patchType) {
      case POINT_CELL:
        unitFromTo(grid->atoms[static_cast<const PointCell&>(cell).atomId].pos, w, kAnyDirection, n);
        break;
      case REGULAR_FACET_CELL:
      case SINGULAR_FACET_CELL:
        unitFromTo(w, static_cast<const FacetCell&>(cell).probeCentre, kAnyDirection, n);
        break;
      default:
        torusNormal(static_cast<const EdgeCell&>(cell), w, n);
        break;
    }
  };
  // `n` is the outward normal at w, a point of the cell's patch; it is copied only for a point
  // that wins.
  auto accept = [&](const double w[3], const double n[3], double distance, int c) {
    if (distance < best || (distance == best && c < bestCell)) {
      best = distance;
      bestCell = c;
      for (int d = 0; d < 3; ++d) {
        projected[d] = w[d];
        normal[d] = n[d];
      }
    }
  };
  // Projects p on the cell's primitive. False for a torus point outside the clipping sphere when
  // `clip` is set: the patch test leaves that sphere to the ray intersection, but here it has to
  // be applied too, or the outer half of the tube and its parts beyond the contact circles (inside
  // the atoms) would attract points that belong to the atom patches.
  auto onPrimitive = [&](const ConnollyCell& cell, double w[3], double* distance, bool clip) {
    switch (cell.patchType) {
      case POINT_CELL: {
        const Atom& atom = grid->atoms[static_cast<const PointCell&>(cell).atomId];
        projectOnSphere(p, atom.pos, atom.radius, w, distance);
        return true;
      }
      case REGULAR_FACET_CELL:
      case SINGULAR_FACET_CELL:
        projectOnSphere(p, static_cast<const FacetCell&>(cell).probeCentre, rp, w, distance);
        return true;
      default: {
        const auto& edge = static_cast<const EdgeCell&>(cell);
        projectOnTorus(p, edge, w, distance);
        return !clip || insideClipSphere(edge, w);
      }
    }
  };
  // The nearer cusp of a spindle torus, where the tube meets its axis at centre +- h axis. Every
  // meridian of the saddle ends there, so points near the axis between the cusps (covered by the
  // probes from all sides) have a cusp as their nearest saddle point. A cusp belongs to the patch
  // when the tube beside it in the azimuth of p does; the probe touching it there is the circle
  // point g in that azimuth, which sets the normal (g - cusp) / rp.
  auto nearestCusp = [&](const EdgeCell& edge, const double x[3], double w[3], double n[3], double* distance) {
    AxialSplit split = splitAlongAxis(edge, x);
    const double* axis = split.axis;
    double* radial = split.radial;
    const double along = split.along, length = split.length;
    if (!(length > 0)) return false;
    for (int c = 0; c < 3; ++c) radial[c] /= length;
    const double h = along >= 0 ? edge.spindleHalfHeight : -edge.spindleHalfHeight;
    double cusp[3], beside[3], g[3];
    for (int c = 0; c < 3; ++c) {
      cusp[c] = edge.centre[c] + h * axis[c];
      beside[c] = cusp[c] + 1e-6 * radial[c];
      g[c] = edge.centre[c] + edge.torusRadius * radial[c];
    }
    if (!insideClipSphere(edge, beside) || !isInsideConnollyCell(edge, beside)) return false;
    for (int c = 0; c < 3; ++c) w[c] = cusp[c];
    unitFromTo(cusp, g, axis, n);
    const double gap[3] = {cusp[0] - x[0], cusp[1] - x[1], cusp[2] - x[2]};
    *distance = length3(gap);
    return true;
  };
  // The patch's nearest point when that of its primitive lies outside it but the patch has an edge
  // where the surface folds: the creases of a probe patch, the cusps of a spindle torus. It is no
  // nearer than the primitive's nearest point, so the lower bounds below hold for it too.
  const bool boxes = patchBoxes.size() == cells.size();
  auto projectOnFold = [&](const ConnollyCell& cell, int e) {
    // Every fold point is a point of the patch's closure, which the patch's box (from the ray
    // panels) holds with room to spare: most refused probe patches lie wholly beyond `best`.
    if (boxes && boxBound(patchBoxes[static_cast<std::size_t>(e)], p) > best) return;
    double w[3], n[3], distance = 0;
    if (cell.patchType == REGULAR_FACET_CELL || cell.patchType == SINGULAR_FACET_CELL) {
      const auto& facet = static_cast<const FacetCell&>(cell);
      const std::array<double, 4>* unit =
          unitPlaneStart.size() == cells.size() + 1 ? unitPlanes.data() + unitPlaneStart[static_cast<std::size_t>(e)]
                                                    : nullptr;
      if (nearestOnCreases(facet, unit, p, rp, best, w, n, &distance) && distance <= best) accept(w, n, distance, e);
    } else if (cell.patchType != POINT_CELL && static_cast<const EdgeCell&>(cell).selfIntersecting) {
      const auto& edge = static_cast<const EdgeCell&>(cell);
      if (nearestCusp(edge, p, w, n, &distance) && distance <= best) accept(w, n, distance, e);
    }
  };
  // Fold searches wait until the patches' own nearest points have set `best`, which then prunes
  // nearly all of them: they are tried last, for the refused candidates still near enough.
  struct Refused {
    double distance;
    int cell;
  };
  constexpr std::size_t kMaxRefused = 64;
  Refused refused[kMaxRefused];
  std::size_t refusedCount = 0;
  auto project = [&](int e) {
    const ConnollyCell& cell = *cells[static_cast<std::size_t>(e)];
    double w[3], distance = 0, n[3];
    const bool inClip = onPrimitive(cell, w, &distance, true);
    // A candidate that cannot win needs no normal (most are beaten on distance).
    if (!(distance <= best)) return;
    if (inClip && isInsideConnollyCell(cell, w)) {
      cellNormal(cell, w, n);
      accept(w, n, distance, e);
    } else if (hasFold(cell)) {
      if (refusedCount < kMaxRefused)
        refused[refusedCount++] = Refused{distance, e};
      else
        projectOnFold(cell, e);
    }
  };

  const std::size_t candidates = last - first;
  // The points come tile by tile, so the patch that won the last point on this thread is often
  // the winner here too, or near it: projected first, it can set `best` before the bounds are
  // first tested. It is tried only when it is in this list (the entries are in increasing cell
  // order), and the search is a least (distance, cell) over the list, whatever the order the
  // candidates are tried in, so the answer does not depend on the point before.
  thread_local const ConnollySurface* lastSurface = nullptr;
  thread_local int lastWinner = -1;
  int seed = -1;
  if (lastSurface == this && lastWinner >= 0) {
    const int* begin = auxGrid.entries.data() + first;
    const int* end = auxGrid.entries.data() + last;
    const int* found = std::lower_bound(begin, end, lastWinner);
    if (found != end && *found == lastWinner) {
      seed = lastWinner;
      project(seed);
    }
  }
  const OrderedCandidate* ordered = orderedCandidates(block);
  if (ordered) {
    // The entries in order of their bound from the cell's centre: p is no nearer to a cell than
    // that bound less fromCentre (a distance to a sphere or a ball changes no faster than the
    // point moves), so the scan ends at the first entry beyond the best distance by more than
    // fromCentre; the float rounding of the bounds is downwards, and the margin covers that of
    // fromCentre.
    const double slack = fromCentre + 1e-6 * (1 + fromCentre);
    for (std::size_t e = 0; e < candidates; ++e) {
      const OrderedCandidate& candidate = ordered[e];
      if (static_cast<double>(candidate.bound) - slack > best) break;
      if (candidate.cell == seed) continue;
      // Until a projection is accepted every bound passes.
      if (best < kNoProjection && beyondBound(projectionBounds[static_cast<std::size_t>(candidate.cell)], p, best))
        continue;
      project(candidate.cell);
    }
  } else if (candidates > kMaxOrderedCandidates) {
    for (std::size_t e = first; e < last; ++e)
      if (auxGrid.entries[e] != seed) project(auxGrid.entries[e]);
  } else {
    // Without the ordered list (none built, or another thread is sorting it): the same search
    // over bounds worked out here for p, nearest first.
    struct Candidate {
      double bound;
      int cell;
    };
    Candidate order[kMaxOrderedCandidates];
    for (std::size_t k = 0; k < candidates; ++k) {
      const int c = auxGrid.entries[first + k];
      order[k] = Candidate{lowerBound(boundOf(*cells[static_cast<std::size_t>(c)]), p), c};
    }
    // Insertion sort by bound; the lists are short.
    for (std::size_t k = 1; k < candidates; ++k) {
      const Candidate c = order[k];
      std::size_t j = k;
      while (j > 0 && order[j - 1].bound > c.bound) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = c;
    }
    for (std::size_t k = 0; k < candidates && !(order[k].bound > best); ++k)
      if (order[k].cell != seed) project(order[k].cell);
  }
  // In order of distance, then cell: each fold search can lower `best` and so prune the next, and
  // a crease that two probe patches share is found by both to within rounding, so that a fixed
  // order keeps the answer independent of the order the candidates were tried in.
  for (std::size_t k = 1; k < refusedCount; ++k) {
    const Refused r = refused[k];
    std::size_t j = k;
    while (j > 0 && (refused[j - 1].distance > r.distance ||
                     (refused[j - 1].distance == r.distance && refused[j - 1].cell > r.cell))) {
      refused[j] = refused[j - 1];
      --j;
    }
    refused[j] = r;
  }
  for (std::size_t k = 0; k < refusedCount; ++k)
    if (refused[k].distance <= best) projectOnFold(*cells[static_cast<std::size_t>(refused[k].cell)], refused[k].cell);

  lastSurface = this;
  lastWinner = best < kNoProjection ? bestCell : -1;
  if (best == kNoProjection) {
    // No admissible point: the grid point stands in for its projection, with the outward normal
    // of the nearest primitive of the cell, whatever patch that point belongs to, so the normal
    // stays a unit vector pointing roughly the right way.
    double nearest = kNoProjection;
    for (std::size_t e = first; e < last; ++e) {
      const ConnollyCell& cell = *cells[auxGrid.entries[e]];
      double w[3], distance = 0;
      onPrimitive(cell, w, &distance, false);
      if (distance < nearest) {
        nearest = distance;
        cellNormal(cell, w, normal);
      }
    }
    for (int d = 0; d < 3; ++d) projected[d] = p[d];
    boost::mutex::scoped_lock lock(messageMutex);
    errorLog() << WARNING << "Approximating bgp with grid point ";
  }
  return true;
}

}  // namespace varnelo
