// The two coarse indexes of the surface patches: the panel grid over the plane across the rays of
// one panel, and the 3D auxiliary grid used by the projection. Each lists, per coarse cell, the
// patches whose bounding sphere overlaps it. Both are stored compactly: a first pass counts the
// entries of every coarse cell (and enforces the per-cell capacity), a second pass fills one flat
// index array addressed through prefix offsets, so memory follows what is actually stored.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/memory.h"
#include "grid/numeric.h"
#include "ses/connolly_surface.h"
#include "surface/auxiliary_grid_size.h"
#include "surface/panel_axes.h"
#include "surface/patch_index.h"

namespace varnelo {

namespace {

// Cell sides (angstrom) that grids sized from the input do not exceed.
constexpr double kPanelCellSide = 2.5;
constexpr double kAuxCellSide = 1.5;

constexpr const char* kPanelOverflow =
    "Number of connolly cells is superior to maximum allowed, please increase "
    "Max_ses_patches_per_auxiliary_grid_2d_cell";
constexpr const char* kAuxOverflow =
    "Number of connolly cells is superior to maximum allowed, please increase "
    "Max_ses_patches_per_auxiliary_grid_cell";

// Boxes are (min x, y, z, max x, y, z); an empty one has min > max.
using Box = std::array<double, 6>;

// Widening of every patch box: far beyond the rounding of the crossings the patch tests accept.
constexpr double kBoxSlack = 1e-4;  // angstrom
constexpr double kMinimumCentreGap = 1e-3;  // angstrom, between an atom and a clipping sphere
constexpr double kSlabSlack = 1e-3;         // angstrom, beyond the tube's half height

Box sphereBox(const double centre[3], double radius) {
  return Box{centre[0] - radius, centre[1] - radius, centre[2] - radius,
             centre[0] + radius, centre[1] + radius, centre[2] + radius};
}

Box emptyBox() { return Box{1, 1, 1, -1, -1, -1}; }

Box intersection(const Box& a, const Box& b) {
  Box r;
  for (int d = 0; d < 3; ++d) {
    r[d] = std::max(a[d], b[d]);
    r[d + 3] = std::min(a[d + 3], b[d + 3]);
  }
  return r;
}

Box hull(const Box& a, const Box& b) {
  const bool aEmpty = a[0] > a[3] || a[1] > a[4] || a[2] > a[5];
  const bool bEmpty = b[0] > b[3] || b[1] > b[4] || b[2] > b[5];
  if (aEmpty) return b;
  if (bEmpty) return a;
  Box r;
  for (int d = 0; d < 3; ++d) {
    r[d] = std::min(a[d], b[d]);
    r[d + 3] = std::max(a[d + 3], b[d + 3]);
  }
  return r;
}

// Box of the part of the ball (c, r) where the plane's value is not positive. Along each axis
// the extreme of the part is the ball's own when that point is on the kept side, else it lies
// on the rim, the circle where the plane cuts the sphere: centre q = c - s n, radius
// sqrt(r^2 - s^2), whose extent along axis e is that radius times sqrt(1 - n_e^2) (s is the
// signed distance of c from the plane, n its unit normal).
Box capBox(const double c[3], double r, const Plane& plane) {
  const double length = std::sqrt(plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2]);
  if (!(length > 0)) return sphereBox(c, r);
  const double n[3] = {plane[0] / length, plane[1] / length, plane[2] / length};
  const double s = planeValue(plane, c) / length;
  if (s >= r) return emptyBox();
  if (s <= -r) return sphereBox(c, r);
  const double rim = std::sqrt(std::max(0.0, r * r - s * s));
  Box box;
  for (int e = 0; e < 3; ++e) {
    const double q = c[e] - s * n[e];
    const double extent = rim * std::sqrt(std::max(0.0, 1 - n[e] * n[e]));
    box[e + 3] = s + r * n[e] <= 0 ? c[e] + r : q + extent;
    box[e] = s - r * n[e] <= 0 ? c[e] - r : q - extent;
  }
  return box;
}

// What the arc planes of a regular saddle accept, as in the patch test: an arc of both planes
// keeps their intersection, an arc of either their union, and the arcs are alternatives.
Box arcsBox(const double c[3], double r, const Plane& p, const Plane& q, bool both) {
  const Box a = capBox(c, r, p), b = capBox(c, r, q);
  return both ? intersection(a, b) : hull(a, b);
}


// The sizes of an edge's arc planes, with the very operations of the per-plane sizes they bound.
ConnollySurface::ArcPlaneSizes arcSizes(const EdgeCell& edge) {
  ConnollySurface::ArcPlaneSizes sizes;
  auto add = [&](const Plane& p) {
    sizes.offset = std::max(sizes.offset, 1 + std::fabs(p[3]));
    sizes.normal = std::max(sizes.normal, std::fabs(p[0]) + std::fabs(p[1]) + std::fabs(p[2]));
  };
  if (edge.arcPlanes.empty()) {
    add(edge.arcPlane1);
    add(edge.arcPlane2);
  }
  for (const Plane& p : edge.arcPlanes) add(p);
  return sizes;
}

}  // namespace

