// Projection of boundary grid points on the solvent-excluded surface: the nearest point of a
// primitive listed in the point's 3D auxiliary cell that lies on that primitive's patch, with the
// outward unit normal there. Spindle tori, whose tube folds back through the axis, fall back to a
// search along the circle of probe positions. Runs on the projection workers: it only reads the
// model.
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
// rounding even where w carries the rounding of the projection.

#include <algorithm>
#include <cmath>
#include <iostream>

#include "grid/console.h"
#include "grid/numeric.h"
#include "ses/connolly_surface.h"
#include "ses/numeric.h"

namespace varnelo {

namespace {

constexpr double kNoProjection = 1e100;
constexpr int kCircleSamples = 500;
constexpr double kCircleStep = 6.28 / kCircleSamples;
constexpr std::size_t kMaxOrderedCandidates = 512;  // larger cells are scanned in index order
constexpr double kBoundMargin = 1e-9;               // relative, for the rounding of a distance

int auxIndex(double q, double min, double side, unsigned n) {
  const double index = roundNearest((q - min) / side);
  if (!(index > 0)) return 0;
  const double last = static_cast<double>(n) - 1;
  return static_cast<int>(index > last ? last : index);
}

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
void torusNormal(const EdgeCell& edge, const double w[3], double n[3]) {
  const double axis[3] = {edge.toWorld[0][2], edge.toWorld[1][2], edge.toWorld[2][2]};
  double radial[3] = {w[0] - edge.centre[0], w[1] - edge.centre[1], w[2] - edge.centre[2]};
  const double along = radial[0] * axis[0] + radial[1] * axis[1] + radial[2] * axis[2];
  for (int c = 0; c < 3; ++c) radial[c] -= along * axis[c];
  double length = length3(radial);
  if (length == 0) {
    for (int c = 0; c < 3; ++c) radial[c] = edge.u[c];
    length = length3(radial);
  }
  double q[3];
  for (int c = 0; c < 3; ++c) q[c] = edge.centre[c] + (length > 0 ? radial[c] * edge.torusRadius / length : 0);
  unitFromTo(w, q, axis, n);
}

}  // namespace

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

void ConnollySurface::projectOnTorus(const double p[3], const EdgeCell& edge, double w[3], double* distance) const {
  const double R = edge.torusRadius;
  const double rp = probeRadius();
  const double relative[3] = {p[0] - edge.centre[0], p[1] - edge.centre[1], p[2] - edge.centre[2]};
  double q[3];
  for (int r = 0; r < 3; ++r)
    q[r] = edge.toLocal[r][0] * relative[0] + edge.toLocal[r][1] * relative[1] + edge.toLocal[r][2] * relative[2];

  // Nearest probe centre: the radial direction of q in the plane of the circle.
  static const double equator[4] = {0, 0, 1, 0};
  double flat[3], unused = 0;
  projectOnPlane(q, equator, &unused, flat);
  double flatLength = length3(flat);
  if (flatLength == 0) {  // on the axis: all probe centres are equally near
    flat[0] = 1;
    flatLength = 1;
  }
  const double g[3] = {flat[0] * R / flatLength, flat[1] * R / flatLength, 0};

  // Within the meridian plane through g, move from g towards q to the tube surface.
  static const double up[3] = {0, 0, 1};
  static const double down[3] = {0, 0, -1};
  double meridian[4];
  planeThroughPoints(g, up, down, meridian, true);
  double inPlane[3];
  if (std::isfinite(meridian[0])) {
    projectOnPlane(q, meridian, &unused, inPlane);
  } else {  // R = 0: the tube is a sphere around the centre
    for (int d = 0; d < 3; ++d) inPlane[d] = q[d];
  }
  double toward[3] = {inPlane[0] - g[0], inPlane[1] - g[1], inPlane[2] - g[2]};
  double towardLength = length3(toward);
  if (towardLength == 0) {  // q on the circle of probe centres
    toward[2] = 1;
    towardLength = 1;
  }
  double local[3];
  for (int d = 0; d < 3; ++d) local[d] = g[d] + toward[d] * rp / towardLength;
  for (int r = 0; r < 3; ++r)
    w[r] = edge.toWorld[r][0] * local[0] + edge.toWorld[r][1] * local[1] + edge.toWorld[r][2] * local[2] +
           edge.centre[r];
  const double gap[3] = {w[0] - p[0], w[1] - p[1], w[2] - p[2]};
  *distance = length3(gap);
}

bool ConnollySurface::getProjection(const double p[3], double projected[3], double normal[3]) const {
  std::size_t first = 0, last = 0;
  if (!auxCellOffsets.empty()) {
    const unsigned n = auxGridSize[0];
    const int i = auxIndex(p[0], auxGridMin[0], auxGridSide, n);
    const int j = auxIndex(p[1], auxGridMin[1], auxGridSide, n);
    const int k = auxIndex(p[2], auxGridMin[2], auxGridSide, n);
    const std::size_t block = static_cast<std::size_t>(k) + n * (static_cast<std::size_t>(j) + n * i);
    first = auxCellOffsets[block];
    last = auxCellOffsets[block + 1];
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
  std::size_t bestEntry = last;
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
  // `n` is the outward normal at w; it is copied only for a point that wins.
  auto consider = [&](const double w[3], const double n[3], double distance, const ConnollyCell& cell,
                      std::size_t e) {
    if ((distance < best || (distance == best && e < bestEntry)) && isInsideConnollyCell(cell, w)) {
      best = distance;
      bestEntry = e;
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
  auto project = [&](std::size_t e) {
    const ConnollyCell& cell = *cells[auxCellLists[e]];
    double w[3], distance = 0, n[3];
    if (!onPrimitive(cell, w, &distance, true)) return;
    // A candidate that cannot win needs no normal (most are beaten on distance).
    if (!(distance <= best)) return;
    cellNormal(cell, w, n);
    consider(w, n, distance, cell, e);
  };

  const std::size_t candidates = last - first;
  if (candidates > kMaxOrderedCandidates) {
    for (std::size_t e = first; e < last; ++e) project(e);
  } else {
    // Lower bounds: the distance to a sphere, or to the ball of a torus's clipping sphere (a
    // torus point is admissible only inside it), less a margin for the rounding of the distance.
    struct Candidate {
      double bound;
      std::size_t entry;
    };
    Candidate order[kMaxOrderedCandidates];
    for (std::size_t k = 0; k < candidates; ++k) {
      const ConnollyCell& cell = *cells[auxCellLists[first + k]];
      const double* centre = nullptr;
      double radius = 0;
      bool ball = false;
      switch (cell.patchType) {
        case POINT_CELL: {
          const Atom& atom = grid->atoms[static_cast<const PointCell&>(cell).atomId];
          centre = atom.pos;
          radius = atom.radius;
          break;
        }
        case REGULAR_FACET_CELL:
        case SINGULAR_FACET_CELL:
          centre = static_cast<const FacetCell&>(cell).probeCentre;
          radius = rp;
          break;
        default:
          centre = static_cast<const EdgeCell&>(cell).clipCentre;
          radius = static_cast<const EdgeCell&>(cell).clipRadius;
          ball = true;
          break;
      }
      const double offset[3] = {p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
      const double reach = length3(offset);
      const double bound = ball ? std::max(0.0, reach - radius) : std::fabs(reach - radius);
      order[k] = Candidate{bound - kBoundMargin * (1 + reach + radius), first + k};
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
    for (std::size_t k = 0; k < candidates && !(order[k].bound > best); ++k) project(order[k].entry);
  }

  if (best == kNoProjection) {
    // Spindle fallback: probe positions around each self-intersecting torus, accepted where they
    // touch p inside one of the probe patches around that edge.
    for (std::size_t e = first; e < last; ++e) {
      const ConnollyCell& cell = *cells[auxCellLists[e]];
      if (cell.patchType != REGULAR_EDGE_CELL && cell.patchType != SINGULAR_EDGE_CELL) continue;
      const auto& edge = static_cast<const EdgeCell&>(cell);
      if (!edge.selfIntersecting) continue;
      if (edge.patchType == SINGULAR_EDGE_CELL) {
        boost::mutex::scoped_lock lock(messageMutex);
        errorLog() << WARNING << "Singular edge projection";
        continue;  // no probe patches around a free ring
      }
      const PointCell* owner = atomToPointCell[edge.atomIds[0]];
      if (owner == nullptr) continue;
      for (int s = 0; s < kCircleSamples; ++s) {
        const double angle = s * kCircleStep;
        const double c = std::cos(angle), sn = std::sin(angle);
        double station[3];
        for (int d = 0; d < 3; ++d)
          station[d] = edge.centre[d] + edge.torusRadius * (c * edge.u[d] + sn * edge.v[d]);
        double w[3], distance = 0;
        projectOnSphere(p, station, rp, w, &distance);
        // The probe at the station touches w: the normal points from w to the station.
        double n[3];
        unitFromTo(w, station, kAnyDirection, n);
        for (const FacetCell* probe : owner->probes)
          if (probe->touches(edge.atomIds[0]) && probe->touches(edge.atomIds[1])) consider(w, n, distance, *probe, last);
      }
    }
  }

  if (best == kNoProjection) {
    // No admissible point: the grid point stands in for its projection, with the outward normal
    // of the nearest primitive of the cell, whatever patch that point belongs to, so the normal
    // stays a unit vector pointing roughly the right way.
    double nearest = kNoProjection;
    for (std::size_t e = first; e < last; ++e) {
      const ConnollyCell& cell = *cells[auxCellLists[e]];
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
