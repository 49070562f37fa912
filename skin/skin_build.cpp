// Construction of the skin's mixed complex from the regular triangulation of the weighted atoms.
//
// Every mixed cell is the Minkowski sum (1 - s) delta + s nu of a Delaunay simplex delta and its
// dual Voronoi face nu. The clipping planes are built from that structure directly (cap planes
// normal to the edge, facet planes normal to the triangle, lateral planes containing the
// prism's axis), which is exact for well-shaped input and stays finite when several
// orthocentres coincide, as they do for cospherical atoms (lattices, duplicates).

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <type_traits>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "grid/console.h"
#include "grid/error.h"
#include "grid/memory.h"
#include "grid/numeric.h"
#include "ses/numeric.h"
#include "ses/regular_triangulation.h"
#include "skin/matrix_cofactors.h"
#include "skin/skin_surface.h"
#include "surface/patch_index.h"

namespace varnelo {

namespace {

using WeightedPoint3 = regular::WeightedPoint;
using Point3 = regular::BarePoint;

constexpr double BOUNDING_WEIGHT = -1;

struct Vec {
  double x, y, z;
};
Vec operator-(const Vec& a, const Vec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator+(const Vec& a, const Vec& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator*(double s, const Vec& a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec cross(const Vec& a, const Vec& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double norm(const Vec& a) { return std::sqrt(dot(a, a)); }
Vec unit(const Vec& a) { return (1 / norm(a)) * a; }
Vec toVec(const double* p) { return {p[0], p[1], p[2]}; }
Vec toVec(const Point3& p) { return {p.x(), p.y(), p.z()}; }

// Unit vector along the part of v orthogonal to the unit vector e; any orthogonal unit vector
// when v is (nearly) parallel to e.
Vec orthogonalUnit(const Vec& e, const Vec& v) {
  Vec w = v - dot(v, e) * e;
  if (norm(w) > 1e-9 * (norm(v) + 1e-300)) return unit(w);
  const Vec axis = std::fabs(e.x) < 0.6 ? Vec{1, 0, 0} : (std::fabs(e.y) < 0.6 ? Vec{0, 1, 0} : Vec{0, 0, 1});
  return unit(axis - dot(axis, e) * e);
}

// Unit plane with normal n through p, oriented so that the interior point g gives a value <= 0.
void orientedPlane(const Vec& n, const Vec& p, const Vec& g, double plane[4]) {
  const Vec u = unit(n);
  plane[0] = u.x;
  plane[1] = u.y;
  plane[2] = u.z;
  plane[3] = -dot(u, p);
  const double at[3] = {g.x, g.y, g.z};
  if (skinPlaneValue(plane, at) > 0)
    for (int k = 0; k < 4; ++k) plane[k] = -plane[k];
}


using cofactors::cofactorOf;

}  // namespace

// Quadric of q(p) = u^T D u with local coordinates u = R^T (p - y), R = [c0 c1 c2] orthonormal:
// M = F^T D F with F = (T R)^-1, T the translation by y. This is the product written out with
// the general 4x4 routines, which every model so far was made with and which the maps depend on
// to the last bit; it stays the reference for what the fast path below cannot take.
void frameQuadricByProducts(const double y[3], const double c0[3], const double c1[3], const double c2[3],
                            const double diagonal[4], double* quadric) {
  const double R[16] = {c0[0], c1[0], c2[0], 0, c0[1], c1[1], c2[1], 0, c0[2], c1[2], c2[2], 0, 0, 0, 0, 1};
  const double T[16] = {1, 0, 0, y[0], 0, 1, 0, y[1], 0, 0, 1, y[2], 0, 0, 0, 1};
  const double D[16] = {diagonal[0], 0, 0, 0, 0, diagonal[1], 0, 0, 0, 0, diagonal[2], 0, 0, 0, 0, diagonal[3]};
  double F[16], P[16], M[16];
  SkinSurface::multiply4x4(T, R, F);
  if (!SkinSurface::invert4x4(F)) {
    // An inert patch: no ray crossing and no projection.
    std::fill(quadric, quadric + QUADRIC_SIZE, 0.0);
    return;
  }
  SkinSurface::multiply4x4(D, F, P);
  for (int r = 0; r < 4; ++r)
    for (int c = r + 1; c < 4; ++c) std::swap(F[4 * r + c], F[4 * c + r]);
  SkinSurface::multiply4x4(F, P, M);
  const double stored[QUADRIC_SIZE] = {M[0], M[5], M[10], M[15], M[1], M[6], M[11], M[2], M[7], M[3]};
  std::copy(stored, stored + QUADRIC_SIZE, quadric);
}

// The same quadric as frameQuadricByProducts, bit for bit, at about a third of the work. The three
// products there are sums from +0 in a fixed order, and most of their terms have an exact zero
// factor (of T, of D, or of the last row of F^-1, which is (0, 0, 0, *) up to the sign of zero).
// With every other factor finite such a term is +0 or -0, and it changes no bit of the sum: a
// running sum from +0 is never -0 (x + y is -0 only when both are), and adding a zero to a
// non-zero value or to +0 leaves it as it was. So the terms are dropped where the factors they
// meet are known finite; anything else (a factor not finite, a singular or overflowing
// inverse) takes the general path, which also reports the singular matrix.
void frameQuadric(const double y[3], const double c0[3], const double c1[3], const double c2[3],
                  const double diagonal[4], double* quadric) {
  bool finite = true;
  for (int d = 0; d < 3; ++d)
    finite = finite && std::isfinite(y[d]) && std::isfinite(c0[d]) && std::isfinite(c1[d]) && std::isfinite(c2[d]);
  for (int d = 0; d < 4; ++d) finite = finite && std::isfinite(diagonal[d]);
  auto general = [&] { frameQuadricByProducts(y, c0, c1, c2, diagonal, quadric); };
  if (!finite) return general();
  // F = T R: each entry is its one term with a factor 1 (T and R hold finite values), plus +0.
  const double F[16] = {0.0 + c0[0], 0.0 + c1[0], 0.0 + c2[0], 0.0 + y[0],
                        0.0 + c0[1], 0.0 + c1[1], 0.0 + c2[1], 0.0 + y[1],
                        0.0 + c0[2], 0.0 + c1[2], 0.0 + c2[2], 0.0 + y[2],
                        0.0,         0.0,         0.0,         1.0};
  const double cofactor[16] = {
      cofactorOf<0, 0>(F), cofactorOf<0, 1>(F), cofactorOf<0, 2>(F), cofactorOf<0, 3>(F),
      cofactorOf<1, 0>(F), cofactorOf<1, 1>(F), cofactorOf<1, 2>(F), cofactorOf<1, 3>(F),
      cofactorOf<2, 0>(F), cofactorOf<2, 1>(F), cofactorOf<2, 2>(F), cofactorOf<2, 3>(F),
      cofactorOf<3, 0>(F), cofactorOf<3, 1>(F), cofactorOf<3, 2>(F), cofactorOf<3, 3>(F)};
  double det = 0;
  for (int r = 0; r < 4; ++r) det += F[4 * r] * cofactor[4 * r];
  if (det == 0 || !std::isfinite(det)) return general();
  double inverse[16];  // F^-1
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      inverse[4 * r + c] = cofactor[4 * c + r] / det;
      finite = finite && std::isfinite(inverse[4 * r + c]);
    }
  if (!finite) return general();
  // P = D F^-1: the diagonal term of each row alone.
  double P[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      P[4 * r + c] = 0.0 + diagonal[r] * inverse[4 * r + c];
      finite = finite && std::isfinite(P[4 * r + c]);
    }
  if (!finite) return general();
  // M = (F^-1)^T P, only the entries stored; the term k = 3 of an entry of row r < 3 has the
  // factor inverse[12 + r], a zero (its cofactor's minor holds F's zero row).
  auto entry = [&](int r, int c) {
    double sum = 0;
    sum += inverse[r] * P[c];
    sum += inverse[4 + r] * P[4 + c];
    sum += inverse[8 + r] * P[8 + c];
    if (r == 3) sum += inverse[12 + r] * P[12 + c];
    return sum;
  };
  const double stored[QUADRIC_SIZE] = {entry(0, 0), entry(1, 1), entry(2, 2), entry(3, 3), entry(0, 1),
                                       entry(1, 2), entry(2, 3), entry(0, 2), entry(1, 3), entry(0, 3)};
  std::copy(stored, stored + QUADRIC_SIZE, quadric);
}

namespace {

void frameQuadric(const Vec& y, const Vec& c0, const Vec& c1, const Vec& c2, const double diagonal[4],
                  double* quadric) {
  const double yy[3] = {y.x, y.y, y.z}, a[3] = {c0.x, c0.y, c0.z}, b[3] = {c1.x, c1.y, c1.z},
               c[3] = {c2.x, c2.y, c2.z};
  varnelo::frameQuadric(yy, a, b, c, diagonal, quadric);
}

Vec centroid(const double* const* points, std::size_t count) {
  Vec sum{0, 0, 0};
  for (std::size_t k = 0; k < count; ++k) sum = sum + toVec(points[k]);
  return (1.0 / count) * sum;
}

// The weighted points: the atoms, moved by less than 0.00005 per coordinate so that no four are
// exactly cospherical (the moved centres are stored back) and rounded to single precision, then
// six bounding points of weight -1 around them.
struct WeightedInput {
  std::vector<WeightedPoint> points;
  float centre[3];
  float lo[3], hi[3];  // the enlarged box that holds the bounding points
};

// Rounds to single precision through memory. GCC 12's SLP vectorizer at -O2 turned the float
// conversions of neighbouring coordinates in a braced initialiser into no conversion at all
// (x and y kept their double values, z was rounded); a volatile store cannot be elided.
float singlePrecision(double v) {
  volatile float rounded = static_cast<float>(v);
  return rounded;
}

WeightedInput weightAtoms(std::vector<Atom>& atoms, double s) {
  WeightedInput in;
  const int n = static_cast<int>(atoms.size());
  in.points.reserve(static_cast<std::size_t>(n) + 6);
  float* lo = in.lo;
  float* hi = in.hi;
  for (int d = 0; d < 3; ++d) {
    lo[d] = 1000000.f;
    hi[d] = -1000000.f;
  }
  float largestRadius = 0;
  for (int i = 0; i < n; ++i) {
    Atom& atom = atoms[i];
    for (int d = 0; d < 3; ++d) atom.pos[d] += (randomUniform() - 0.5) * 0.0001;
    const float x[3] = {singlePrecision(atom.pos[0]), singlePrecision(atom.pos[1]), singlePrecision(atom.pos[2])};
    const float r = singlePrecision(atom.radius);
    const double r2 = static_cast<double>(r) * static_cast<double>(r);
    in.points.push_back(WeightedPoint{x[0], x[1], x[2], r2 / s, i});
    largestRadius = std::max(largestRadius, r);
    for (int d = 0; d < 3; ++d) {
      const float low = x[d] - r, high = x[d] + r;
      if (low < lo[d]) lo[d] = low;
      if (high > hi[d]) hi[d] = high;
    }
  }
  // The bounding points sit on a box three times as large. Combinations of an atom of radius r
  // with a bounding point at distance D bulge out of the atom's sphere while D < 2 r / s, and the
  // cells of those (skipped) edges would then hold part of the surface: thin molecules (a chain,
  // a flat ring) and strong shrinking need the points farther out.
  const float reach = 2 * largestRadius / static_cast<float>(s) + 1;
  float* m = in.centre;
  for (int d = 0; d < 3; ++d) {
    m[d] = (lo[d] + hi[d]) / 2;
    const float below = lo[d] - 2 * std::fabs(m[d] - lo[d]), above = hi[d] + 2 * std::fabs(m[d] - hi[d]);
    lo[d] = std::min(below, lo[d] - reach);
    hi[d] = std::max(above, hi[d] + reach);
  }
  const float bounds[6][3] = {{lo[0], m[1], m[2]}, {hi[0], m[1], m[2]}, {m[0], lo[1], m[2]},
                              {m[0], hi[1], m[2]}, {m[0], m[1], lo[2]}, {m[0], m[1], hi[2]}};
  for (int k = 0; k < 6; ++k)
    in.points.push_back(WeightedPoint{bounds[k][0], bounds[k][1], bounds[k][2], BOUNDING_WEIGHT, n + k});
  return in;
}

// What one chunk of work made, in listing order: the cells and their entries in the flat arrays
// (each cell's counts say how many entries are its own). The chunks of a kind are placed into
// the store, in chunk order, once every kind is built.
template <class Cell>
struct Built {
  std::vector<Cell> cells;
  MapVector<double> quadrics;          // QUADRIC_SIZE per cell
  MapVector<std::uint32_t> corners;    // cells[k].corners.count per cell
  MapVector<SkinPlane> planes;         // edges: cells[k].lateralPlanes.count per cell
  std::vector<UnpatchedTetrahedron> unpatched;
  std::vector<std::string> errors;
  std::size_t made = 0;  // cells, kept once they are placed

  double* newQuadric() {
    quadrics.resize(quadrics.size() + QUADRIC_SIZE);
    double* q = quadrics.data() + quadrics.size() - QUADRIC_SIZE;
    std::fill(q, q + QUADRIC_SIZE, 0.0);
    return q;
  }
};
template <class Cell>
using Chunks = std::vector<Built<Cell>>;

// Expected entries per item of a build, reserved up front so that chunks rarely grow, and a
// bound of the cells per item over the whole build (0: none known that is tight).
struct ChunkSizes {
  double cells, corners, planes, unpatched;
  double most;
};

// One construction: the triangulation and the cells made from it, by kind, in listing order.
// The triangulation is built on one thread or several (RegularTriangulation is the serial or the
// concurrent kind) and its cells ranked, in the canonical order or in the serial insertion's
// own (see regular_triangulation.h); the listing follows the ranks and compares them where it
// needs the lesser of two cells, so that the model is the same for any number of threads.
// Finite tetrahedra are numbered by rank; their shrunk vertices (kept as the corners of every
// cell) and orthocentres are stored by that number, the four of a tetrahedron in the ranked
// vertex order.
template <class RegularTriangulation>
class ComplexBuilder {
 public:
  using CellHandle = typename RegularTriangulation::Cell_handle;
  using VertexHandle = typename RegularTriangulation::Vertex_handle;
  using Edge = typename RegularTriangulation::Edge;
  using Facet = typename RegularTriangulation::Facet;

  // The shrunk vertices are written straight into `shrunkVertices`, the store's array.
  ComplexBuilder(const WeightedInput& in, int atomCount, double shrink, int workers, bool canonical,
                 MapVector<double>& shrunkVertices)
      : shrunk(shrunkVertices), n_(atomCount), s_(shrink) {
    // Length scale of the tolerances that recognise degenerate Voronoi faces.
    const double extent = std::max({1.0, static_cast<double>(in.hi[0] - in.lo[0]),
                                    static_cast<double>(in.hi[1] - in.lo[1]), static_cast<double>(in.hi[2] - in.lo[2])});
    lengthTolerance_ = 1e-10 * extent;
    areaTolerance_ = 1e-12 * extent * extent;
    {
      std::vector<std::pair<WeightedPoint3, int>> input;
      input.reserve(in.points.size());
      for (const WeightedPoint& p : in.points)
        input.emplace_back(WeightedPoint3(Point3(p.x, p.y, p.z), p.weight), p.index);
      insert(triangulation_, input, workers);
    }
    if (triangulation_.dimension() != 3) throw Error("The skin's regular triangulation is not three-dimensional");
    // The canonical order wherever a concurrent insertion may have built the triangulation (for
    // that many points, on any number of threads, so that one thread lists the same model).
    order_ = canonical ? regular::canonicalCells(triangulation_, workers) : regular::storageCells(triangulation_);
    const std::size_t finite = order_.finite;
    // Corner indices count shrunk vertices, four per tetrahedron, in 32 bits.
    if (finite > (std::numeric_limits<std::uint32_t>::max() >> 2))
      throw Error("Too many tetrahedra for the skin model: " + std::to_string(finite));
    finiteCount_ = finite;
    allocateVector<double>(shrunk, 12 * finite, 0.0);
    allocateVector<double>(orthocentres_, 3 * finite, 0.0);
  }

  // The builds run on `workers` threads in chunks; the cells come out in the triangulation's
  // order. Each returns the number of cells made (tetrahedra: with those without patch), or -1
  // after reporting an inconsistent triangulation.
  int tetrahedra(int workers);
  int vertices(int workers);
  int edges(int workers);
  int facets(int workers);

  // Frees the triangulation and what only the builds need; the cells and vertices stay.
  void releaseTriangulation() {
    triangulation_.clear();
    order_ = regular::CanonicalCells<RegularTriangulation>();
    MapVector<double>().swap(orthocentres_);
  }

  Chunks<Del3Cell> tetrahedronCells;
  Chunks<Del0Cell> vertexCells;
  Chunks<Del1Cell> edgeCells;
  Chunks<Del2Cell> facetCells;
  MapVector<double>& shrunk;  // 4 x 3 per finite tetrahedron

  // Bounds of the cells of every kind and of their corner entries. With the infinite vertex and
  // cells the triangulation divides the 3-sphere, so V - E + F - C = 0 and F = 2 C (four facets
  // per cell, two cells per facet): E = V + C. The cells are at most C tetrahedra, V vertices,
  // E edges and F facets; the corners 4 per tetrahedron, 6 per facet, and 2 per cell around
  // each edge, which is 2 x 6 per tetrahedron.
  std::size_t cellBound() const {
    const std::size_t V = triangulation_.number_of_vertices() + 1, C = order_.cells.size();
    return C + V + (V + C) + 2 * C;
  }
  std::size_t cornerBound() const { return 4 * finiteCount_ + 12 * finiteCount_ + 6 * 2 * order_.cells.size(); }

 private:
  // Per-worker buffers of the edge construction.
  struct EdgeScratch {
    std::vector<CellHandle> around;
    std::vector<const double*> A, B;
    std::vector<Vec> C;
  };
  const double* shrunkVertex(CellHandle c, int l) const {
    return shrunk.data() + 12 * static_cast<std::size_t>(c->info()) + 3 * l;
  }
  const double* orthocentre(CellHandle c) const {
    return orthocentres_.data() + 3 * static_cast<std::size_t>(c->info());
  }
  // The shrunk vertex and the corner of canonical position l of a finite cell.
  static std::uint32_t cornerIndex(CellHandle c, int l) { return 4 * static_cast<std::uint32_t>(c->info()) + l; }
  // Canonical position of a vertex in a cell, or -1. Handles are compared, not the atoms they
  // carry, so that the vertices need not be read.
  int positionOf(CellHandle c, VertexHandle v) const {
    for (int l = 0; l < 4; ++l)
      if (c->vertex(l) == v) return order_.positionOf(c, l);
    return -1;
  }
  // The vertex of canonical position k.
  VertexHandle vertexAt(CellHandle c, int k) const { return c->vertex(order_.vertexAt(c, k)); }
  // Whether c comes before d in the canonical order (in place of comparing their handles).
  static bool before(CellHandle c, CellHandle d) { return c->info() < d->info(); }
  static void insert(regular::SerialTriangulation& t, std::vector<regular::IndexedPoint>& points, int) {
    regular::insertSerially(t, points);
  }
#ifdef CGAL_LINKED_WITH_TBB
  // The six bounding points come last in the input: they go in after the atoms.
  static void insert(regular::ParallelTriangulation& t, std::vector<regular::IndexedPoint>& points, int workers) {
    regular::insertConcurrently(t, points, workers, 6);
  }
#endif
  // The tetrahedron cell of a finite cell (or what is kept of one without patch).
  void tetrahedronCell(CellHandle cell, Built<Del3Cell>& out);
  // Builds the edge cell of (vi, vj) from the cells around it; false when it has no volume.
  bool edgeGeometry(Del1Cell& cell, VertexHandle vi, VertexHandle vj, const EdgeScratch& scratch,
                    Built<Del1Cell>& out) const;
  // One edge or facet: its cell, or none; false on an inconsistency. An edge's cells around it
  // are those of scratch.around.
  bool edgeCell(const Edge& edge, EdgeScratch& scratch, Built<Del1Cell>& out) const;
  bool facetCell(const Facet& facet, Built<Del2Cell>& out) const;
  // Runs make(item, chunk, worker) over the items in chunks on the workers, the chunks of `out`
  // in item order; returns the cells made, or -1 after printing the first inconsistency.
  template <class Item, class Cell, class Make>
  int buildInChunks(const std::vector<Item>& items, int workers, const ChunkSizes& sizes, Chunks<Cell>& out,
                    Make make);

  RegularTriangulation triangulation_;
  const int n_;
  const double s_;
  double lengthTolerance_ = 0, areaTolerance_ = 0;
  std::size_t finiteCount_ = 0;
  MapVector<double> orthocentres_;  // 3 per finite tetrahedron
  regular::CanonicalCells<RegularTriangulation> order_;  // every cell, finite first, by rank
};

template <class RegularTriangulation>
void ComplexBuilder<RegularTriangulation>::tetrahedronCell(CellHandle cell, Built<Del3Cell>& out) {
  const auto circumcentre = triangulation_.geom_traits().construct_weighted_circumcenter_3_object();
  const VertexHandle v[4] = {vertexAt(cell, 0), vertexAt(cell, 1), vertexAt(cell, 2), vertexAt(cell, 3)};
  const WeightedPoint3& w0 = v[0]->point();
  const Point3 c = circumcentre(w0, v[1]->point(), v[2]->point(), v[3]->point());
  const std::size_t t = static_cast<std::size_t>(cell->info());  // each cell is one worker's
  double* ortho = orthocentres_.data() + 3 * t;
  double* V = shrunk.data() + 12 * t;
  ortho[0] = c.x();
  ortho[1] = c.y();
  ortho[2] = c.z();
  int ids[4];
  for (int l = 0; l < 4; ++l) {
    ids[l] = v[l]->info();
    const Point3& p = v[l]->point().point();
    const double vl[3] = {p.x(), p.y(), p.z()};
    for (int d = 0; d < 3; ++d) V[3 * l + d] = vl[d] + s_ * (ortho[d] - vl[d]);
  }
  const Vec v0 = toVec(w0.point());
  const Vec co = toVec(ortho);
  const double orthoWeight = dot(co - v0, co - v0) - w0.weight();
  if (orthoWeight < 0) {
    out.unpatched.push_back(UnpatchedTetrahedron{{ids[0], ids[1], ids[2], ids[3]}, {ortho[0], ortho[1], ortho[2]}});
    return;
  }
  Del3Cell tc;
  std::copy(ids, ids + 4, tc.atomIds);
  std::copy(ortho, ortho + 3, tc.orthocentre);
  // The cells are positively oriented, so these planes are negative inside.
  planeThroughPoints(V + 6, V + 3, V, tc.facePlanes[0], false);
  planeThroughPoints(V + 9, V + 6, V, tc.facePlanes[1], false);
  planeThroughPoints(V + 9, V + 3, V + 6, tc.facePlanes[2], false);
  planeThroughPoints(V, V + 3, V + 9, tc.facePlanes[3], false);
  tc.corners.count = 4;
  for (int l = 0; l < 4; ++l) out.corners.push_back(cornerIndex(cell, l));
  sphereQuadric(tc.orthocentre, (1 - s_) * orthoWeight, out.newQuadric());
  out.cells.push_back(tc);
}

template <class RegularTriangulation>
int ComplexBuilder<RegularTriangulation>::tetrahedra(int workers) {
  const ChunkSizes sizes{0.5, 2, 0, 0.6, 0};
  const int patched =
      buildInChunks(order_.cells, workers, sizes, tetrahedronCells, [&](CellHandle cell, Built<Del3Cell>& chunk, int) {
        if (!triangulation_.is_infinite(cell)) tetrahedronCell(cell, chunk);
        return true;
      });
  std::size_t unpatched = 0;
  for (const Built<Del3Cell>& chunk : tetrahedronCells) unpatched += chunk.unpatched.size();
  return patched + static_cast<int>(unpatched);
}

// Atoms that kept a vertex (redundant ones did not) get their sphere, except those on the hull:
// a vertex has an infinite incident cell exactly when it is a vertex of an infinite cell.
template <class RegularTriangulation>
int ComplexBuilder<RegularTriangulation>::vertices(int workers) {
  std::vector<char> onHull(static_cast<std::size_t>(n_) + 6, 0);
  for (CellHandle c : order_.cells)
    if (triangulation_.is_infinite(c))
      for (int l = 0; l < 4; ++l) {
        const VertexHandle v = c->vertex(l);
        if (v == triangulation_.infinite_vertex()) continue;
        const int id = v->info();
        if (id >= 0 && static_cast<std::size_t>(id) < onHull.size()) onHull[static_cast<std::size_t>(id)] = 1;
      }
  std::vector<VertexHandle> vertices;
  vertices.reserve(triangulation_.number_of_vertices());
  for (auto v = triangulation_.finite_vertices_begin(); v != triangulation_.finite_vertices_end(); ++v)
    vertices.push_back(v);
  // In the order of the atoms, not of the vertices' storage.
  std::sort(vertices.begin(), vertices.end(), [](VertexHandle a, VertexHandle b) { return a->info() < b->info(); });
  const ChunkSizes sizes{1, 0, 0, 0, 1};
  return buildInChunks(vertices, workers, sizes, vertexCells, [&](VertexHandle v, Built<Del0Cell>& chunk, int) {
    if (v->point().weight() == BOUNDING_WEIGHT) return true;
    const int id = v->info();
    if (id >= 0 && static_cast<std::size_t>(id) < onHull.size() && onHull[static_cast<std::size_t>(id)]) return true;
    Del0Cell cell;
    cell.atomId = id;
    const Point3& p = v->point().point();
    const double centre[3] = {p.x(), p.y(), p.z()};
    sphereQuadric(centre, s_ * v->point().weight(), chunk.newQuadric());
    chunk.cells.push_back(cell);
    return true;
  });
}

template <class RegularTriangulation>
template <class Item, class Cell, class Make>
int ComplexBuilder<RegularTriangulation>::buildInChunks(const std::vector<Item>& items, int workers, const ChunkSizes& sizes,
                                  Chunks<Cell>& out, Make make) {
  // On one thread, where the cells per item have a tight bound, all items make one chunk, which
  // placeKind hands to the store whole in place of copying it: a copy of the cells costs about
  // as much as making them, most of it in the page faults of the second block. The chunk's cells
  // are reserved at the bound and its other entries with room to spare (address space; the pages
  // are touched only as they fill), so that it does not grow by copying either.
  const bool single = modelWorkers(workers) <= 1 && sizes.most > 0;
  const std::size_t CHUNK = single ? std::max<std::size_t>(items.size(), 1) : 4096;
  out.assign((items.size() + CHUNK - 1) / CHUNK, Built<Cell>());
  parallelChunks(workers, items.size(), CHUNK, [&](int worker, std::size_t first, std::size_t end) {
    Built<Cell>& chunk = out[first / CHUNK];
    const double n = static_cast<double>(end - first);
    const double slack = single ? 1.5 : 1;
    const auto cells = static_cast<std::size_t>(std::ceil((single ? sizes.most : sizes.cells) * n));
    chunk.cells.reserve(cells);
    chunk.quadrics.reserve(QUADRIC_SIZE * cells);
    chunk.corners.reserve(static_cast<std::size_t>(slack * sizes.corners * n));
    chunk.planes.reserve(static_cast<std::size_t>(sizes.planes * n));  // kept whole: no more room
    chunk.unpatched.reserve(static_cast<std::size_t>(slack * sizes.unpatched * n));
    for (std::size_t k = first; k < end; ++k)
      if (!make(items[k], chunk, worker)) return;
  });
  std::size_t count = 0;
  for (const Built<Cell>& chunk : out) {
    if (!chunk.errors.empty()) {
      for (const std::string& line : chunk.errors) std::cout << ERR << line;
      return -1;
    }
    count += chunk.cells.size();
  }
  for (Built<Cell>& chunk : out) chunk.made = chunk.cells.size();
  return static_cast<int>(count);
}

template <class RegularTriangulation>
bool ComplexBuilder<RegularTriangulation>::edgeCell(const Edge& edge, EdgeScratch& scratch, Built<Del1Cell>& out) const {
  const VertexHandle vi = edge.first->vertex(edge.second);
  const VertexHandle vj = edge.first->vertex(edge.third);
  const int i = vi->info(), j = vj->info();
  const std::vector<CellHandle>& around = scratch.around;
  // An edge on the hull has no bounded Voronoi facet.
  if (std::any_of(around.begin(), around.end(), [&](CellHandle c) { return triangulation_.is_infinite(c); }))
    return true;
  Del1Cell cell;
  cell.atomIds[0] = i;
  cell.atomIds[1] = j;
  const std::size_t cornersBefore = out.corners.size(), planesBefore = out.planes.size();
  scratch.A.clear();
  scratch.B.clear();
  scratch.C.clear();
  for (CellHandle h : around) {
    const int pi = positionOf(h, vi), pj = positionOf(h, vj);
    if (pi < 0 || pj < 0) {
      for (int l = 0; l < 4; ++l) out.errors.push_back(std::to_string(h->vertex(l)->info()));
      out.errors.push_back("Index not found");
      out.errors.push_back(std::to_string(pi < 0 ? i : j));
      return false;
    }
    scratch.A.push_back(shrunkVertex(h, pi));
    scratch.B.push_back(shrunkVertex(h, pj));
    out.corners.push_back(cornerIndex(h, pi));
    out.corners.push_back(cornerIndex(h, pj));
    scratch.C.push_back(toVec(orthocentre(h)));
  }
  cell.corners.count = static_cast<std::uint32_t>(2 * around.size());
  if (edgeGeometry(cell, vi, vj, scratch, out)) {
    out.cells.push_back(cell);
  } else {
    out.corners.resize(cornersBefore);
    out.planes.resize(planesBefore);
  }
  return true;
}

template <class RegularTriangulation>
int ComplexBuilder<RegularTriangulation>::edges(int workers) {
  // The edges cell by cell in canonical order, the six edges of a cell in the order (0,1) (0,2)
  // (0,3) (1,2) (1,3) (2,3) of its canonical positions, each edge from its incident cell of least
  // rank. Finding that cell circulates around the edge, so the cells are shared out to the
  // workers; chunks keep the order. The walk around an edge starts at that cell and turns the
  // way the orientation of (lower, higher position) gives, which the geometry fixes.
  std::vector<EdgeScratch> scratch(static_cast<std::size_t>(std::max(workers, 1)));
  static constexpr int EDGE_VERTICES[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  static constexpr int OTHER_VERTICES[6][2] = {{2, 3}, {1, 3}, {1, 2}, {0, 3}, {0, 2}, {0, 1}};
  // With the infinite vertex and cells, E = V + C (see cellBound).
  const double V = static_cast<double>(triangulation_.number_of_vertices() + 1);
  const ChunkSizes sizes{1.3, 15, 7, 0, 1 + V / static_cast<double>(std::max<std::size_t>(order_.cells.size(), 1))};
  return buildInChunks(order_.cells, workers, sizes, edgeCells, [&](CellHandle c, Built<Del1Cell>& chunk, int worker) {
    for (int e = 0; e < 6; ++e) {
      const int ends[2] = {order_.vertexAt(c, EDGE_VERTICES[e][0]), order_.vertexAt(c, EDGE_VERTICES[e][1])};
      // The two neighbours across the facets through the edge are among the cells around it:
      // when either is the lesser, c is not the edge's least cell, and two rank comparisons
      // spare the walk around the edge (which most edges of a cell would take in vain).
      if (before(c->neighbor(order_.vertexAt(c, OTHER_VERTICES[e][0])), c) ||
          before(c->neighbor(order_.vertexAt(c, OTHER_VERTICES[e][1])), c))
        continue;
      const Edge edge(c, ends[0], ends[1]);
      // One walk around the edge finds whether c is its least cell and, when it is, lists the
      // cells around it (from c, in the circulator's order) for the edge's cell.
      EdgeScratch& own = scratch[static_cast<std::size_t>(worker)];
      own.around.clear();
      auto around = triangulation_.incident_cells(edge);
      const auto start = around;
      bool least = true;
      do {
        own.around.push_back(around);
        ++around;
        if (before(around, c)) least = false;
      } while (least && around != start);
      if (!least || triangulation_.is_infinite(edge)) continue;
      const VertexHandle vi = c->vertex(ends[0]), vj = c->vertex(ends[1]);
      if (vi->point().weight() == BOUNDING_WEIGHT || vj->point().weight() == BOUNDING_WEIGHT) continue;
      if (!edgeCell(edge, own, chunk)) return false;
    }
    return true;
  });
}

// The edge cell is the prism (1 - s) [Xi, Xj] + s F over the Voronoi facet F (the polygon of the
// orthocentres C), cut by caps normal to the edge and by one lateral plane per side of F.
template <class RegularTriangulation>
bool ComplexBuilder<RegularTriangulation>::edgeGeometry(Del1Cell& cell, VertexHandle vi, VertexHandle vj, const EdgeScratch& scratch,
                                  Built<Del1Cell>& out) const {
  const std::vector<Vec>& C_ = scratch.C;
  const std::vector<const double*>& A_ = scratch.A;
  const std::vector<const double*>& B_ = scratch.B;
  const Vec Xi = toVec(vi->point().point()), Xj = toVec(vj->point().point());
  const double wi = vi->point().weight(), wj = vj->point().weight();
  const Vec e = unit(Xj - Xi);
  const std::size_t count = C_.size();
  // A Voronoi facet without area gives a cell without volume: it carries no surface.
  Vec centroidC{0, 0, 0};
  for (const Vec& c : C_) centroidC = centroidC + c;
  centroidC = (1.0 / count) * centroidC;
  double area = 0;
  for (std::size_t k = 0; k < count; ++k) area += dot(cross(C_[k] - centroidC, C_[(k + 1) % count] - centroidC), e);
  if (!(std::fabs(area) / 2 > areaTolerance_)) return false;

  // Centre: the point of the edge on the radical plane of the two atoms (the plane of F).
  const double length2 = dot(Xj - Xi, Xj - Xi);
  const Vec y = Xi + ((length2 + wi - wj) / (2 * length2)) * (Xj - Xi);
  const Vec centroidA = centroid(A_.data(), count), centroidB = centroid(B_.data(), count);
  const Vec g = 0.5 * (centroidA + centroidB);
  orientedPlane(e, centroidA, g, cell.capPlanes[0]);
  orientedPlane(e, centroidB, g, cell.capPlanes[1]);
  std::uint32_t laterals = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const Vec side = C_[(k + 1) % count] - C_[k];
    if (!(norm(side) > lengthTolerance_)) continue;  // coincident orthocentres: no face
    SkinPlane plane;
    orientedPlane(cross(e, side), toVec(A_[k]), g, plane.data());
    out.planes.push_back(plane);
    ++laterals;
  }
  cell.lateralPlanes.count = laterals;

  // q(p) = -(e.(p - y))^2 / (1 - s) + (|p - y|^2 - (e.(p - y))^2) / s + R^2.
  const double radius2 = dot(Xi - y, Xi - y) - wi;
  const Vec a1 = orthogonalUnit(e, C_[0] - y);
  const Vec a2 = unit(cross(e, a1));
  const double diagonal[4] = {-1 / (1 - s_), 1 / s_, 1 / s_, radius2};
  frameQuadric(y, e, a2, a1, diagonal, out.newQuadric());
  return true;
}

// The facet cell is the prism (1 - s) T + s [c, c'] over the triangle T, between the
// orthocentres c and c' of its two tetrahedra.
template <class RegularTriangulation>
bool ComplexBuilder<RegularTriangulation>::facetCell(const Facet& facet, Built<Del2Cell>& out) const {
  const CellHandle T = facet.first;
  const int f = facet.second;
  const CellHandle U = T->neighbor(f);
  if (triangulation_.is_infinite(T) || triangulation_.is_infinite(U)) return true;
  Del2Cell cell;
  const std::size_t cornersBefore = out.corners.size();
  Vec V[3];
  const double* As[3];
  const double* Bs[3];
  double w0 = 0;
  // The triangle's vertices in the canonical order of T.
  const int skipped = order_.positionOf(T, f);
  for (int l = 0, k = 0; l < 4; ++l) {
    if (l == skipped) continue;
    const VertexHandle v = vertexAt(T, l);
    cell.atomIds[k] = v->info();
    V[k] = toVec(v->point().point());
    if (k == 0) w0 = v->point().weight();
    const int pt = l, pu = positionOf(U, v);
    if (pt < 0 || pu < 0) {
      out.errors.push_back("Two adjacent tethraedra does not share the same 3 atoms!");
      return false;
    }
    As[k] = shrunkVertex(T, pt);
    Bs[k] = shrunkVertex(U, pu);
    out.corners.push_back(cornerIndex(T, pt));
    out.corners.push_back(cornerIndex(U, pu));
    ++k;
  }
  const Vec c = toVec(orthocentre(T)), cu = toVec(orthocentre(U));
  // The dual Voronoi edge is normal to the triangle; its foot on the triangle's plane is the centre.
  const Vec normal = unit(cross(V[1] - V[0], V[2] - V[0]));
  // Coincident orthocentres (cospherical atoms) give a flat cell without volume.
  if (!(std::fabs(dot(c - cu, normal)) > lengthTolerance_)) {
    out.corners.resize(cornersBefore);
    return true;
  }
  cell.corners.count = 6;
  const Vec y = c - dot(c - V[0], normal) * normal;
  const double radius2 = dot(V[0] - y, V[0] - y) - w0;
  const Vec g = 0.5 * (centroid(As, 3) + centroid(Bs, 3));
  orientedPlane(normal, centroid(As, 3), g, cell.capPlanes[0]);
  orientedPlane(normal, centroid(Bs, 3), g, cell.capPlanes[1]);
  for (int k = 0; k < 3; ++k)
    orientedPlane(cross(normal, toVec(As[(k + 1) % 3]) - toVec(As[k])), toVec(As[k]), g, cell.lateralPlanes[k]);

  // q(p) = -(|p - y|^2 - (d.(p - y))^2) / (1 - s) + (d.(p - y))^2 / s + R^2, d the triangle normal.
  const Vec e1 = orthogonalUnit(normal, V[0] - V[1]);
  const Vec a2 = unit(cross(normal, e1));
  const double diagonal[4] = {-1 / (1 - s_), -1 / (1 - s_), 1 / s_, radius2};
  frameQuadric(y, e1, a2, normal, diagonal, out.newQuadric());
  out.cells.push_back(cell);
  return true;
}

// The facets cell by cell in canonical order, each cell's facets opposite its canonical
// positions 0 to 3, each facet from the one of its two cells of lesser rank, infinite facets
// skipped.
template <class RegularTriangulation>
int ComplexBuilder<RegularTriangulation>::facets(int workers) {
  const ChunkSizes sizes{2.2, 13, 0, 0, 2};  // F = 2 C
  return buildInChunks(order_.cells, workers, sizes, facetCells, [&](CellHandle c, Built<Del2Cell>& chunk, int) {
    for (int k = 0; k < 4; ++k) {
      const int f = order_.vertexAt(c, k);
      if (before(c->neighbor(f), c)) continue;
      const Facet facet(c, f);
      if (triangulation_.is_infinite(facet)) continue;
      if (!facetCell(facet, chunk)) return false;
    }
    return true;
  });
}

// Entries of a kind's chunks, with the offset of each chunk's first entry (size + 1 values).
template <class Cell>
struct ChunkOffsets {
  std::vector<std::size_t> cells, corners, planes, unpatched;
  explicit ChunkOffsets(const Chunks<Cell>& chunks)
      : cells(chunks.size() + 1, 0), corners(cells), planes(cells), unpatched(cells) {
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      cells[c + 1] = cells[c] + chunks[c].made;
      corners[c + 1] = corners[c] + chunks[c].corners.size();
      planes[c + 1] = planes[c] + chunks[c].planes.size();
      unpatched[c + 1] = unpatched[c] + chunks[c].unpatched.size();
    }
  }
};

// Reserves room for n elements of `v` and writes one byte of every page of it on the workers, so
// that the page faults of a fresh block (most of the cost of sizing an array of records, which
// std::vector constructs on one thread) are taken in parallel before the elements are made.
template <class T>
void reserveTouched(std::vector<T>& v, std::size_t n, int workers) {
  v.reserve(n);
  if (v.size() != 0 || workers <= 1) return;
  constexpr std::size_t PAGE = 4096;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(v.data());
  const std::size_t length = n * sizeof(T);
  parallelChunks(workers, (length + PAGE - 1) / PAGE, 256, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t page = first; page < end; ++page) bytes[page * PAGE] = 0;
  });
}

// Where the next kind's entries go in the store's quadric and corner arrays. Both arrays are
// reserved once, at a bound that no triangulation exceeds, so that each kind is placed (and its
// chunks freed) as soon as it is built, and no view is invalidated by a later kind: the untouched
// tail of a large block costs address space only.
struct StoreCursor {
  std::size_t cells = 0, corners = 0;
  std::size_t cellBound = 0, cornerBound = 0;
};

// Moves one kind's cells into the store as soon as the kind is built, with their quadrics, corner
// runs, the edges' lateral planes and what is kept of the tetrahedra without patch, links the
// views, and frees the chunks, so that the next kind's chunks reuse their memory. The chunks are
// independent: they are placed on the workers.
template <class Cell>
void placeKind(Chunks<Cell>& chunks, std::vector<Cell>& dest, SkinCellStore& store, StoreCursor& cursor, int workers) {
  constexpr bool EDGES = std::is_same<Cell, Del1Cell>::value;
  const ChunkOffsets<Cell> at(chunks);
  if (cursor.cells + at.cells.back() > cursor.cellBound || cursor.corners + at.corners.back() > cursor.cornerBound)
    throw Error("The skin model outgrew the room reserved for its cells");
  // A single chunk's cells, lateral planes and unpatched tetrahedra become the store's own.
  const bool whole = chunks.size() == 1 && dest.empty();
  if (whole) {
    dest.swap(chunks[0].cells);
    if constexpr (EDGES) store.lateralPlanes.swap(chunks[0].planes);
    if (std::is_same<Cell, Del3Cell>::value) store.unpatched.swap(chunks[0].unpatched);
  } else {
    reserveTouched(dest, at.cells.back(), workers);
    dest.resize(at.cells.back());
    if (EDGES) allocateVector<SkinPlane>(store.lateralPlanes, at.planes.back(), SkinPlane{}, workers);
    if (std::is_same<Cell, Del3Cell>::value) {
      reserveTouched(store.unpatched, at.unpatched.back(), workers);
      store.unpatched.resize(at.unpatched.back());
    }
  }
  const std::size_t firstCell = cursor.cells, firstCorner = cursor.corners;
  parallelChunks(workers, chunks.size(), 1, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t c = first; c < end; ++c) {
      Built<Cell>& chunk = chunks[c];
      if (!whole) {
        std::copy(chunk.cells.begin(), chunk.cells.end(), dest.begin() + static_cast<std::ptrdiff_t>(at.cells[c]));
        std::copy(chunk.unpatched.begin(), chunk.unpatched.end(),
                  store.unpatched.begin() + static_cast<std::ptrdiff_t>(at.unpatched[c]));
      }
      double* quadric = store.quadrics.data() + QUADRIC_SIZE * (firstCell + at.cells[c]);
      std::copy(chunk.quadrics.begin(), chunk.quadrics.end(), quadric);
      std::uint32_t* corner = store.cornerIndices.data() + firstCorner + at.corners[c];
      std::copy(chunk.corners.begin(), chunk.corners.end(), corner);
      const SkinPlane* lateral = store.lateralPlanes.data() + at.planes[c];
      if constexpr (EDGES)
        if (!whole) std::copy(chunk.planes.begin(), chunk.planes.end(), store.lateralPlanes.data() + at.planes[c]);
      for (std::size_t k = 0; k < chunk.made; ++k) {
        Cell& cell = dest[at.cells[c] + k];
        cell.quadric.values = quadric;
        quadric += QUADRIC_SIZE;
        cell.corners.base = store.shrunkVertices.data();
        cell.corners.index = corner;
        corner += cell.corners.count;
        if constexpr (EDGES) {
          cell.lateralPlanes.first = lateral;
          lateral += cell.lateralPlanes.count;
        }
      }
      chunk = Built<Cell>();
    }
  });
  cursor.cells += at.cells.back();
  cursor.corners += at.corners.back();
}

