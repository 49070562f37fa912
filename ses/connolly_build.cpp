// Construction of the solvent-excluded surface patches from the weighted alpha complex (alpha 0)
// of the atoms inflated by the probe radius: a contact patch per boundary vertex, one or two probe
// patches per boundary facet, a torus patch per boundary edge, then the planes that separate
// overlapping probes (the self-intersections of the surface).

#include <algorithm>
#include <exception>
#include <tuple>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <utility>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/memory.h"
#include "grid/numeric.h"
#include "grid/output_file.h"
#include "grid/output_paths.h"
#include "ses/alpha_complex.h"
#include "ses/connolly_surface.h"
#include "ses/numeric.h"
#include "surface/patch_index.h"

namespace varnelo {

namespace {

constexpr double kJitter = 0.0001;
constexpr int kMaxProbesPerCell = 49;  // capacity of a self-intersection cell
constexpr int kMaxSelfIntersectionSide = 100;
constexpr double kFarOut = 50000;

void subtract(const double a[3], const double b[3], double out[3]) {
  for (int d = 0; d < 3; ++d) out[d] = a[d] - b[d];
}
double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void cross(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}
double norm(const double a[3]) { return std::sqrt(dot(a, a)); }
void unit(const double a[3], double out[3]) {
  const double length = norm(a) + 1e-20;
  for (int d = 0; d < 3; ++d) out[d] = a[d] / length;
}

// Geometry the construction cannot go on from ends the run with the message.
[[noreturn]] void fail(const char* message) { throw Error(message); }

// Probes that cross the plane of their own atoms, binned so that overlapping probes can be
// found among the 27 cells around each probe. Only registered probes are stored: they are kept
// as (cell, probe) records in registration order and sorted by cell once registration is over.
class SelfIntersectionGrid {
 public:
  void adjust(double probeRadius, double rmaxdim, const double baricenter[3]) {
    std::cout << INFO << "Adjusting self intersection grid ";
    side_ = 2 * probeRadius;
    n_ = 1;
    for (int guard = 0; guard < 2000; ++guard) {
      const double cells = std::floor(1.3 * rmaxdim / side_);
      if (cells > kMaxSelfIntersectionSide) {
        side_ *= 2;
      } else if (cells < 1) {
        if (!(rmaxdim > 0)) break;  // a point-like molecule: one cell is enough
        side_ /= 2;
      } else {
        n_ = static_cast<int>(cells);
        break;
      }
    }
    for (int d = 0; d < 3; ++d) min_[d] = baricenter[d] - (n_ - 1) * side_ / 2;
    std::cout << INFO << "Allocating self intersection grid....";
    allocateVector(counts_, static_cast<std::size_t>(n_) * n_ * n_, std::uint8_t{0});
    std::cout << "ok!";
  }

  // Cells outside the grid are clamped to its border, where neighbours still find them.
  void cellOf(const double p[3], int index[3]) const {
    for (int d = 0; d < 3; ++d) {
      const double i = roundNearest((p[d] - min_[d]) / side_);
      index[d] = !(i > 0) ? 0 : (i > n_ - 1 ? n_ - 1 : static_cast<int>(i));
    }
  }
  std::size_t key(int i, int j, int k) const {
    return (static_cast<std::size_t>(i) * n_ + j) * n_ + k;
  }

  // `index` is the probe's position among the probe cells.
  void add(FacetCell* probe, std::size_t index) {
    int c[3];
    cellOf(probe->probeCentre, c);
    const std::size_t cell = key(c[0], c[1], c[2]);
    if (counts_[cell] + 1 > kMaxProbesPerCell) fail("Increase MAX_PROBES");
    ++counts_[cell];
    records_.push_back(Record{cell, index, {probe->probeCentre[0], probe->probeCentre[1], probe->probeCentre[2]}});
  }
  std::size_t registered() const { return records_.size(); }
  // Sorts the records by cell (registration order within a cell) and indexes them by column
  // (i, j): the column's records are records_[columnStart_[i n + j], columnStart_[i n + j + 1]).
  void finishRegistration() {
    std::stable_sort(records_.begin(), records_.end(),
                     [](const Record& a, const Record& b) { return a.cell < b.cell; });
    const std::size_t columns = static_cast<std::size_t>(n_) * n_;
    columnStart_.assign(columns + 1, 0);
    for (const Record& r : records_) ++columnStart_[r.cell / static_cast<std::size_t>(n_) + 1];
    for (std::size_t c = 0; c < columns; ++c) columnStart_[c + 1] += columnStart_[c];
  }

