/*
 * Decides which points of a patch's sphere or torus belong to the surface, and supplies the probe
 * radius, bounding spheres and grid sizes used around that test. isInsideConnollyCell switches on
 * patchType, casts to the matching cell struct and compares squared distances with clipping
 * spheres or checks signs of plane values. It does not check that the point lies on the primitive,
 * so callers must pass one that does. boundingSphere makes a similar switch to bin cells.
 */
#include "ses/connolly_surface.h"
#include "surface/auxiliary_grid_size.h"

#include <cmath>
#include <iostream>

#include "grid/console.h"

namespace varnelo {

namespace {
constexpr double kDefaultProbeRadius = 1.4;
constexpr double kMinimumProbeRadius = 0.01;

double squaredDistance(const double a[3], const double b[3]) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// The spindle part of a self-intersecting torus (near its centre) is not surface.
bool insideSpindle(const EdgeCell& edge, const double x[3]) {
  return edge.selfIntersecting &&
         edge.spindleHalfHeight * edge.spindleHalfHeight > squaredDistance(edge.centre, x);
}

// A set mode needs the point on the non-positive side of both planes; a clear one needs it
// strictly on the negative side of either. With p = 0 and q = 0 a set mode accepts and a clear one
// rejects. One accepting arc is enough, and arcPlanes must hold two planes per entry of arcModes.
bool acceptedByArcs(const EdgeCell& edge, const double x[3]) {
  if (!edge.arcPlanes.empty()) {
    const std::size_t arcs = edge.arcModes.size();
    for (std::size_t k = 0; k < arcs; ++k) {
      const double p = planeValue(edge.arcPlanes[2 * k], x);
      const double q = planeValue(edge.arcPlanes[2 * k + 1], x);
      if (edge.arcModes[k]) {
        if (!(p > 0) && !(q > 0)) return true;
      } else if (p < 0 || q < 0) {
        return true;
      }
    }
    return false;
  }
  // With an empty arc list, the edge's own two planes and mode decide by the same rule.
  const double e = planeValue(edge.arcPlane1, x);
  const double f = planeValue(edge.arcPlane2, x);
  if (!edge.arcMode) return e < 0 || f < 0;
  return !(e > 0) && !(f > 0);
}

bool insideProbePyramid(const FacetCell& facet, const double x[3], bool withBase) {
  // Plane 0 is the base, tested only for singular facets; a point exactly on a plane counts as
  // inside.
  for (int k = withBase ? 0 : 1; k < 4; ++k)
    if (planeValue(facet.planes[k], x) > 0) return false;
  for (const Plane& plane : facet.extraPlanes)
    if (planeValue(plane, x) > 0) return false;
  return true;
}

}  // namespace

ConnollySurface::ConnollySurface(KorvaneShared* gridObject) : Surface(gridObject) {
  probeRadius_ = kDefaultProbeRadius;
}

ConnollySurface::~ConnollySurface() = default;

void ConnollySurface::setProbeRadius(double radius) {
  // The comparison is strict, so 0.01 itself is refused, as is a NaN, and the radius becomes 1.4
  // rather than keeping its earlier value.
  if (radius > kMinimumProbeRadius) {
    probeRadius_ = radius;
    return;
  }
  std::cout << WARNING << "Cannot set " << radius << "<=" << kMinimumProbeRadius << ". Setting "
            << kDefaultProbeRadius;
  probeRadius_ = kDefaultProbeRadius;
}

void ConnollySurface::reportSummary() {
  std::cout << INFO << "Probe Radius value " << probeRadius();
  std::cout << INFO << "Number of ses cells -> " << cells.size();
  std::cout << INFO << "Number of del_point cells -> " << delPointCount;
  std::cout << INFO << "Number of regular del_edge cells -> " << regularDelEdgeCount;
  std::cout << INFO << "Number of singular del_edge cells -> " << singularDelEdgeCount;
  std::cout << INFO << "Number of regular del_facet cells -> " << regularDelFacetCount;
  std::cout << INFO << "Number of singular del_facet cells -> " << singularDelFacetCount;
}

void ConnollySurface::reportCellError(const char* message) const {
  // May run on a worker thread.
  boost::mutex::scoped_lock lock(messageMutex);
  std::cout << ERR << message;
}

bool ConnollySurface::isInsideConnollyCell(const ConnollyCell& cell, const double x[3]) const {
  switch (cell.patchType) {
    case POINT_CELL: {
      const auto& point = static_cast<const PointCell&>(cell);
      // The flat sphere list is used only when it has one entry per torus and buried edge, such as
      // 5 for 3 tori and 2 buried edges. Its fourth value is compared with a squared distance, so
      // it must hold a squared radius.
      if (point.clipSpheres.size() == point.tori.size() + point.buriedEdges.size()) {
        for (const auto& sphere : point.clipSpheres)
          if (squaredDistance(x, sphere.data()) - sphere[3] < 0) return false;
        return true;
      }
      for (const EdgeCell* edge : point.tori)
        if (squaredDistance(x, edge->clipCentre) - edge->clipRadius * edge->clipRadius < 0) return false;
      for (const BuriedEdge& edge : point.buriedEdges)
        if (squaredDistance(x, edge.clipCentre) - edge.clipRadius * edge.clipRadius < 0) return false;
      return true;
    }
    case REGULAR_EDGE_CELL: {
      const auto& edge = static_cast<const EdgeCell&>(cell);
      if (insideSpindle(edge, x)) return false;
      return acceptedByArcs(edge, x);
    }
    case SINGULAR_EDGE_CELL:
      // No arc planes are consulted: the whole torus outside the spindle is accepted.
      return !insideSpindle(static_cast<const EdgeCell&>(cell), x);
    case REGULAR_FACET_CELL:
      return insideProbePyramid(static_cast<const FacetCell&>(cell), x, false);
    case SINGULAR_FACET_CELL:
      return insideProbePyramid(static_cast<const FacetCell&>(cell), x, true);
    default:
      reportCellError("Cannot get an answer in feasibility test");
      return false;
  }
}

unsigned ConnollySurface::coarseGridSize(int points, unsigned limit, int* factor) {
  const AuxiliaryGridSize size = auxiliaryGridSize(points > 0 ? points : 1, limit);
  *factor = size.multiplier;
  return static_cast<unsigned>(size.cells);
}

void ConnollySurface::boundingSphere(const ConnollyCell& cell, double centre[3], double* radius) const {
  switch (cell.patchType) {
    case POINT_CELL: {
      const Atom& atom = grid->atoms[static_cast<const PointCell&>(cell).atomId];
      for (int d = 0; d < 3; ++d) centre[d] = atom.pos[d];
      *radius = atom.radius;
      return;
    }
    case REGULAR_EDGE_CELL:
    case SINGULAR_EDGE_CELL: {
      const auto& edge = static_cast<const EdgeCell&>(cell);
      for (int d = 0; d < 3; ++d) centre[d] = edge.clipCentre[d];
      *radius = edge.clipRadius;
      return;
    }
    // Types other than point and edge land here and are cast to a facet unchecked.
    default: {
      const auto& facet = static_cast<const FacetCell&>(cell);
      for (int d = 0; d < 3; ++d) centre[d] = facet.probeCentre[d];
      *radius = probeRadius();
      return;
    }
  }
}

}  // namespace varnelo