// Completes the store once every kind's cells are placed: the arrays cut to what was used, the
// cell list in listing order; then each vertex cell gets the cap planes of its edges.
void finishStore(const StoreCursor& cursor, int atomCount, int workers, SkinCellStore& store) {
  store.quadrics.resize(QUADRIC_SIZE * cursor.cells);
  store.cornerIndices.resize(cursor.corners);
  reserveTouched(store.cells, cursor.cells, workers);
  store.cells.resize(cursor.cells);
  const std::size_t firstVertex = store.tetrahedra.size();
  const std::size_t firstEdge = firstVertex + store.vertices.size();
  const std::size_t firstFacet = firstEdge + store.edges.size();
  parallelChunks(workers, cursor.cells, 65536, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t k = first; k < end; ++k) {
      const MixedCell* cell;
      if (k < firstVertex)
        cell = &store.tetrahedra[k];
      else if (k < firstEdge)
        cell = &store.vertices[k - firstVertex];
      else if (k < firstFacet)
        cell = &store.edges[k - firstEdge];
      else
        cell = &store.facets[k - firstFacet];
      store.cells[k] = cell;
    }
  });

  // The cap planes of the edges go to the vertex cells of their atoms, in edge order.
  std::vector<int> vertexOf(static_cast<std::size_t>(std::max(atomCount, 0)), -1);
  for (std::size_t k = 0; k < store.vertices.size(); ++k) {
    const int id = store.vertices[k].atomId;
    if (id >= 0 && id < atomCount) vertexOf[static_cast<std::size_t>(id)] = static_cast<int>(k);
  }
  auto vertexCellOf = [&](int id) { return id >= 0 && id < atomCount ? vertexOf[static_cast<std::size_t>(id)] : -1; };
  // A counting sort by vertex cell, run by blocks of edges: block b counts its caps per vertex,
  // the counts of the blocks before it give its place in each vertex's run, and so each run
  // lists its planes in edge order whatever the number of blocks.
  const std::size_t vertexCount = store.vertices.size(), edgeCount = store.edges.size();
  const std::size_t blocks = std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(modelWorkers(workers)),
                                                                           edgeCount / 2048));
  const std::size_t perBlock = (edgeCount + blocks - 1) / std::max<std::size_t>(blocks, 1);
  std::vector<std::uint32_t> counts(blocks * vertexCount, 0);  // block-major
  parallelChunks(workers, blocks, 1, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t block = first; block < end; ++block) {
      std::uint32_t* own = counts.data() + block * vertexCount;
      const std::size_t last = std::min(edgeCount, (block + 1) * perBlock);
      for (std::size_t e = block * perBlock; e < last; ++e)
        for (int side = 0; side < 2; ++side) {
          const int v = vertexCellOf(store.edges[e].atomIds[side]);
          if (v >= 0) ++own[static_cast<std::size_t>(v)];
        }
    }
  });
  // Each count becomes the place of its block's first plane in the vertex's run.
  std::vector<std::size_t> start(vertexCount + 1, 0);
  for (std::size_t k = 0; k < vertexCount; ++k) {
    std::size_t at = start[k];
    for (std::size_t block = 0; block < blocks; ++block) {
      std::uint32_t& count = counts[block * vertexCount + k];
      const std::uint32_t n = count;
      count = static_cast<std::uint32_t>(at - start[k]);
      at += n;
    }
    start[k + 1] = at;
  }
  allocateVector<const double*>(store.clippingPlanes, start.back(), nullptr, workers);
  for (std::size_t k = 0; k < vertexCount; ++k) {
    store.vertices[k].clippingPlanes.first = store.clippingPlanes.data() + start[k];
    store.vertices[k].clippingPlanes.count = static_cast<std::uint32_t>(start[k + 1] - start[k]);
  }
  parallelChunks(workers, blocks, 1, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t block = first; block < end; ++block) {
      std::uint32_t* next = counts.data() + block * vertexCount;
      const std::size_t last = std::min(edgeCount, (block + 1) * perBlock);
      for (std::size_t e = block * perBlock; e < last; ++e)
        for (int side = 0; side < 2; ++side) {
          const int v = vertexCellOf(store.edges[e].atomIds[side]);
          if (v < 0) continue;
          const std::size_t slot = start[static_cast<std::size_t>(v)] + next[static_cast<std::size_t>(v)]++;
          store.clippingPlanes[slot] = store.edges[e].capPlanes[side];
        }
    }
  });
}

}  // namespace