std::array<double, 6> ConnollySurface::patchBox(const ConnollyCell& cell) const {
  Box box;
  switch (cell.patchType) {
    case REGULAR_EDGE_CELL: {
      const auto& edge = static_cast<const EdgeCell&>(cell);
      if (edge.arcPlanes.empty()) {
        box = arcsBox(edge.clipCentre, edge.clipRadius, edge.arcPlane1, edge.arcPlane2, edge.arcMode);
      } else {
        box = emptyBox();
        for (std::size_t k = 0; k < edge.arcModes.size() && 2 * k + 1 < edge.arcPlanes.size(); ++k)
          box = hull(box, arcsBox(edge.clipCentre, edge.clipRadius, edge.arcPlanes[2 * k], edge.arcPlanes[2 * k + 1],
                                  edge.arcModes[k]));
      }
      // Every point of the torus is within rp of the plane of its circle (the height z of
      // (rho - R)^2 + z^2 = rp^2), and a crossing the torus test accepts is a root of that
      // quartic: within the slab |n.(x - centre)| <= rp, widened far beyond the rounding of a
      // root. The clipping ball is usually wider than the slab, so each side cuts a cap off it.
      const double n[3] = {edge.toWorld[0][2], edge.toWorld[1][2], edge.toWorld[2][2]};
      const double height = n[0] * edge.centre[0] + n[1] * edge.centre[1] + n[2] * edge.centre[2];
      const double half = probeRadius() + kSlabSlack;
      const Plane above = {n[0], n[1], n[2], -height - half}, below = {-n[0], -n[1], -n[2], height - half};
      box = intersection(box, intersection(capBox(edge.clipCentre, edge.clipRadius, above),
                                           capBox(edge.clipCentre, edge.clipRadius, below)));
      break;
    }
    case REGULAR_FACET_CELL:
    case SINGULAR_FACET_CELL: {
      // The concave patch lies in the probe sphere on the inner side of every plane of its
      // pyramid: the box of each such cap, intersected.
      const auto& facet = static_cast<const FacetCell&>(cell);
      const double rp = probeRadius();
      box = sphereBox(facet.probeCentre, rp);
      for (int k = cell.patchType == SINGULAR_FACET_CELL ? 0 : 1; k < 4; ++k)
        box = intersection(box, capBox(facet.probeCentre, rp, facet.planes[k]));
      for (const Plane& plane : facet.extraPlanes) box = intersection(box, capBox(facet.probeCentre, rp, plane));
      break;
    }
    case POINT_CELL: {
      // The contact patch is the atom's sphere outside every clipping ball (q, rho). On the
      // sphere |x - c|^2 = r^2, so |x - q|^2 - rho^2 >= 0 there reads P(x) <= 0 with the plane
      // P(x) = 2 (q - c).x + |c|^2 - |q|^2 + rho^2 - r^2 through the circle where the two
      // spheres meet: each ball cuts a cap off the box. A tested point lies off the sphere by a
      // rounding error, which moves the plane by that over 2 |q - c|: the slack covers it unless
      // the centres nearly coincide, when the plane is left out.
      const auto& point = static_cast<const PointCell&>(cell);
      const Atom& atom = grid->atoms[point.atomId];
      box = sphereBox(atom.pos, atom.radius);
      if (point.clipSpheres.size() != point.tori.size() + point.buriedEdges.size()) break;
      const double c2 = atom.pos[0] * atom.pos[0] + atom.pos[1] * atom.pos[1] + atom.pos[2] * atom.pos[2];
      for (const auto& sphere : point.clipSpheres) {
        const double gap[3] = {sphere[0] - atom.pos[0], sphere[1] - atom.pos[1], sphere[2] - atom.pos[2]};
        if (gap[0] * gap[0] + gap[1] * gap[1] + gap[2] * gap[2] < kMinimumCentreGap * kMinimumCentreGap) continue;
        const double q2 = sphere[0] * sphere[0] + sphere[1] * sphere[1] + sphere[2] * sphere[2];
        const Plane plane = {2 * gap[0], 2 * gap[1], 2 * gap[2], c2 - q2 + sphere[3] - atom.radius * atom.radius};
        box = intersection(box, capBox(atom.pos, atom.radius, plane));
      }
      break;
    }
    default: {
      double centre[3], radius = 0;
      boundingSphere(cell, centre, &radius);
      box = sphereBox(centre, radius);
      break;
    }
  }
  for (int d = 0; d < 3; ++d) {
    box[d] -= kBoxSlack;
    box[d + 3] += kBoxSlack;
  }
  return box;
}