  // Calls visit(centre of q, index of q) for every registered probe q in the 27 cells around p's cell, cell
  // by cell (i and j in the order c, c + 1, c - 1; k in the order c, c - 1, c + 1), each cell's
  // probes in registration order.
  template <class Visit>
  void forNeighbours(const double p[3], Visit&& visit) const {
    static const int di[3] = {0, 1, -1};
    int c[3];
    cellOf(p, c);
    // cellOf clamps c into the grid, so kLow..kHigh is c - 1..c + 1 cut to the grid.
    const int kLow = std::max(c[2] - 1, 0), kHigh = std::min(c[2] + 1, n_ - 1);
    for (int a : di)
      for (int b : di) {
        const int i = c[0] + a, j = c[1] + b;
        if (i < 0 || j < 0 || i >= n_ || j >= n_) continue;
        const std::size_t column = static_cast<std::size_t>(i) * n_ + j;
        const Record* const begin = records_.data() + columnStart_[column];
        const Record* const end = records_.data() + columnStart_[column + 1];
        if (begin == end) continue;
        // The column's records are sorted by k: one walk splits those of k - 1, k and k + 1
        // (most columns hold a handful; long ones are searched for the first).
        const std::size_t lowKey = key(i, j, kLow), ownKey = key(i, j, c[2]), highKey = key(i, j, kHigh);
        const Record* low = begin;
        if (end - begin <= 16) {
          while (low != end && low->cell < lowKey) ++low;
        } else {
          low = std::lower_bound(begin, end, lowKey, [](const Record& x, std::size_t y) { return x.cell < y; });
        }
        const Record* own = low;
        while (own != end && own->cell < ownKey) ++own;
        const Record* above = own;
        while (above != end && above->cell == ownKey) ++above;
        const Record* high = above;
        while (high != end && high->cell <= highKey) ++high;
        for (const Record* r = own; r != above; ++r) visit(r->centre, r->index);
        for (const Record* r = low; r != own; ++r) visit(r->centre, r->index);
        for (const Record* r = above; r != high; ++r) visit(r->centre, r->index);
      }
  }