bool SkinSurface::buildSurface() {
  const bool ok = buildSkin();
  if (!ok) std::cout << ERR << "Error during skin build-up";
  return ok;
}

bool SkinSurface::buildSkin() {
  const std::time_t startTime = std::time(nullptr);
  std::cout << INFO << "Building skin surface..";
  releaseCells();
  const WeightedInput input = weightAtoms(grid->atoms, shrinkFactor);

  // The cells are listed in the canonical order from as many points as are inserted concurrently
  // on several threads; below, a serial insertion's own order is as reproducible, and cheaper.
  const std::size_t concurrentFrom = parallelInsertionFrom > 0 ? parallelInsertionFrom : regular::PARALLEL_MIN_POINTS;
  const bool canonical = regular::insertsConcurrently(input.points.size(), 2, concurrentFrom);
  // The triangulation is released as soon as the cells are in the store.
  auto build = [&](auto* kind) {
    using Triangulation = std::remove_pointer_t<decltype(kind)>;
    std::cout << INFO << "Regular triangulation....";
    ComplexBuilder<Triangulation> builder(input, grid->numAtoms, shrinkFactor, buildThreads, canonical,
                                          store_.shrunkVertices);
    StoreCursor cursor;
    cursor.cellBound = builder.cellBound();
    cursor.cornerBound = builder.cornerBound();
    allocateVector<double>(store_.quadrics, QUADRIC_SIZE * cursor.cellBound, 0.0, buildThreads);
    allocateVector<std::uint32_t>(store_.cornerIndices, cursor.cornerBound, 0, buildThreads);
    std::cout << "ok!";
    std::cout << INFO << "Computing 3-Delaunay patches...";
    delCellCount = builder.tetrahedra(buildThreads);
    placeKind(builder.tetrahedronCells, store_.tetrahedra, store_, cursor, buildThreads);    std::cout << "ok!";
    std::cout << INFO << "Computing 0-Delaunay patches...";
    delPointCount = builder.vertices(buildThreads);
    placeKind(builder.vertexCells, store_.vertices, store_, cursor, buildThreads);    std::cout << "ok!";
    std::cout << INFO << "Computing 1-Delaunay patches...";
    delEdgeCount = builder.edges(buildThreads);
    if (delEdgeCount < 0) return false;
    placeKind(builder.edgeCells, store_.edges, store_, cursor, buildThreads);    std::cout << "ok!";
    std::cout << INFO << "Computing 2-Delaunay patches...";
    delFacetCount = builder.facets(buildThreads);
    if (delFacetCount < 0) return false;
    placeKind(builder.facetCells, store_.facets, store_, cursor, buildThreads);    builder.releaseTriangulation();    finishStore(cursor, grid->numAtoms, buildThreads, store_);    return true;
  };
  bool built = false;
#ifdef CGAL_LINKED_WITH_TBB
  // A threshold set on the surface is kept to whatever the machine's load (the tests use it).
  if (canonical && regular::insertsConcurrently(input.points.size(), buildThreads, concurrentFrom) &&
      (parallelInsertionFrom > 0 || regular::concurrentInsertionHasRoom(buildThreads)))
    built = build(static_cast<regular::ParallelTriangulation*>(nullptr));
  else
#endif
    built = build(static_cast<regular::SerialTriangulation*>(nullptr));
  if (!built) return false;
#ifdef __GLIBC__
  // The triangulation and the build's chunks were many small and medium blocks on the workers'
  // heaps; hand their pages back rather than keep them for the rest of the run.
  malloc_trim(0);
#endif
  mixedComplexBuilt = true;
  std::cout << "ok!";
  std::cout << INFO << "Surface build-up time.. " << static_cast<double>(std::time(nullptr) - startTime) << " [s]";

  if (savePovRay) writePovRay(input.points, input.centre, input.hi[1]);
  reportSummary();
  return true;
}

}  // namespace varnelo