std::vector<std::array<double, 4>> ConnollySurface::boundingSpheres() const {
  std::vector<std::array<double, 4>> spheres(cells.size());
  parallelChunks(buildThreads, cells.size(), 8192, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t c = first; c < end; ++c) boundingSphere(*cells[c], spheres[c].data(), &spheres[c][3]);
  });
  return spheres;
}

void ConnollySurface::releaseRayPanel() {
  panelGrid.release();
  std::vector<PanelCircle>().swap(panelCircles);
  panelCirclesPanel = -1;
  panelGridStamp = nextPanelGridStamp();
}

void ConnollySurface::prepareRayModel() {
  if (!allocateVector(patchBoxes, cells.size()) || !allocateVector(raySpheres, cells.size()) ||
      !allocateVector(arcPlaneSizes, cells.size()))
    throw Error(VECTOR_ALLOCATION_MESSAGE);
  // The largest coordinate or radius, for the rounding of the sphere test: a maximum per worker,
  // so the result does not depend on how the cells were shared out.
  const int workers = modelWorkers(buildThreads);
  std::vector<double> largestOf(static_cast<std::size_t>(workers), 0.0);
  parallelChunks(workers, cells.size(), 1024, [&](int worker, std::size_t first, std::size_t end) {
    double largest = largestOf[static_cast<std::size_t>(worker)];
    for (std::size_t c = first; c < end; ++c) {
      patchBoxes[c] = patchBox(*cells[c]);
      std::array<double, 4>& sphere = raySpheres[c];
      boundingSphere(*cells[c], sphere.data(), &sphere[3]);
      largest = std::max({largest, std::fabs(sphere[0]), std::fabs(sphere[1]), std::fabs(sphere[2]), sphere[3]});
      arcPlaneSizes[c] = cells[c]->patchType == REGULAR_EDGE_CELL ? arcSizes(static_cast<const EdgeCell&>(*cells[c]))
                                                                   : ArcPlaneSizes{};
    }
    largestOf[static_cast<std::size_t>(worker)] = largest;
  });
  double largest = *std::max_element(largestOf.begin(), largestOf.end());
  // The sphere test's discriminant is 4 |Dr|^2 (r^2 - distance^2) up to a rounding of a few
  // ulps of |Dr|^2 (|S - c|^2 + r^2); this margin exceeds that by orders of magnitude.
  for (int d = 0; d < 3; ++d)
    largest = std::max({largest, std::fabs(grid->gridCoordinate(d, 0)), std::fabs(grid->gridCoordinate(d, grid->nx - 1))});
  rayCircleMargin = 1e-9 * (1 + 16 * largest * largest);
}

