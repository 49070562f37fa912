// Crossings of axis-parallel rays with the skin: each candidate patch is a quadric, so its
// crossings are the roots of one quadratic in the ray parameter, kept when inside the patch's cell.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "skin/skin_surface.h"
#include "surface/crossing_sort.h"
#include "surface/panel_axes.h"

namespace varnelo {

namespace {

// Roots t1 <= t2 of alpha t^2 + 2 beta t + gamma = 0.
inline bool quadraticRoots(double alpha, double beta, double gamma, double* t1, double* t2) {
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

// alpha, beta and gamma of a ray along coordinate axis Axis from a finite quadric: the table
// entries left out are exactly zero there, and dropping zero products from a sum that starts
// at +0 changes no bit of it, so this agrees with intersectQuadric exactly.
template <int Axis>
bool axisRoots(const double* q, const double* table, double* t1, double* t2) {
  static constexpr int BETA_TERMS[3][4] = {{0, 4, 7, 9}, {1, 4, 5, 8}, {2, 5, 6, 7}};
  const double alpha = 0.0 + table[Axis] * q[Axis];
  double beta = 0.0;
  for (int k : BETA_TERMS[Axis]) beta += table[10 + k] * q[k];
  double gamma = 0.0;
  for (int k = 0; k < QUADRIC_SIZE; ++k) gamma += table[20 + k] * q[k];
  return quadraticRoots(alpha, beta, gamma, t1, t2);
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
  return quadraticRoots(alpha, beta, gamma, t1, t2);
}

namespace {

// Marks a RayRest whose quadric has a coefficient that is not finite.
constexpr std::uint16_t RAY_NOT_FINITE = 0x8000;

// The largest float not above v, and the smallest not below it (NaN stays NaN): a bound rounded
// outward, and the ray's side of the cull tests. The neighbours of a finite float by its
// bits (the order of the bit patterns follows the values on each side of zero).
inline float floatBelow(double v) {
  float f = static_cast<float>(v);
  if (!(static_cast<double>(f) > v)) return f;  // also NaN
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  if (f == 0)
    bits = 0x80000001u;  // the negative float closest to zero
  else if (f > 0)
    --bits;
  else
    ++bits;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
inline float floatAbove(double v) { return -floatBelow(-v); }

// What the axial loop reads of the model, gathered once per ray.
struct AxialCast {
  const double* start;
  double dAxis;
  double u, v;
  int row, column;
  const double* table;
  const double* quadric;               // by slot
  const MixedCell* const* record;      // by slot
  const double* vertexPlanes;          // 4 per plane
  const std::uint32_t* vertexPlaneBegin;  // by slot; null when not made (the records decide)
};

// The candidates of one list on a ray along coordinate axis Axis. The list's order does not
// matter for the set of crossings (they are (t, null) pairs sorted by t afterwards), and the
// crossings are kept in the order of the list, root by root, as a plain loop over it would keep
// them. The candidates go in blocks through stages that each filter into a short array without a
// branch on their verdict (the verdicts are close to coin tosses, and a mispredicted branch costs
// more than the test): the cull record (transverse box and octagon); the panel-grid ranges and
// the quadratic's discriminant, with the same operations as axisRoots; the roots, as
// quadraticRoots finds them, kept when in the box's span along the ray; and last the inside
// test of the cell, on the few roots left.
template <int Axis, class RayCullT, class RayRestT>
void castAxial(const AxialCast& c, const RayCullT* culls, const RayRestT* rests, const int* slots,
               const int* slotsEnd, IntersectionList& list) {
  static constexpr int BETA_TERMS[3][4] = {{0, 4, 7, 9}, {1, 4, 5, 8}, {2, 5, 6, 7}};
  constexpr int BLOCK = 64;
  const double* const table = c.table;
  const double alphaTerm = table[Axis];
  const double b0 = table[10 + BETA_TERMS[Axis][0]], b1 = table[10 + BETA_TERMS[Axis][1]],
               b2 = table[10 + BETA_TERMS[Axis][2]], b3 = table[10 + BETA_TERMS[Axis][3]];
  const double g0 = table[20], g1 = table[21], g2 = table[22], g3 = table[23], g4 = table[24], g5 = table[25],
               g6 = table[26], g7 = table[27], g8 = table[28], g9 = table[29];
  const double u = c.u, v = c.v;
  const double sum = u + v, difference = u - v;
  // The ray's side of the cull tests, all as x >= bound: for a float bound f, x >= f exactly when
  // the largest float not above x is >= f, so the box test gives the verdicts of the RayBox's.
  alignas(16) const float rayLow[4] = {floatBelow(u), floatBelow(v), floatBelow(sum), floatBelow(difference)};
  alignas(16) const float rayHigh[4] = {floatBelow(-u), floatBelow(-v), floatBelow(-sum), floatBelow(-difference)};
#if defined(__SSE2__)
  const __m128 rayLow4 = _mm_load_ps(rayLow), rayHigh4 = _mm_load_ps(rayHigh);
#endif
  const int row = c.row, column = c.column;
  const double startAxis = c.start[Axis], dAxis = c.dAxis;
  int near[BLOCK];
  int crossing[BLOCK];
  double alphas[BLOCK], betas[BLOCK], gammas[BLOCK], discs[BLOCK];
  // The crossing at t (its point p along the ray) when inside the cell in the slot.
  auto keepInside = [&](int slot, double t, double pAxis) {
    double p[3] = {c.start[0], c.start[1], c.start[2]};
    p[Axis] = pAxis;
    // The index lists no cell with a gap, so none held off: the record's own planes decide.
    const MixedCell& cell = *c.record[slot];
    if (cell.patchType != SKIN_VERTEX_CELL || !c.vertexPlaneBegin) {
      if (skinInsideCell(cell, p)) list.emplace_back(t, nullptr);
      return;
    }
    const double* plane = c.vertexPlanes + 4 * static_cast<std::size_t>(c.vertexPlaneBegin[slot]);
    const double* const end = c.vertexPlanes + 4 * static_cast<std::size_t>(c.vertexPlaneBegin[slot + 1]);
    for (; plane != end; plane += 4)
      if (skinPlaneValue(plane, p) > 0) return;
    list.emplace_back(t, nullptr);
  };
  // Two roots per crossing candidate at most.
  int spanSlot[2 * BLOCK];
  double spanT[2 * BLOCK], spanP[2 * BLOCK];
  while (slots != slotsEnd) {
    const int* const blockEnd = slotsEnd - slots > BLOCK ? slots + BLOCK : slotsEnd;
    int nearCount = 0;
    for (; slots != blockEnd; ++slots) {
      const RayCullT& cull = culls[*slots];
#if defined(__SSE2__)
      const __m128 low = _mm_cmpge_ps(rayLow4, _mm_load_ps(cull.low));
      const __m128 high = _mm_cmpge_ps(rayHigh4, _mm_load_ps(cull.negHigh));
      const bool inside = _mm_movemask_ps(_mm_and_ps(low, high)) == 15;
#else
      bool inside = true;
      for (int k = 0; k < 4; ++k) inside &= (rayLow[k] >= cull.low[k]) & (rayHigh[k] >= cull.negHigh[k]);
#endif
      near[nearCount] = *slots;
      nearCount += inside;
    }
    int crossingCount = 0;
    for (int n = 0; n < nearCount; ++n) {
      const int slot = near[n];
      const RayRestT& rest = rests[slot];
      const int firstRow = rest.range[0] & ~RAY_NOT_FINITE;
      const bool ranged = (row >= firstRow) & (row <= rest.range[1]) & (column >= rest.range[2]) &
                          (column <= rest.range[3]);
      const double* q = c.quadric + QUADRIC_SIZE * static_cast<std::size_t>(slot);
      if (rest.range[0] & RAY_NOT_FINITE) {
        // Rare: the full table, as intersectQuadric takes it, and the roots tested at once.
        double t1, t2;
        if (ranged && SkinSurface::intersectQuadric(q, table, &t1, &t2)) {
          for (const double t : {t1, t2}) {
            const double p = startAxis + t * dAxis;
            if (p >= rest.span[0] && p <= rest.span[1]) keepInside(slot, t, p);
          }
        }
        continue;
      }
      const double alpha = 0.0 + alphaTerm * q[Axis];
      double beta = 0.0;
      beta += b0 * q[BETA_TERMS[Axis][0]];
      beta += b1 * q[BETA_TERMS[Axis][1]];
      beta += b2 * q[BETA_TERMS[Axis][2]];
      beta += b3 * q[BETA_TERMS[Axis][3]];
      // In the order of the table, as axisRoots sums it.
      double gamma = 0.0;
      gamma += g0 * q[0];
      gamma += g1 * q[1];
      gamma += g2 * q[2];
      gamma += g3 * q[3];
      gamma += g4 * q[4];
      gamma += g5 * q[5];
      gamma += g6 * q[6];
      gamma += g7 * q[7];
      gamma += g8 * q[8];
      gamma += g9 * q[9];
      // quadraticRoots' own first test: what fails it has no root.
      const double disc = beta * beta - alpha * gamma;
      alphas[crossingCount] = alpha;
      betas[crossingCount] = beta;
      gammas[crossingCount] = gamma;
      discs[crossingCount] = disc;
      crossing[crossingCount] = slot;
      crossingCount += ranged & (disc >= 0);
    }
    // The roots as quadraticRoots finds them (the same operations on the same alpha, beta,
    // gamma and discriminant), each kept when its point is in the box's span along the ray.
    int spanCount = 0;
    for (int n = 0; n < crossingCount; ++n) {
      const int slot = crossing[n];
      const double alpha = alphas[n], beta = betas[n], gamma = gammas[n];
      double t1, t2;
      bool found;
      if (alpha == 0) {
        // The ray runs along an asymptotic direction: the quadratic degenerates to 2 beta t + gamma.
        found = beta != 0;
        t1 = t2 = found ? -gamma / (2 * beta) : 0.0;
        found = found && std::isfinite(t1);
      } else {
        const double root = std::sqrt(discs[n]);
        const double h = -(beta + std::copysign(root, beta));
        double a = h / alpha;
        double b = h != 0 ? gamma / h : a;
        const bool swap = a > b;
        t1 = swap ? b : a;
        t2 = swap ? a : b;
        found = std::isfinite(a) && std::isfinite(b);
      }
      const double lo = rests[slot].span[0], hi = rests[slot].span[1];
      const double p1 = startAxis + t1 * dAxis, p2 = startAxis + t2 * dAxis;
      spanSlot[spanCount] = slot;
      spanT[spanCount] = t1;
      spanP[spanCount] = p1;
      spanCount += found & (p1 >= lo) & (p1 <= hi);
      spanSlot[spanCount] = slot;
      spanT[spanCount] = t2;
      spanP[spanCount] = p2;
      spanCount += found & (p2 >= lo) & (p2 <= hi);
    }
    // The planes of the cells other than vertex cells sit in their records, in cell order: the
    // lines are asked for here, so that the tests of the first roots overlap the misses.
    for (int n = 0; n < spanCount; ++n) {
      const char* record = reinterpret_cast<const char*>(c.record[spanSlot[n]]);
      __builtin_prefetch(record + 64);
      __builtin_prefetch(record + 128);
    }
    for (int n = 0; n < spanCount; ++n) keepInside(spanSlot[n], spanT[n], spanP[n]);
  }
}

}  // namespace

void SkinSurface::intersectRay(const double start[3], const double end[3], IntersectionList& list,
                               int /*threadIndex*/) const {
  if (!panelBins_.built() || !cellData_.built || panel < 0 || panel > 2) return;
  const double d[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
  const PanelAxes across = panelAxes(panel);
  const int axis = across.ray;
  const double u = start[across.row], v = start[across.column];
  const int row = panelBins_.lattice.cell(0, u);
  const int column = panelBins_.lattice.cell(1, v);
  const std::size_t bin = panelBins_.lattice.bucket(row, column);
  if (panelBins_.count(bin) == 0) return;
  if (list.capacity() < 2000) list.reserve(2000);

  double table[30];
  rayCoefficients(start, d, table);
  const bool axial = d[(axis + 1) % 3] == 0 && d[(axis + 2) % 3] == 0;
  auto roots = [&](const double* q, const RayBox* box, double* t1, double* t2) {
    if (!box || !box->finite || !axial) return intersectQuadric(q, table, t1, t2);
    switch (axis) {
      case 0:
        return axisRoots<0>(q, table, t1, t2);
      case 1:
        return axisRoots<1>(q, table, t1, t2);
      default:
        return axisRoots<2>(q, table, t1, t2);
    }
  };
  // With a box, a crossing outside its span along the ray cannot be inside the cell.
  auto cross = [&](int index, const double* quadric, const RayBox* box) {
    double r[2];
    if (!roots(quadric, box, &r[0], &r[1])) return;
    for (double t : r) {
      double p[3] = {start[0], start[1], start[2]};
      p[axis] = start[axis] + t * d[axis];
      if (box && !(p[axis] >= box->lo[2] && p[axis] <= box->hi[2])) continue;
      if (insideCell(static_cast<std::size_t>(index), p)) list.emplace_back(t, nullptr);
    }
  };
  if (!rayFineBins_.built()) {
    // Without the ray index (it could not be allocated) every cell of the panel-grid cell is tried.
    for (const int id : panelBins_.bucket(bin)) {
      const int slot = cellData_.cellSlot[id];
      if (cellData_.gap[slot] != GAP_NONE) continue;  // as the index: the patch misses its cell
      cross(slot, slotQuadric(static_cast<std::size_t>(slot)), nullptr);
    }
  } else if (axial && !rayCulls_.empty()) {
    const BucketSpan<int> fine = rayFineBins_.bucket(rayFineBins_.lattice.bucket(rayFineBins_.lattice.cell(0, u), rayFineBins_.lattice.cell(1, v)));
    const BucketSpan<int> wide = rayWideBins_.bucket(bin);
    const AxialCast c{start, d[axis], u, v, row, column, table, cellData_.quadric,
                      cellData_.record.data(), cellData_.vertexPlanes.data(),
                      cellData_.vertexPlaneBegin.empty() ? nullptr : cellData_.vertexPlaneBegin.data()};
    const int* const fineFirst = fine.begin();
    const int* const wideFirst = wide.begin();
    const int* const fineEnd = fine.end();
    const int* const wideEnd = wide.end();
    const RayCull* culls = rayCulls_.data();
    const RayRest* rests = rayRests_.data();
    switch (axis) {
      case 0:
        castAxial<0>(c, culls, rests, fineFirst, fineEnd, list);
        castAxial<0>(c, culls, rests, wideFirst, wideEnd, list);
        break;
      case 1:
        castAxial<1>(c, culls, rests, fineFirst, fineEnd, list);
        castAxial<1>(c, culls, rests, wideFirst, wideEnd, list);
        break;
      default:
        castAxial<2>(c, culls, rests, fineFirst, fineEnd, list);
        castAxial<2>(c, culls, rests, wideFirst, wideEnd, list);
        break;
    }
  } else {
    // The cells of the ray's fine bin and the wide cells of its panel-grid cell, merged into
    // increasing slot order: exactly those of the panel-grid cell whose patch box holds the ray.
    const BucketSpan<int> fine = rayFineBins_.bucket(rayFineBins_.lattice.bucket(rayFineBins_.lattice.cell(0, u), rayFineBins_.lattice.cell(1, v)));
    const BucketSpan<int> wide = rayWideBins_.bucket(bin);
    const int* a = fine.begin();
    const int* const aEnd = fine.end();
    const int* b = wide.begin();
    const int* const bEnd = wide.end();
    while (a != aEnd || b != bEnd) {
      const int index = (b == bEnd || (a != aEnd && *a < *b)) ? *a++ : *b++;
      const RayBox box = rayBoxAt(index);
      if (!(u >= box.lo[0] && u <= box.hi[0] && v >= box.lo[1] && v <= box.hi[1])) continue;
      if (row < box.range[0] || row > box.range[1] || column < box.range[2] || column > box.range[3]) continue;
      cross(index, slotQuadric(static_cast<std::size_t>(index)), &box);
    }
  }
  sortByT(list);
}

namespace {


// Bounds along the five directions of the cull record (row, column, along the ray, row +
// column, row - column) of the points x of a sphere (centre c, radius r) where each of a list of
// planes is <= sigma |n| (n the plane's normal). For one plane, the largest w.x is the sphere's own
// (c.w + r |w|) when its point there is on the inside; otherwise it is on the circle where the
// moved plane cuts the sphere (centre m = c - s n / |n|^2 for the moved plane's value s at c,
// radius rho with rho^2 = r^2 - s^2 / |n|^2): m.w + rho |w_t|, w_t the part of w across n, the same
// for w and -w. The points inside every plane lie within each plane's bounds. False when no point
// of the sphere is inside some plane (the bounds are then meaningless).
struct CapBounds {
  int axes[3];  // row, column, ray

  bool bound(const double c[3], double r, const double* planes, const double* planesEnd, double sigma,
             double lo[5], double hi[5]) const {
    const double cw[5] = {c[axes[0]], c[axes[1]], c[axes[2]], c[axes[0]] + c[axes[1]], c[axes[0]] - c[axes[1]]};
    // |w| and 1 / |w|.
    const double norm[5] = {1, 1, 1, std::sqrt(2.0), std::sqrt(2.0)};
    const double inverseNorm[5] = {1, 1, 1, std::sqrt(0.5), std::sqrt(0.5)};
    for (int k = 0; k < 5; ++k) {
      lo[k] = cw[k] - r * norm[k];
      hi[k] = cw[k] + r * norm[k];
    }
    for (const double* plane = planes; plane != planesEnd; plane += 4) {
      const double nn = plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2];
      if (!(nn > 0) || !std::isfinite(nn)) continue;
      const double length = std::sqrt(nn);
      // The plane as value <= 0 inside, moved out: s is minus its value at c.
      const double s = -(plane[0] * c[0] + plane[1] * c[1] + plane[2] * c[2] + plane[3]) + sigma * length;
      // A plane the ball is inside of bounds nothing.
      if (s >= r * length) continue;
      const double inverse = 1 / nn;
      const double rho2 = r * r - s * s * inverse;
      if (rho2 < 0 && s < 0) return false;  // the plane leaves the whole ball outside
      const double rho = std::sqrt(std::max(rho2, 0.0));
      // n here points into the inside (towards growing s).
      const double n[3] = {-plane[0], -plane[1], -plane[2]};
      const double nw[5] = {n[axes[0]], n[axes[1]], n[axes[2]], n[axes[0]] + n[axes[1]], n[axes[0]] - n[axes[1]]};
      for (int k = 0; k < 5; ++k) {
        // The moved plane's value at the extreme points c +- r w / |w| decides which maximum holds.
        const double reach = r * nw[k] * inverseNorm[k];
        const bool top = s + reach < 0, bottom = s - reach < 0;
        if (!top && !bottom) continue;
        const double across = rho * std::sqrt(std::max(norm[k] * norm[k] - nw[k] * nw[k] * inverse, 0.0));
        const double circle = cw[k] - s * nw[k] * inverse;
        if (top) hi[k] = std::min(hi[k], circle + across);
        if (bottom) lo[k] = std::max(lo[k], circle - across);
      }
    }
    return true;
  }
};

}  // namespace

// The cull record and the rest of a cell. For a sphere (vertex and tetrahedron cells) the box,
// the octagon across the rays and the span along them also bound the ball. A vertex cell's patch
// is a small part of its sphere: each of its clipping planes keeps a cap of the sphere, the patch
// lies in every cap, so the caps' bounds bound it much closer. A crossing kept lies inside the
// cell (to the rounding of the plane tests) and near the sphere (to the rounding of a root): the
// padding, far above both, keeps every such crossing inside the bounds. Every other cell keeps
// its RayBox's box and span; the cell is the hull of its corners, so the ranges of row + column
// and row - column over the corners, padded like the rest, make its octagon (a crossing kept is
// inside the cell's planes to their rounding, far below the padding).
void SkinSurface::releaseRayCulls() {
  MapVector<RayCull>().swap(rayCulls_);
  MapVector<RayRest>().swap(rayRests_);
}

void SkinSurface::buildRayCulls(const int axes[3]) {
  const std::size_t cellCount = mixedCells.size();
  releaseRayCulls();
  const PatchLattice& lattice = panelBins_.lattice;
  // The ranges take 15 bits.
  if (!cellData_.built || !rayFineBins_.built() || lattice.cells[0] > 0x7fff || lattice.cells[1] > 0x7fff)
    return;
  rayCulls_.resize(cellCount);  // every slot is written below
  rayRests_.resize(cellCount);
  constexpr double INF = std::numeric_limits<double>::infinity();
  constexpr float FLOAT_INF = std::numeric_limits<float>::infinity();
  constexpr std::size_t CHUNK = 8192;
  auto padDown = [](double x) { return std::isfinite(x) ? floatBelow(x - 1e-5 * (1 + std::fabs(x))) : -FLOAT_INF; };
  auto padUp = [](double x) { return std::isfinite(x) ? floatAbove(x + 1e-5 * (1 + std::fabs(x))) : FLOAT_INF; };
  // In slot order: the boxes, the spheres and the gathered vertex planes lie in it.
  const CapBounds caps{{axes[0], axes[1], axes[2]}};
  const bool gathered = cellData_.vertexPlaneBegin.size() == cellCount + 1;
  // The corners are three hops from the slot (its record, the record's corner indices, the
  // vertices), each a likely cache miss: they are asked for in a pipeline ahead of the slot.
  const MixedCell* const* const records = cellData_.record.data();
  const unsigned char* const types = cellData_.type.data();
  auto cornered = [types](std::size_t slot) {
    return types[slot] == SKIN_EDGE_CELL || types[slot] == SKIN_FACET_CELL;
  };
  constexpr std::size_t RECORD_AHEAD = 48, INDEX_AHEAD = 24, VERTEX_AHEAD = 8;
  parallelChunks(buildThreads, cellCount, CHUNK, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t slot = first; slot < end; ++slot) {
      if (slot + RECORD_AHEAD < end && cornered(slot + RECORD_AHEAD)) __builtin_prefetch(records[slot + RECORD_AHEAD]);
      if (slot + INDEX_AHEAD < end && cornered(slot + INDEX_AHEAD)) __builtin_prefetch(records[slot + INDEX_AHEAD]->corners.index);
      if (slot + VERTEX_AHEAD < end && cornered(slot + VERTEX_AHEAD)) {
        const SkinCorners& ahead = records[slot + VERTEX_AHEAD]->corners;
        for (std::uint32_t k = 0; k < ahead.count; ++k) __builtin_prefetch(ahead.base + 3 * static_cast<std::size_t>(ahead.index[k]));
      }
      const RayBox box = rayBoxAt(slot);
      RayCull& cull = rayCulls_[slot];
      RayRest& rest = rayRests_[slot];
      for (int k = 0; k < 4; ++k) rest.range[k] = static_cast<std::uint16_t>(box.range[k]);
      if (!box.finite) rest.range[0] |= RAY_NOT_FINITE;
      const int type = cellData_.type[slot];
      const double* q = slotQuadric(slot);
      if (!((type == SKIN_VERTEX_CELL || type == SKIN_TETRAHEDRON_CELL) && q[0] != 0 && q[1] == q[0] &&
            q[2] == q[0] && q[4] == 0 && q[5] == 0 && q[7] == 0)) {
        // Most cells: the RayBox's box and span, and the octagon of the corners' hull (which
        // holds the cell) when the cell has corners, an open one otherwise.
        cull.low[0] = box.lo[0];
        cull.low[1] = box.lo[1];
        cull.low[2] = cull.low[3] = -FLOAT_INF;
        cull.negHigh[0] = -box.hi[0];
        cull.negHigh[1] = -box.hi[1];
        cull.negHigh[2] = cull.negHigh[3] = -FLOAT_INF;
        rest.span[0] = box.lo[2];
        rest.span[1] = box.hi[2];
        // A cell the ray index lists nowhere (no panel-grid range, or a patch that misses the
        // cell) is never a candidate: its corners are not read.
        const bool listed = box.range[0] <= box.range[1] && box.range[2] <= box.range[3] && cellData_.gap[slot] == GAP_NONE;
        const SkinCorners& corners = cellData_.record[slot]->corners;
        if (listed && type != SKIN_VERTEX_CELL && !corners.empty()) {
          const double* const base = corners.base;
          const int a = axes[0], b = axes[1];
          double lo[2] = {INF, INF}, hi[2] = {-INF, -INF};
          // min and max pass a NaN by; the total does not, nor an infinity.
          double total = 0;
          for (const std::uint32_t* at = corners.index, *end = at + corners.count; at != end; ++at) {
            const double* p = base + 3 * static_cast<std::size_t>(*at);
            const double sum = p[a] + p[b], difference = p[a] - p[b];
            total += sum + difference;
            lo[0] = std::min(lo[0], sum);
            hi[0] = std::max(hi[0], sum);
            lo[1] = std::min(lo[1], difference);
            hi[1] = std::max(hi[1], difference);
          }
          // A corner that is not finite leaves the octagon open.
          // Padded by twice the margin of the other bounds and then rounded to the nearest float:
          // rounding moves a value by under 2^-24 of it, far less than the margin, so the bound
          // stays at least one margin outside the corners without stepping to a neighbour float.
          if (std::isfinite(total)) {
            for (int k = 0; k < 2; ++k) {
              cull.low[2 + k] = static_cast<float>(lo[k] - 2e-5 * (1 + std::fabs(lo[k])));
              cull.negHigh[2 + k] = static_cast<float>(-hi[k] - 2e-5 * (1 + std::fabs(hi[k])));
            }
          }
        }
        continue;
      }
      float low[5] = {box.lo[0], box.lo[1], box.lo[2], -FLOAT_INF, -FLOAT_INF};
      float high[5] = {box.hi[0], box.hi[1], box.hi[2], FLOAT_INF, FLOAT_INF};
      {
        const double centre[3] = {-q[9] / q[0], -q[8] / q[0], -q[6] / q[0]};
        const double rho = centre[0] * centre[0] + centre[1] * centre[1] + centre[2] * centre[2] - q[3] / q[0];
        const double radius = std::sqrt(std::max(rho, 0.0));
        bool finite = std::isfinite(radius);
        for (double x : centre) finite = finite && std::isfinite(x);
        if (finite) {
          // A crossing kept is a root, near the sphere, within rounding of its cell's planes; the
          // root may lie off the exact crossing along a grazing ray. Moving every plane out by
          // sigma, and the sphere with it, keeps the exact crossings near such roots inside the
          // caps (near a plane that touches the sphere, the cap grows like sqrt(2 r sigma)).
          const double sigma =
              1e-4 * (1 + radius + std::max({std::fabs(centre[0]), std::fabs(centre[1]), std::fabs(centre[2])}));
          const double* planes = nullptr;
          const double* planesEnd = nullptr;
          if (type == SKIN_VERTEX_CELL && gathered) {
            planes = cellData_.vertexPlanes.data() + 4 * static_cast<std::size_t>(cellData_.vertexPlaneBegin[slot]);
            planesEnd = cellData_.vertexPlanes.data() + 4 * static_cast<std::size_t>(cellData_.vertexPlaneBegin[slot + 1]);
          }
          double lo[5], hi[5];
          if (!caps.bound(centre, radius + sigma, planes, planesEnd, sigma, lo, hi)) {
            for (int k = 0; k < 5; ++k) lo[k] = INF, hi[k] = -INF;
          }
          for (int k = 0; k < 5; ++k) {
            if (lo[k] > hi[k]) {
              // No point of the sphere is inside every cap: nothing to cross.
              low[k] = FLOAT_INF;
              high[k] = -FLOAT_INF;
              continue;
            }
            low[k] = std::max(low[k], padDown(lo[k]));
            high[k] = std::min(high[k], padUp(hi[k]));
          }
        }
      }
      const int order[4] = {0, 1, 3, 4};
      for (int k = 0; k < 4; ++k) {
        cull.low[k] = low[order[k]];
        cull.negHigh[k] = -high[order[k]];
      }
      rest.span[0] = low[2];
      rest.span[1] = high[2];
    }
  });
}

}  // namespace varnelo
