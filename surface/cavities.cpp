// Cavity detection and filling on the status map: labels the connected outside regions (the
// first one is the bulk solvent, the others are internal cavities), fills the cavities that are
// too small, and optionally the ones in which no solvent probe fits.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <new>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/numeric.h"
#include "surface/engine.h"
#include "surface/surface.h"

namespace varnelo {

namespace {

constexpr double kDefaultFillThreshold = 11.4;  // A^3

[[noreturn]] void cavityMemoryExhausted() {
  throw Error("Not enough memory to complete cavity detection, stopping");
}

// First-in first-out queue of grid points in a growing ring buffer: a breadth-first front stays
// far smaller than the region it labels, so the memory follows the front, not the region.
class PointQueue {
 public:
  bool empty() const { return size_ == 0; }
  void push(const GridIndex& p) {
    if (size_ == ring_.size()) grow();
    ring_[(head_ + size_) & mask_] = p;
    ++size_;
  }
  GridIndex pop() {
    const GridIndex p = ring_[head_];
    head_ = (head_ + 1) & mask_;
    --size_;
    return p;
  }

 private:
  void grow() {
    std::vector<GridIndex> larger(ring_.empty() ? 1024 : 2 * ring_.size());  // a power of two
    for (std::size_t n = 0; n < size_; ++n) larger[n] = ring_[(head_ + n) & mask_];
    ring_.swap(larger);
    mask_ = ring_.size() - 1;
    head_ = 0;
  }
  std::vector<GridIndex> ring_;
  std::size_t head_ = 0, size_ = 0, mask_ = 0;
};

// Breadth-first fill of the face-connected region of `oldValue` points around `start`, visiting
// the neighbours in the order +x, +y, +z, -x, -y, -z. A point is labelled when it is queued
// rather than when it is dequeued: the labelling order is the same (first-in first-out over
// first discoveries) but every point enters the queue only once. Points of a cavity (label above
// the bulk label) are appended to its point list in that order.
void fillRegion(KorvaneShared& g, const GridIndex& start, std::int16_t oldValue, std::int16_t newValue) {
  std::vector<GridIndex>* cavity = nullptr;
  if (newValue > STATUS_BULK) {
    const std::size_t number = static_cast<std::size_t>(newValue - STATUS_FIRST_CAVITY);
    if (g.cavityPoints.size() < number + 1) g.cavityPoints.resize(number + 1);
    cavity = &g.cavityPoints[number];
  }
  std::int16_t* status = g.status.data();
  const std::ptrdiff_t strides[3] = {static_cast<std::ptrdiff_t>(g.ny) * g.nz, g.nz, 1};
  const int limits[3] = {g.nx, g.ny, g.nz};
  PointQueue queue;
  auto label = [&](const GridIndex& p, std::int16_t* entry) {
    *entry = newValue;
    if (cavity) cavity->push_back(p);
    queue.push(p);
  };
  label(start, &g.status(start[0], start[1], start[2]));
  while (!queue.empty()) {
    const GridIndex p = queue.pop();
    std::int16_t* here = status + static_cast<std::ptrdiff_t>(g.status.index(p[0], p[1], p[2]));
    for (int d = 0; d < 3; ++d)
      if (p[d] + 1 < limits[d] && here[strides[d]] == oldValue) {
        GridIndex q = p;
        ++q[d];
        label(q, here + strides[d]);
      }
    for (int d = 0; d < 3; ++d)
      if (p[d] > 0 && here[-strides[d]] == oldValue) {
        GridIndex q = p;
        --q[d];
        label(q, here - strides[d]);
      }
  }
}

// Makes grid point (i, j, k) part of the inside: its six half-step epsilon entries, its idebmap
// entry and the eight lattice corners of its triangulation cube. Neighbours beyond the grid are
// skipped (cavity points are enclosed by inside points, so this only matters for odd inputs).
void fillGridPoint(KorvaneShared& g, const CavityFill& fill, int i, int j, int k) {
  if (g.hasEpsilonMaps()) {
    for (int d = 0; d < 3; ++d) g.eps(i, j, k, d) = fill.insideId;
    if (i > 0) g.eps(i - 1, j, k, 0) = fill.insideId;
    if (j > 0) g.eps(i, j - 1, k, 1) = fill.insideId;
    if (k > 0) g.eps(i, j, k - 1, 2) = fill.insideId;
    if (!g.idebmap.empty()) g.idebmap[g.debIndex(i, j, k)] = 0;
  }
  auto corners = [&](auto* lattice, auto value) {
    if (!lattice || lattice->empty()) return;
    for (int a = i; a <= i + 1 && a < lattice->nx(); ++a)
      for (int b = j; b <= j + 1 && b < lattice->ny(); ++b)
        for (int c = k; c <= k + 1 && c < lattice->nz(); ++c) (*lattice)(a, b, c) = value;
  };
  corners(fill.scalarField, 1e100);
  corners(fill.dualVertexOutside, std::uint8_t{0});
}

}  // namespace

int detectCavities(KorvaneShared& g) {
  std::vector<std::vector<GridIndex>>().swap(g.cavityPoints);
  g.cavityVolumes.clear();
  g.cavityFilled.clear();
  if (!g.hasStatusMap()) return 0;

  // Labelled points never return to the unclassified value, so the scan can resume where the
  // last region was found instead of restarting from the first point.
  int labelValue = STATUS_UNCLASSIFIED;
  try {
    for (int i = 0; i < g.nx; ++i)
      for (int j = 0; j < g.ny; ++j)
        for (int k = 0; k < g.nz; ++k) {
          if (g.status(i, j, k) != STATUS_UNCLASSIFIED) continue;
          if (labelValue == INT16_MAX) throw Error("Too many outside regions for the status map, stopping");
          ++labelValue;
          fillRegion(g, {i, j, k}, STATUS_UNCLASSIFIED, static_cast<std::int16_t>(labelValue));
        }
  } catch (const std::bad_alloc&) {
    cavityMemoryExhausted();
  }

  // A map without any unclassified point has neither bulk nor cavities.
  const int cavities = labelValue > STATUS_BULK ? labelValue - STATUS_BULK : 0;
  g.cavityPoints.resize(static_cast<std::size_t>(cavities));
  g.cavityVolumes.assign(static_cast<std::size_t>(cavities), 0.0);
  g.cavityFilled.assign(static_cast<std::size_t>(cavities), false);
  return cavities;
}

void fillCavitiesByVolume(KorvaneShared& g, double threshold, const CavityFill& fill) {
  if (threshold < 0) {
    std::cout << WARNING << "Cannot fill with a negative volume. Setting " << kDefaultFillThreshold;
    threshold = kDefaultFillThreshold;
  }
  std::cout << INFO << "Threshold volume is " << threshold;
  const std::size_t cavities = g.cavityPoints.size();
  g.cavityVolumes.resize(cavities, 0.0);
  g.cavityFilled.resize(cavities, false);
  const double pointVolume = g.side * g.side * g.side;
  for (std::size_t c = 0; c < cavities; ++c) {
    const std::vector<GridIndex>& points = g.cavityPoints[c];
    const double vol = pointVolume * static_cast<double>(points.size());
    char text[128];
    std::snprintf(text, sizeof text, "\tvol is %.4lf [A^3] \t", vol);
    std::cout << INFO << "Cavity " << c << text;
    g.cavityVolumes[c] = vol;
    g.cavityFilled[c] = false;
    if (threshold >= vol) {
      g.cavityFilled[c] = true;
      for (const GridIndex& p : points) fillGridPoint(g, fill, p[0], p[1], p[2]);
      std::cout << "filled";
    } else {
      std::cout << "non filled";
    }
  }
}

void filterCavityShapes(KorvaneShared& g, double probeRadius, const CavityFill& fill) {
  const double radius = probeRadius;
  const int m = static_cast<int>(roundNearest(2 * radius / g.side));
  const int b = m / 2;  // the probe radius in whole grid steps
  std::cout << " Probe radius is " << radius << " [A], grid points " << b;
  if (!g.hasStatusMap()) return;
  const double radius2 = radius * radius;
  const std::size_t cavities = g.cavityPoints.size();
  g.cavityFilled.resize(cavities, false);

  // The probe fits at P when every grid point within the probe radius of P, in the window
  // [P - b, P + b - 1] on each axis, belongs to the cavity under analysis. The window is clipped
  // to the grid.
  auto probeFits = [&](const GridIndex& p) {
    const int lo[3] = {std::max(p[0] - b, 0), std::max(p[1] - b, 0), std::max(p[2] - b, 0)};
    const int hi[3] = {std::min(p[0] + b - 1, g.nx - 1), std::min(p[1] + b - 1, g.ny - 1),
                       std::min(p[2] + b - 1, g.nz - 1)};
    for (int i = lo[0]; i <= hi[0]; ++i) {
      const double dx = g.gridX[i] - g.gridX[p[0]];
      for (int j = lo[1]; j <= hi[1]; ++j) {
        const double dy = g.gridY[j] - g.gridY[p[1]];
        for (int k = lo[2]; k <= hi[2]; ++k) {
          const double dz = g.gridZ[k] - g.gridZ[p[2]];
          if (dx * dx + dy * dy + dz * dz <= radius2 && g.status(i, j, k) != STATUS_SHAPE_MARK) return false;
        }
      }
    }
    return true;
  };

  for (std::size_t c = 0; c < cavities; ++c) {
    std::cout << INFO << "Cavity " << c;
    if (g.cavityFilled[c]) {
      std::cout << " already filled";
      continue;
    }
    std::cout << " Under analysis...";
    const std::vector<GridIndex>& points = g.cavityPoints[c];
    const std::int16_t label = static_cast<std::int16_t>(STATUS_FIRST_CAVITY + c);
    for (const GridIndex& p : points) g.status(p[0], p[1], p[2]) = STATUS_SHAPE_MARK;
    bool fits = false;
    for (const GridIndex& p : points)
      if (probeFits(p)) {
        fits = true;
        break;
      }
    for (const GridIndex& p : points) g.status(p[0], p[1], p[2]) = label;
    if (fits) {
      std::cout << "Non filled";
    } else {
      for (const GridIndex& p : points) fillGridPoint(g, fill, p[0], p[1], p[2]);
      g.cavityFilled[c] = true;
      std::cout << "Filled";
    }
  }
}

CavityFill Surface::cavityFill() {
  CavityFill fill;
  fill.insideId = insideId;
  // The triangulation's inside/outside source must agree with the filled maps.
  if (accurateTriangulation) {
    if (scalarFieldMode)
      fill.scalarField = &scalarField;
    else
      fill.dualVertexOutside = &dualVertexOutside;
  }
  return fill;
}

int Surface::detectCavities() { return grid ? varnelo::detectCavities(*grid) : 0; }

void Surface::fillCavitiesByVolume(double threshold) {
  if (grid) varnelo::fillCavitiesByVolume(*grid, threshold, cavityFill());
}

void Surface::filterCavityShapes() {
  if (grid) varnelo::filterCavityShapes(*grid, probeRadius(), cavityFill());
}

}  // namespace varnelo