void ConnollySurface::prepareRayPanel() {
  int factor = 1;
  const unsigned n = coarseGridSize(
      grid->nx,
      sizeAuxGrid2DFromInput ? sizedFromInput(maxAuxGrid2DSize, grid->nx, grid->side, kPanelCellSide) : maxAuxGrid2DSize,
      &factor);
  releaseRayPanel();
  // Axes across the rays; the rays of one row of the panel read neighbouring cells.
  const PanelAxes axes = panelAxes(panel);
  const int rowAxis = axes.row, columnAxis = axes.column;
  const int across[3] = {rowAxis, columnAxis, 0};
  panelGrid.lattice = centredLattice(2, across, grid->baricenter, grid->scale / factor, static_cast<int>(n));
  panelGridRows = static_cast<int>(n);
  panelGridColumns = static_cast<int>(n);

  if (cells.empty()) {
    panelGrid.buildEmpty();
    return;
  }

  // What does not depend on the panel is worked out with the first one, on the workers: the
  // boxes, the bounding spheres, and the margin of the circle test.
  if (panel == 0 || patchBoxes.size() != cells.size() || raySpheres.size() != cells.size()) prepareRayModel();
  const std::vector<std::array<double, 4>>& spheres = raySpheres;
  const PatchLattice& lattice = panelGrid.lattice;
  // The patch's box across the panel, within its bounding sphere's: a ray outside it is turned
  // away by the same box before any patch test, so listing fewer cells changes nothing. Worked
  // out once per cell on the workers: the build looks at each cell's range two or three times.
  const int workers = modelWorkers(buildThreads);
  std::vector<std::array<int, 4>> ranges(cells.size());
  parallelChunks(workers, cells.size(), 4096, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t c = first; c < end; ++c) {
      const double* centre = spheres[c].data();
      const double radius = spheres[c][3];
      const std::array<double, 6>& box = patchBoxes[c];
      for (int k = 0; k < 2; ++k) {
        const int axis = across[k];
        ranges[c][k] = lattice.cell(k, std::max(centre[axis] - radius, box[axis]));
        ranges[c][k + 2] = lattice.cell(k, std::min(centre[axis] + radius, box[axis + 3]));
      }
    }
  });
  auto cellRange = [&](std::size_t c, int low[3], int high[3]) {
    const std::array<int, 4>& range = ranges[c];
    low[0] = range[0];
    low[1] = range[1];
    high[0] = range[2];
    high[1] = range[3];
    return low[0] <= high[0] && low[1] <= high[1];  // else an empty box
  };
  // Rows are the slabs the workers take; the circles are stored entry by entry.
  panelGrid.build(
      buildThreads, cells.size(), bucketCapacity(maxPatchesPerAux2DCell), kPanelOverflow, cellRange,
      [&](std::size_t c, const int*, std::size_t position) {
        const std::array<double, 4>& sphere = spheres[c];
        panelCircles[position] = PanelCircle{sphere[rowAxis], sphere[columnAxis], sphere[3] * sphere[3]};
        return static_cast<int>(c);
      },
      [&](std::size_t total) { allocateVector(panelCircles, total); });
  panelCircleMargin = rayCircleMargin;
  panelCirclesPanel = panel;
}

bool ConnollySurface::prepareProjection() {
  if (!projectBGP) return true;
  auto fail = [] {
    std::cout << ERR << "Cannot build 3D auxiliary grid";
    return false;
  };
  if (cells.empty()) {
    std::cout << WARNING << "Cannot get surface with an empty SES complex!";
    return fail();
  }
  int factor = 1;
  const unsigned n = coarseGridSize(
      grid->nx, sizeAuxGridFromInput ? sizedFromInput(maxAuxGridSize, grid->nx, grid->side, kAuxCellSide) : maxAuxGridSize,
      &factor);
  const int space[3] = {0, 1, 2};
  auxGrid.release();
  auxGrid.lattice = centredLattice(3, space, grid->baricenter, grid->scale / factor, static_cast<int>(n));
  std::cout << INFO << "Auxiliary grid is " << n;

  // The figure is the size of a fixed-capacity layout (the offsets alone without a capacity); the
  // compact one needs at most this much.
  const double cubed = static_cast<double>(n) * n * n;
  const double perCell = maxPatchesPerAuxCell == UNLIMITED_CELL_CAPACITY ? 2.0 : maxPatchesPerAuxCell;
  std::cout << INFO << "Allocating " << (perCell * cubed * 4 / 1024 / 1024)
            << " MB" << " for the auxiliary grid...";
  std::cout << "ok!";

  std::cout << INFO << "Mapping auxiliary grid...";
  const std::vector<std::array<double, 4>> spheres = boundingSpheres();
  const PatchLattice& lattice = auxGrid.lattice;
  // Slabs of constant x go to the workers.
  auxGrid.build(
      buildThreads, cells.size(), bucketCapacity(maxPatchesPerAuxCell), kAuxOverflow,
      [&](std::size_t c, int low[3], int high[3]) {
        for (int d = 0; d < 3; ++d) {
          low[d] = lattice.cell(d, spheres[c][d] - spheres[c][3]);
          high[d] = lattice.cell(d, spheres[c][d] + spheres[c][3]);
        }
        return true;
      },
      [](std::size_t c, const int*, std::size_t) { return static_cast<int>(c); });
  std::cout << "ok!";
  std::cout << INFO << "Max Connolly cells per auxiliary cell -> " << auxGrid.largestBucket();
  prepareProjectionBounds();
  return true;
}

}  // namespace varnelo