 private:
  // A probe's centre is kept beside it, so that the search reads the records only.
  struct Record {
    std::size_t cell;
    std::size_t index;
    double centre[3];
  };
  double side_ = 1;
  int n_ = 1;
  double min_[3] = {0, 0, 0};
  std::vector<std::uint8_t> counts_;
  std::vector<Record> records_;
  std::vector<std::uint32_t> columnStart_;
};

// Circle of probe centres of the pair (i, j) and the clipping sphere through the contact circles.
// Returns R computed from j's side, for the consistency check. Without `Full`, only what the
// clipping sphere needs (centre, u, clipCentre, clipRadius) is set, by the same operations, and
// 0 is returned: a buried edge keeps nothing else.
template <bool Full>
double torusGeometry(EdgeCell& edge, const Atom& ai, const Atom& aj, int i, int j, double rp) {
  if (Full) {
    edge.atomIds[0] = i;
    edge.atomIds[1] = j;
  }
  const double wi = (ai.radius + rp) * (ai.radius + rp);
  const double wj = (aj.radius + rp) * (aj.radius + rp);
  double D[3];
  subtract(aj.pos, ai.pos, D);
  const double d = norm(D);
  const double O = (d * d + wi - wj) / (2 * d);
  const double R = std::sqrt(std::max(0.0, wi - O * O));
  double Rj = 0;
  if (Full) {
    const double Oj = (d * d + wj - wi) / (2 * d);
    Rj = std::sqrt(std::max(0.0, wj - Oj * Oj));
    edge.torusRadius = R;
  }

  double axis[3];
  for (int k = 0; k < 3; ++k) {
    edge.centre[k] = ai.pos[k] + (O / d) * D[k];
    axis[k] = D[k] / (d + 1e-20);
  }
  const double across = std::sqrt(axis[2] * axis[2] + axis[1] * axis[1]);
  if (across > 1e-12) {
    const double u[3] = {0, axis[2], -axis[1]};
    for (int k = 0; k < 3; ++k) edge.u[k] = u[k] / (across + 1e-20);
  } else {  // axis along x: any perpendicular will do
    const double u[3] = {-axis[2], 0, axis[0]};
    unit(u, edge.u);
  }
  if (Full) {
    double v[3];
    cross(edge.u, axis, v);
    unit(v, edge.v);
  }

  double P0[3];
  for (int k = 0; k < 3; ++k) P0[k] = edge.centre[k] + R * edge.u[k];
  double toI[3], toJ[3];
  subtract(P0, ai.pos, toI);
  subtract(P0, aj.pos, toJ);
  const double li = norm(toI), lj = norm(toJ);
  const double t = li / (li + lj);
  double contact[3];
  for (int k = 0; k < 3; ++k) {
    edge.clipCentre[k] = ai.pos[k] + t * D[k];
    contact[k] = ai.pos[k] + toI[k] * ai.radius / li;
  }
  double gap[3];
  subtract(contact, edge.clipCentre, gap);
  edge.clipRadius = norm(gap);

  if (Full)
    for (int r = 0; r < 3; ++r) {
      edge.toWorld[r][0] = edge.v[r];
      edge.toWorld[r][1] = edge.u[r];
      edge.toWorld[r][2] = axis[r];
    }
  return Rj;
}

double setTorusGeometry(EdgeCell& edge, const Atom& ai, const Atom& aj, int i, int j, double rp) {
  return torusGeometry<true>(edge, ai, aj, i, j, rp);
}

// Inverse of a 3x3 matrix from its cofactors.
void invert(const double m[3][3], double out[3][3]) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (det == 0) return;
  static constexpr int kNext[3] = {1, 2, 0}, kAfterNext[3] = {2, 0, 1};  // (i + 1) % 3, (i + 2) % 3
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const int r1 = kNext[c], r2 = kAfterNext[c], c1 = kNext[r], c2 = kAfterNext[r];
      out[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
}

// Side planes through the probe centre and the base plane, oriented so that the patch is on
// their inner side.
void setFacetPlanes(FacetCell& facet, const double V[3], const double W[3], const double X[3], const double P[3]) {
  planeThroughPoints(V, W, X, facet.planes[0].data(), true);
  planeThroughPoints(V, W, P, facet.planes[1].data(), true);
  planeThroughPoints(W, X, P, facet.planes[2].data(), true);
  planeThroughPoints(V, X, P, facet.planes[3].data(), true);
  double m[3];
  for (int d = 0; d < 3; ++d) m[d] = ((V[d] + W[d] + X[d]) / 3 + P[d]) / 2;
  for (Plane& plane : facet.planes)
    if (planeValue(plane, m) >= 0) plane = negated(plane);
  const int a = facet.atomIds[0], b = facet.atomIds[1], c = facet.atomIds[2];
  const int pairs[3][2] = {{a, b}, {b, c}, {a, c}};
  for (int k = 0; k < 3; ++k) {
    facet.planeAtomPairs[k][0] = pairs[k][0];
    facet.planeAtomPairs[k][1] = pairs[k][1];
  }
}

// Whether the free arc between two probes is the intersection of the two half-spaces (true) or
// their union (false).
bool arcIntersection(const FacetCell& q1, const FacetCell& q2, const Plane& n1, const Plane& n2) {
  double delta[3];
  subtract(q1.probeCentre, q2.probeCentre, delta);
  const double dn1 = delta[0] * n1[0] + delta[1] * n1[1] + delta[2] * n1[2];
  const double dn2 = delta[0] * n2[0] + delta[1] * n2[1] + delta[2] * n2[2];
  const double n1n2 = n1[0] * n2[0] + n1[1] * n2[1] + n1[2] * n2[2];
  const double n2n2 = n2[0] * n2[0] + n2[1] * n2[1] + n2[2] * n2[2];
  return dn2 * n1n2 - dn1 * n2n2 < 0;
}

Plane freeSide(const FacetCell& probe, int i, int j) {
  const Plane* side = probe.sidePlane(i, j);
  if (side == nullptr) fail("Cannot detect correct plane!");
  return negated(*side);
}

// Orders the probes around the torus circle, starting from the first one.
std::vector<const FacetCell*> orderAroundCircle(const std::vector<const FacetCell*>& probes, const double centre[3],
                                                const double axis[3]) {
  double e1[3], e2p[3], offset[3], nrm[3], e2[3];
  subtract(probes[0]->probeCentre, centre, offset);
  unit(offset, e1);
  subtract(probes[1]->probeCentre, centre, offset);
  unit(offset, e2p);
  cross(e1, e2p, nrm);
  // Opposite first two probes leave no reference normal: the axis orders the circle as well.
  if (norm(nrm) < 1e-10)
    for (int d = 0; d < 3; ++d) nrm[d] = axis[d];
  cross(nrm, e1, e2);
  std::vector<std::pair<double, const FacetCell*>> angled;
  angled.emplace_back(0.0, probes[0]);
  for (std::size_t k = 1; k < probes.size(); ++k) {
    double ek[3];
    subtract(probes[k]->probeCentre, centre, offset);
    unit(offset, ek);
    double angle = std::atan2(dot(ek, e2), dot(ek, e1));
    if (angle < 0) angle += 6.28318531;
    angled.emplace_back(angle, probes[k]);
  }
  std::stable_sort(angled.begin() + 1, angled.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const FacetCell*> ordered;
  for (const auto& entry : angled) ordered.push_back(entry.second);
  return ordered;
}

// The two points at distance r + rp from the three atoms of a facet: P on the side the facet's
// normal points to (the chosen cell) and its mirror image through the plane of the atoms.
void probeCentres(const ComplexFacet& record, const std::vector<Atom>& atoms, double rp, double P[3],
                  double mirrored[3]) {
  const int a = record.atoms[0], b = record.atoms[1], c = record.atoms[2];
  const double* A = atoms[a].pos;
  const double* B = atoms[b].pos;
  const double* C = atoms[c].pos;
  const double wA = (atoms[a].radius + rp) * (atoms[a].radius + rp);
  const double wB = (atoms[b].radius + rp) * (atoms[b].radius + rp);
  const double wC = (atoms[c].radius + rp) * (atoms[c].radius + rp);
  double AB[3], AC[3], CB[3], n[3];
  subtract(B, A, AB);
  subtract(C, A, AC);
  subtract(B, C, CB);
  if (record.oddIndex)
    cross(AB, AC, n);
  else
    cross(AC, AB, n);
  const double n2 = dot(n, n);
  // Volume of the tetrahedron of the three atoms and the probe, from the weights and edge lengths.
  const double ab2 = dot(AB, AB), bc2 = dot(CB, CB), ac2 = dot(AC, AC);
  const double eAB = wA + wB - ab2, eBC = wB + wC - bc2, eAC = wA + wC - ac2;
  const double volume144 = 4 * wA * wB * wC - wC * eAB * eAB - wA * eBC * eBC - wB * eAC * eAC + eAB * eBC * eAC;
  const double volume = std::sqrt(std::max(0.0, volume144)) / 12;
  // Point of the atoms' plane with equal power to the three weighted points.
  const double alpha = dot(B, B) - dot(A, A) - wB + wA;
  const double beta = dot(C, C) - dot(A, A) - wC + wA;
  const double g = dot(AC, AB);
  for (int d = 0; d < 3; ++d) {
    const double base =
        (dot(n, A) / n2) * n[d] + ((alpha * ac2 - beta * g) * AB[d] + (beta * ab2 - alpha * g) * AC[d]) / (2 * n2);
    P[d] = base + (6 * volume / n2) * n[d];
    mirrored[d] = base - (6 * volume / n2) * n[d];
  }
}

// Planes that cut the free arcs of a regular torus out of the circle of probe positions: the
// probes around the edge, ordered around the circle, bound the free arcs in pairs.
void boundTorusByProbes(EdgeCell& edge, const std::vector<const FacetCell*>& around, const double axis[3]) {
  const int i = edge.atomIds[0], j = edge.atomIds[1];
  if (around.size() == 2) {
    edge.arcPlane1 = freeSide(*around[0], i, j);
    edge.arcPlane2 = freeSide(*around[1], i, j);
    edge.arcMode = arcIntersection(*around[0], *around[1], edge.arcPlane1, edge.arcPlane2);
    return;
  }
  if (around.size() % 2 == 1) fail("Torus circulator gives an odd number of probes!");
  const std::vector<const FacetCell*> ordered = orderAroundCircle(around, edge.centre, axis);
  const int count = static_cast<int>(ordered.size());
  auto wrap = [count](int p) { return ((p % count) + count) % count; };
  // Start at the first probe of a singular facet and walk away from its twin (the twins enclose
  // the facet, not a free arc); without one, walk from the first probe towards the free side.
  int start = -1, step = 2;
  for (int p = 0; p < count && start < 0; ++p)
    if (ordered[p]->patchType == SINGULAR_FACET_CELL) start = p;
  if (start >= 0) {
    if (ordered[start]->twin == ordered[wrap(start + 1)])
      step = -2;
    else if (ordered[start]->twin == ordered[wrap(start - 1)])
      step = 2;
    else
      fail("Incosistency in torus circulator");
  } else {
    start = 0;
    const Plane* side = ordered[0]->sidePlane(i, j);
    if (side == nullptr) fail("Cannot identify plane!");
    double towardsNext[3];
    for (int d = 0; d < 3; ++d)
      towardsNext[d] = (ordered[0]->probeCentre[d] + ordered[1]->probeCentre[d]) / 2 - edge.centre[d];
    step = ((*side)[0] * towardsNext[0] + (*side)[1] * towardsNext[1] + (*side)[2] * towardsNext[2] > 0) ? 2 : -2;
  }
  int p = start;
  do {
    const FacetCell& q1 = *ordered[p];
    const FacetCell& q2 = *ordered[wrap(p + step / 2)];
    const Plane n1 = freeSide(q1, i, j);
    const Plane n2 = freeSide(q2, i, j);
    edge.arcPlanes.push_back(n1);
    edge.arcPlanes.push_back(n2);
    edge.arcModes.push_back(arcIntersection(q1, q2, n1, n2));
    p = wrap(p + step);
  } while (p != start);
}

// Overlapping probes: each keeps the half-space on its side of the plane halfway between them.
// Candidates are the registered probes in the 27 self-intersection cells around each probe. The
// probe cells are cells[first, end). Going over the probes p in order, p takes the plane of each
// overlapping neighbour q, in the grid's order, and q takes its negation; so a probe's list holds
// the planes handed over by the probes before it, then its own, then those from the probes after
// it. The pairs are found in parallel and each list is then put together in that order.
void separateOverlappingProbes(const std::vector<std::unique_ptr<ConnollyCell>>& cells, std::size_t first,
                               std::size_t end, const SelfIntersectionGrid& grid, double rp, int workers) {
  const double reach2 = 4 * rp * rp;
  const std::size_t count = end - first;
  auto probeAt = [&](std::size_t k) { return static_cast<FacetCell*>(cells[first + k].get()); };
  struct Handover {
    std::uint32_t probe;  // the other probe
    Plane plane;          // as the probe whose list this is keeps it
  };
  std::vector<std::vector<Handover>> own(count);
  parallelChunks(workers, count, 256, [&](int, std::size_t low, std::size_t high) {
    for (std::size_t k = low; k < high; ++k) {
      const FacetCell& p = *probeAt(k);
      grid.forNeighbours(p.probeCentre, [&](const double* q, std::size_t index) {
        if (index == k) return;
        double gap[3];
        subtract(p.probeCentre, q, gap);
        const double gap2 = dot(gap, gap);
        if (!(reach2 > gap2)) return;
        double nrm[3], mid[3];
        const double length = std::sqrt(gap2) + 1e-20;
        for (int d = 0; d < 3; ++d) {
          nrm[d] = gap[d] / length;
          mid[d] = (p.probeCentre[d] + q[d]) / 2;
        }
        Plane plane = {nrm[0], nrm[1], nrm[2], -dot(nrm, mid)};
        if (planeValue(plane, p.probeCentre) > 0) plane = negated(plane);
        own[k].push_back(Handover{static_cast<std::uint32_t>(index), plane});
      });
    }
  });

  // Planes handed to each probe, grouped by receiver and ordered by giver.
  std::vector<std::uint32_t> start(count + 1, 0);
  for (const auto& list : own)
    for (const Handover& h : list) ++start[h.probe + 1];
  for (std::size_t k = 0; k < count; ++k) start[k + 1] += start[k];
  std::vector<Handover> received(start[count]);
  {
    std::vector<std::uint32_t> cursor(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < count; ++k)
      for (const Handover& h : own[k]) received[cursor[h.probe]++] = Handover{static_cast<std::uint32_t>(k), negated(h.plane)};
  }

  parallelChunks(workers, count, 256, [&](int, std::size_t low, std::size_t high) {
    for (std::size_t k = low; k < high; ++k) {
      const Handover* in = received.data() + start[k];
      const Handover* inEnd = received.data() + start[k + 1];
      if (in == inEnd && own[k].empty()) continue;
      FacetCell& p = *probeAt(k);
      p.selfIntersecting = true;
      p.extraPlanes.reserve(p.extraPlanes.size() + static_cast<std::size_t>(inEnd - in) + own[k].size());
      for (; in != inEnd && in->probe < k; ++in) p.extraPlanes.push_back(in->plane);
      for (const Handover& h : own[k]) p.extraPlanes.push_back(h.plane);
      for (; in != inEnd; ++in) p.extraPlanes.push_back(in->plane);
    }
  });
}

// Flags every atom whose centre and radius equal those of an earlier atom.
std::vector<bool> flagAtomCopies(const std::vector<Atom>& atoms) {
  std::vector<int> order(atoms.size());
  for (std::size_t a = 0; a < atoms.size(); ++a) order[a] = static_cast<int>(a);
  const auto key = [&atoms](int a) {
    return std::make_tuple(atoms[a].pos[0], atoms[a].pos[1], atoms[a].pos[2], atoms[a].radius);
  };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) < key(b); });
  std::vector<bool> copies(atoms.size(), false);
  for (std::size_t n = 1; n < order.size(); ++n)
    if (key(order[n]) == key(order[n - 1])) copies[order[n]] = true;
  return copies;
}

}  // namespace

bool ConnollySurface::buildSurface() {
  const double rp = probeRadius();
  std::vector<Atom>& atoms = grid->atoms;

  // A copy of an atom adds nothing to the surface, but once jittered apart, copies form
  // near-degenerate simplices whose probes would cut into the atom: keep the first of each.
  const std::vector<bool> copies = flagAtomCopies(atoms);

  // The centres move by at most half of kJitter per coordinate, which removes the degenerate
  // configurations (cospherical, coplanar) the alpha complex would otherwise meet; the maps are
  // computed on the moved centres.
  for (Atom& atom : atoms)
    for (double& coordinate : atom.pos) coordinate += (randomUniform() - 0.5) * kJitter;

  double boxMin[3] = {1e6, 1e6, 1e6}, boxMax[3] = {-1e6, -1e6, -1e6};
  for (const Atom& atom : atoms)
    for (int d = 0; d < 3; ++d) {
      boxMin[d] = std::min(boxMin[d], atom.pos[d] - atom.radius);
      boxMax[d] = std::max(boxMax[d], atom.pos[d] + atom.radius);
    }

  OutputFile pov;
  if (savePovRay) {
    pov.open(outputPath("connolly.pov"));
    writePovHeader(pov, boxMin, boxMax);
  }

  SelfIntersectionGrid selfIntersections;
  selfIntersections.adjust(rp, grid->rmaxdim, grid->baricenter);

  const std::time_t startTime = std::time(nullptr);
  std::cout << INFO << "Computing alpha shape complex....";
  std::cout.flush();
  const AlphaComplex complex = computeAlphaComplex(atoms, rp, copies, buildThreads);
  std::cout << "ok!";

  delPointCount = regularDelEdgeCount = singularDelEdgeCount = 0;
  regularDelFacetCount = singularDelFacetCount = 0;
  allocateVector(atomToPointCell, atoms.size(), static_cast<PointCell*>(nullptr));

  // Every cell has its slot before any is built: contact patches in vertex order, then the probes
  // in facet order (two in a row for a singular facet), then the tori in edge order. Each worker
  // fills only its own slots, the links between cells are made in that order afterwards, so the
  // cells and their lists are the same for any number of threads.
  const std::size_t pointBase = cells.size();
  const std::size_t probeBase = pointBase + complex.vertices.size();
  std::vector<std::size_t> probeSlot(complex.facets.size() + 1, 0);
  for (std::size_t f = 0; f < complex.facets.size(); ++f) {
    const bool singular = complex.facets[f].classification == SIMPLEX_SINGULAR;
    probeSlot[f + 1] = probeSlot[f] + (singular ? 2 : 1);
    if (singular)
      ++singularDelFacetCount;
    else
      ++regularDelFacetCount;
  }
  const std::size_t torusBase = probeBase + probeSlot.back();
  cells.resize(torusBase + complex.edges.size());
  // A build that stops half-way leaves only the cells it made, with no empty slots.
  struct DropEmptySlots {
    std::vector<std::unique_ptr<ConnollyCell>>& cells;
    bool done = false;
    ~DropEmptySlots() {
      if (!done) cells.erase(std::remove(cells.begin(), cells.end(), nullptr), cells.end());
    }
  } dropEmptySlots{cells};
  const int workers = buildThreads;

  // Contact patches, each with the clipping spheres of its buried (interior) edges.
  parallelChunks(workers, complex.vertices.size(), 256, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t v = first; v < end; ++v) {
      const ComplexVertex& vertex = complex.vertices[v];
      auto point = std::make_unique<PointCell>();
      point->atomId = vertex.atom;
      point->buriedEdges.resize(vertex.interiorEdges.size());
      // The sphere comes out of the torus set-up's own operations, so that it is the bits a
      // boundary edge between the same atoms would have; the edge itself is dropped.
      EdgeCell edge;
      for (std::size_t e = 0; e < vertex.interiorEdges.size(); ++e) {
        const auto& pair = vertex.interiorEdges[e];
        torusGeometry<false>(edge, atoms[pair.first], atoms[pair.second], pair.first, pair.second, rp);
        point->buriedEdges[e] = BuriedEdge(edge);
      }
      cells[pointBase + v] = std::move(point);
    }
  });
  for (std::size_t v = 0; v < complex.vertices.size(); ++v)
    atomToPointCell[complex.vertices[v].atom] = static_cast<PointCell*>(cells[pointBase + v].get());
  delPointCount = static_cast<int>(complex.vertices.size());

  // Probe patches: the probe stands where it touches the three atoms on the outer side. A probe
  // that reaches across the plane of its atoms may overlap probes on the other side.
  std::vector<std::uint8_t> crossesAtomPlane(complex.facets.size(), 0);
  parallelChunks(workers, complex.facets.size(), 256, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t f = first; f < end; ++f) {
      const ComplexFacet& record = complex.facets[f];
      const bool singular = record.classification == SIMPLEX_SINGULAR;
      const int a = record.atoms[0], b = record.atoms[1], c = record.atoms[2];
      const double* A = atoms[a].pos;
      const double* B = atoms[b].pos;
      const double* C = atoms[c].pos;
      double P[3], mirrored[3];
      probeCentres(record, atoms, rp, P, mirrored);

      auto probe = std::make_unique<FacetCell>(singular ? SINGULAR_FACET_CELL : REGULAR_FACET_CELL);
      FacetCell* first = probe.get();
      for (int d = 0; d < 3; ++d) first->probeCentre[d] = P[d];
      first->atomIds[0] = a;
      first->atomIds[1] = b;
      first->atomIds[2] = c;
      cells[probeBase + probeSlot[f]] = std::move(probe);

      if (!singular) {
        double V[3], W[3], X[3];
        for (int d = 0; d < 3; ++d) {
          V[d] = P[d] + kFarOut * (A[d] - P[d]);
          W[d] = P[d] + kFarOut * (B[d] - P[d]);
          X[d] = P[d] + kFarOut * (C[d] - P[d]);
        }
        setFacetPlanes(*first, V, W, X, P);
        double atomPlane[4], distance = 0, unused[3];
        planeThroughPoints(A, B, C, atomPlane, true);
        projectOnPlane(P, atomPlane, &distance, unused);
        crossesAtomPlane[f] = rp >= distance;
        continue;
      }

      first->selfIntersecting = true;
      setFacetPlanes(*first, A, B, C, P);
      auto second = std::make_unique<FacetCell>(SINGULAR_FACET_CELL);
      FacetCell* other = second.get();
      for (int d = 0; d < 3; ++d) other->probeCentre[d] = mirrored[d];
      other->atomIds[0] = a;
      other->atomIds[1] = b;
      other->atomIds[2] = c;
      other->selfIntersecting = true;
      setFacetPlanes(*other, A, B, C, mirrored);
      first->twin = other;
      other->twin = first;
      cells[probeBase + probeSlot[f] + 1] = std::move(second);
    }
  });
  // Each contact patch lists the probes and then the tori at its atom: their numbers are known
  // from the complex, so each list is sized once.
  {
    std::vector<std::uint32_t> probesAt(atoms.size(), 0), toriAt(atoms.size(), 0);
    for (std::size_t f = 0; f < complex.facets.size(); ++f)
      for (int a : complex.facets[f].atoms) probesAt[static_cast<std::size_t>(a)] += static_cast<std::uint32_t>(probeSlot[f + 1] - probeSlot[f]);
    for (const ComplexEdge& edge : complex.edges)
      for (int a : edge.atoms) ++toriAt[static_cast<std::size_t>(a)];
    for (const ComplexVertex& vertex : complex.vertices) {
      PointCell* point = atomToPointCell[static_cast<std::size_t>(vertex.atom)];
      point->probes.reserve(probesAt[static_cast<std::size_t>(vertex.atom)]);
      point->tori.reserve(toriAt[static_cast<std::size_t>(vertex.atom)]);
    }
  }
  for (std::size_t f = 0; f < complex.facets.size(); ++f) {
    for (std::size_t slot = probeSlot[f]; slot < probeSlot[f + 1]; ++slot) {
      FacetCell* probe = static_cast<FacetCell*>(cells[probeBase + slot].get());
      for (int a : probe->atomIds)
        if (atomToPointCell[a] != nullptr) atomToPointCell[a]->probes.push_back(probe);
    }
    if (crossesAtomPlane[f])
      selfIntersections.add(static_cast<FacetCell*>(cells[probeBase + probeSlot[f]].get()), probeSlot[f]);
  }
  selfIntersections.finishRegistration();

  // Torus patches. A chunk stops at its first failure; the failure of the lowest edge is the one
  // reported, as a serial build would.
  struct Failure {
    std::size_t edge = 0;
    bool noStations = false;
    std::exception_ptr error;
  };
  std::vector<Failure> failures;
  std::vector<double> radiusFromJ(complex.edges.size(), 0);
  std::mutex failureLock;
  parallelChunks(workers, complex.edges.size(), 256, [&](int, std::size_t first, std::size_t end) {
    std::vector<const FacetCell*> around;
    for (std::size_t e = first; e < end; ++e) {
      const ComplexEdge& record = complex.edges[e];
      const int i = record.atoms[0], j = record.atoms[1];
      const bool singular = record.classification == SIMPLEX_SINGULAR;
      auto owned = std::make_unique<EdgeCell>(singular ? SINGULAR_EDGE_CELL : REGULAR_EDGE_CELL);
      EdgeCell& edge = *owned;
      cells[torusBase + e] = std::move(owned);
      const double Rj = setTorusGeometry(edge, atoms[i], atoms[j], i, j, rp);
      const double R = edge.torusRadius;
      radiusFromJ[e] = Rj;
      const double axis[3] = {edge.toWorld[0][2], edge.toWorld[1][2], edge.toWorld[2][2]};

      if (!singular) {
        around.clear();
        if (atomToPointCell[i] != nullptr)
          for (const FacetCell* probe : atomToPointCell[i]->probes)
            if (probe->touches(i) && probe->touches(j)) around.push_back(probe);
        Failure failure;
        failure.edge = e;
        if (around.size() < 2) {
          failure.noStations = true;
        } else {
          try {
            boundTorusByProbes(edge, around, axis);
          } catch (...) {
            failure.error = std::current_exception();
          }
        }
        if (failure.noStations || failure.error) {
          std::lock_guard<std::mutex> hold(failureLock);
          failures.push_back(failure);
          return;
        }
      }

      edge.selfIntersecting = R - rp < 0;
      if (edge.selfIntersecting) edge.spindleHalfHeight = std::sqrt(rp * rp - R * R);
      invert(edge.toWorld, edge.toLocal);
    }
  });
  for (std::size_t e = 0; e < complex.edges.size(); ++e) {
    if (!failures.empty()) {
      const Failure& failure = *std::min_element(failures.begin(), failures.end(),
                                                 [](const Failure& x, const Failure& y) { return x.edge < y.edge; });
      if (failure.edge == e) {
        if (failure.error) std::rethrow_exception(failure.error);
        std::cout << ERR << "Error at atoms " << complex.edges[e].atoms[0] << "," << complex.edges[e].atoms[1];
        fail("Regular edge with no probe stations?");
      }
    }
    EdgeCell& edge = static_cast<EdgeCell&>(*cells[torusBase + e]);
    if (std::fabs(edge.torusRadius - radiusFromJ[e]) > 1e-6)
      std::cout << WARNING << "Non precise torus inner radius " << edge.torusRadius << " " << radiusFromJ[e];
    if (edge.patchType == SINGULAR_EDGE_CELL)
      ++singularDelEdgeCount;
    else
      ++regularDelEdgeCount;
    if (atomToPointCell[edge.atomIds[0]] != nullptr) atomToPointCell[edge.atomIds[0]]->tori.push_back(&edge);
    if (atomToPointCell[edge.atomIds[1]] != nullptr) atomToPointCell[edge.atomIds[1]]->tori.push_back(&edge);
    if (savePovRay) writePovTorus(pov, edge, torusBase + e + 1);
  }

  parallelChunks(workers, complex.vertices.size(), 512, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t v = first; v < end; ++v) {
      PointCell* point = static_cast<PointCell*>(cells[pointBase + v].get());
      point->clipSpheres.clear();
      point->clipSpheres.reserve(point->tori.size() + point->buriedEdges.size());
      for (const EdgeCell* edge : point->tori)
        point->clipSpheres.push_back({edge->clipCentre[0], edge->clipCentre[1], edge->clipCentre[2],
                                      edge->clipRadius * edge->clipRadius});
      for (const BuriedEdge& edge : point->buriedEdges)
        point->clipSpheres.push_back({edge.clipCentre[0], edge.clipCentre[1], edge.clipCentre[2],
                                      edge.clipRadius * edge.clipRadius});
    }
  });

  dropEmptySlots.done = true;

  std::cout << INFO << "Checking " << selfIntersections.registered() << " probes for self intersections...";
  separateOverlappingProbes(cells, probeBase, torusBase, selfIntersections, rp, workers);
  std::cout << "ok!";

  if (savePovRay) {
    std::cout << INFO << "Saving surface in Pov-Ray in connolly.pov...";
    std::cout.flush();
    for (std::size_t c = 0; c < cells.size(); ++c)
      if (cells[c]->patchType == REGULAR_FACET_CELL || cells[c]->patchType == SINGULAR_FACET_CELL)
        writePovProbe(pov, static_cast<const FacetCell&>(*cells[c]), c);
    for (const auto& cell : cells)
      if (cell->patchType == POINT_CELL) writePovAtom(pov, static_cast<const PointCell&>(*cell));
    pov.commit();
    std::cout << "ok!";
  }

  std::cout << INFO << "Surface build-up time.. " << (std::time(nullptr) - startTime) << " [s]";
  reportSummary();
  return true;
}

}  // namespace varnelo
