#ifndef VARNELO_SKIN_SKIN_SURFACE_H
#define VARNELO_SKIN_SKIN_SURFACE_H

// The skin surface: one quadric patch per cell of the mixed complex of the weighted Delaunay
// triangulation of the atoms (weights r^2 / s for shrink factor s). Vertex and tetrahedron cells
// carry spheres, edge and facet cells hyperboloids; each patch is clipped to its convex cell.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "grid/memory.h"
#include "surface/auxiliary_grid_size.h"
#include "surface/patch_index.h"
#include "surface/surface.h"

namespace varnelo {

using SkinPlane = std::array<double, 4>;  // a x + b y + c z + d; a cell's inside gives <= 0

// Patch types, the switch key of every per-cell operation.
constexpr int SKIN_VERTEX_CELL = 0;
constexpr int SKIN_EDGE_CELL = 1;
constexpr int SKIN_FACET_CELL = 2;
constexpr int SKIN_TETRAHEDRON_CELL = 3;

// Number of coefficients of a stored quadric: the symmetric 4x4 matrix M by diagonals,
// (M00, M11, M22, M33, M01, M12, M23, M02, M13, M03).
constexpr int QUADRIC_SIZE = 10;

inline double skinPlaneValue(const double plane[4], const double p[3]) {
  return plane[0] * p[0] + plane[1] * p[1] + plane[2] * p[2] + plane[3];
}

// q(p) = h^T M h with h = (p, 1).
inline double skinQuadricValue(const double* m, const double p[3]) {
  const double x = p[0], y = p[1], z = p[2];
  return m[0] * x * x + m[1] * y * y + m[2] * z * z + 2 * m[4] * x * y + 2 * m[7] * x * z +
         2 * m[5] * y * z + 2 * m[9] * x + 2 * m[8] * y + 2 * m[6] * z + m[3];
}

// Stores the sphere of centre c and squared radius rho as a quadric.
void sphereQuadric(const double c[3], double rho, double* quadric);
// Stores q(p) = u^T D u, u = R^T (p - y) with R = [c0 c1 c2] orthonormal and D = diag(diagonal).
// frameQuadricByProducts is the plain product of 4x4 matrices; frameQuadric gives its bits with
// a third of the work.
void frameQuadricByProducts(const double y[3], const double c0[3], const double c1[3], const double c2[3],
                            const double diagonal[4], double* quadric);
void frameQuadric(const double y[3], const double c0[3], const double c1[3], const double c2[3],
                  const double diagonal[4], double* quadric);

// Read-only view of a run of T in one of the model's flat arrays.
template <class T>
struct SkinSpan {
  const T* first = nullptr;
  std::uint32_t count = 0;
  const T* begin() const { return first; }
  const T* end() const { return first + count; }
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
  const T& operator[](std::size_t k) const { return first[k]; }
};

// A cell's QUADRIC_SIZE coefficients in the model's quadric array; empty without a patch.
struct SkinQuadric {
  const double* values = nullptr;
  const double* data() const { return values; }
  const double* begin() const { return values; }
  const double* end() const { return values ? values + QUADRIC_SIZE : values; }
  std::size_t size() const { return values ? QUADRIC_SIZE : 0; }
  bool empty() const { return values == nullptr; }
  double operator[](std::size_t k) const { return values[k]; }
};

// Corners of a cell's polytope: indices of shrunk tetrahedron vertices (3 coordinates each) in
// the model's vertex array, read back as pointers to their coordinates.
struct SkinCorners {
  const double* base = nullptr;
  const std::uint32_t* index = nullptr;
  std::uint32_t count = 0;

  class iterator {
   public:
    iterator(const double* base, const std::uint32_t* at) : base_(base), at_(at) {}
    const double* operator*() const { return base_ + 3 * static_cast<std::size_t>(*at_); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    const double* base_;
    const std::uint32_t* at_;
  };
  iterator begin() const { return {base, index}; }
  iterator end() const { return {base, index + count}; }
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
  const double* operator[](std::size_t k) const { return base + 3 * static_cast<std::size_t>(index[k]); }
};

// The cells are small records held by type in contiguous arrays of the model; their variable
// parts (quadric, corners, plane lists) are views into the model's flat arrays.
class MixedCell {
 public:
  explicit MixedCell(int type) : patchType(type) {}

  bool hasPatch() const { return !quadric.empty(); }

  SkinQuadric quadric;  // empty for a tetrahedron without patch
  SkinCorners corners;
  int patchType;
};

// Vertex of the triangulation: one atom.
class Del0Cell : public MixedCell {
 public:
  Del0Cell() : MixedCell(SKIN_VERTEX_CELL) {}
  int atomId = -1;
  // Cap planes of the incident edge cells (owned by them); inside this cell every value is >= 0.
  SkinSpan<const double*> clippingPlanes;
};

// Delaunay edge between two atoms.
class Del1Cell : public MixedCell {
 public:
  Del1Cell() : MixedCell(SKIN_EDGE_CELL) {}
  int atomIds[2] = {-1, -1};
  SkinSpan<SkinPlane> lateralPlanes;
  double capPlanes[2][4] = {};  // cap 0 on the first atom's side, cap 1 on the second's
};

// Delaunay facet: a triangle of three weighted points.
class Del2Cell : public MixedCell {
 public:
  Del2Cell() : MixedCell(SKIN_FACET_CELL) {}
  int atomIds[3] = {-1, -1, -1};
  double lateralPlanes[3][4] = {};
  double capPlanes[2][4] = {};
};

// Delaunay tetrahedron; its corners are its four shrunk vertices.
class Del3Cell : public MixedCell {
 public:
  Del3Cell() : MixedCell(SKIN_TETRAHEDRON_CELL) {}
  int atomIds[4] = {-1, -1, -1, -1};
  double facePlanes[4][4] = {};
  double orthocentre[3] = {};
};

// The plane 0 x + 0 y + 0 z + 1 that stands for a cell nothing is inside of.
inline bool skinInsideNoCell(const double p[3]) {
  static constexpr double never[4] = {0, 0, 0, 1};
  return !(skinPlaneValue(never, p) > 0);
}

// The inside test of a cell on its own planes (a vertex cell is inside where its clipping planes
// are >= 0, every other where its planes are <= 0; a point on a plane is inside), an unknown
// type as skinInsideNoCell. The ray loop and the projection read the store's planes through it.
inline bool skinInsideCell(const MixedCell& cell, const double p[3]) {
  switch (cell.patchType) {
    case SKIN_VERTEX_CELL:
      for (const double* plane : static_cast<const Del0Cell&>(cell).clippingPlanes)
        if (skinPlaneValue(plane, p) < 0) return false;
      return true;
    case SKIN_EDGE_CELL: {
      const auto& e = static_cast<const Del1Cell&>(cell);
      for (const SkinPlane& plane : e.lateralPlanes)
        if (skinPlaneValue(plane.data(), p) > 0) return false;
      return !(skinPlaneValue(e.capPlanes[0], p) > 0) && !(skinPlaneValue(e.capPlanes[1], p) > 0);
    }
    case SKIN_FACET_CELL: {
      const auto& f = static_cast<const Del2Cell&>(cell);
      for (const auto& plane : f.lateralPlanes)
        if (skinPlaneValue(plane, p) > 0) return false;
      return !(skinPlaneValue(f.capPlanes[0], p) > 0) && !(skinPlaneValue(f.capPlanes[1], p) > 0);
    }
    case SKIN_TETRAHEDRON_CELL:
      for (const auto& plane : static_cast<const Del3Cell&>(cell).facePlanes)
        if (skinPlaneValue(plane, p) > 0) return false;
      return true;
    default:
      return skinInsideNoCell(p);
  }
}

// What is kept of a tetrahedron without patch (it lies wholly inside the body).
struct UnpatchedTetrahedron {
  int atomIds[4];
  double orthocentre[3];
};

// The mixed complex in flat storage: the cells by type, in listing order, and the arrays their
// views point into. The cell list is tetrahedra, vertices, edges, facets; quadrics and corner
// indices follow it, lateral planes the edges, clipping planes the vertices.
struct SkinCellStore {
  std::vector<Del3Cell> tetrahedra;
  std::vector<Del0Cell> vertices;
  std::vector<Del1Cell> edges;
  std::vector<Del2Cell> facets;
  std::vector<UnpatchedTetrahedron> unpatched;
  MapVector<double> quadrics;              // QUADRIC_SIZE per cell, in cell order (in slot order
                                           // once the rays or the projection were prepared)
  MapVector<double> shrunkVertices;        // 4 x 3 per finite tetrahedron of the triangulation
  MapVector<std::uint32_t> cornerIndices;  // in cell order
  MapVector<SkinPlane> lateralPlanes;      // of the edges, in edge order
  MapVector<const double*> clippingPlanes;  // of the vertices, in vertex order
  std::vector<const MixedCell*> cells;     // every cell, in listing order

  // Bytes held by the model.
  std::size_t bytes() const;
};

// One weighted point of the triangulation input: an atom (index < n) or a bounding point.
struct WeightedPoint {
  double x, y, z, weight;
  int index;
};

// Number of auxiliary cells per axis for N grid points under the limit, and the step b.
int auxiliaryGridSize(int gridPoints, int limit, int* step);

class SkinSurface : public Surface {
 public:
  explicit SkinSurface(KorvaneShared* grid);
  ~SkinSurface() override;
  SkinSurface(const SkinSurface&) = delete;  // the cell list refers into this object's store
  SkinSurface& operator=(const SkinSurface&) = delete;

  bool buildSurface() override;
  bool saveSurface(const std::string& fileName) override;
  bool loadSurface(const std::string& fileName) override;
  void reportSummary() override;
  bool getProjection(const double point[3], double projected[3], double normal[3]) const override;
  void intersectRay(const double start[3], const double end[3], IntersectionList& list,
                    int threadIndex) const override;
  void prepareRayPanel() override;
  void releaseRayPanel() override;
  bool prepareProjection() override;

  void setShrinkFactor(double s);
  double getShrinkFactor() const { return shrinkFactor; }

  bool buildSkin();
  bool buildProjectionGrid();

  // Inside test of a mixed cell (a point on a cell's boundary plane is inside). Thread safe.
  bool isInsideMixedCell(const MixedCell& cell, const double p[3]) const;

  // Roots t1 <= t2 of q(P + t d) = 0 given the ray table; false when there is none.
  static bool intersectQuadric(const double* quadric, const double table[30], double* t1, double* t2);
  // Fills the 30-coefficient table of a ray with start P and direction d.
  static void rayCoefficients(const double P[3], const double d[3], double table[30]);

  struct Projection {
    double point[3];
    double normal[3];
    double distance;  // NO_PROJECTION when absent
  };
  static constexpr double NO_PROJECTION = 1e100;
  static Projection projectOnQuadric(const double P[3], const double* quadric, int patchType);
  // What the nearest-point search on a hyperboloid needs of its quadric, computed once per patch:
  // the centre y (A y = -b), R = q(y), and the open interval of multipliers mu where I + 2 mu A is
  // positive definite, shrunk a little against rounding. usable is false when A is not
  // indefinite or not invertible (the search then falls back to the polynomial solve).
  struct HyperboloidFrame {
    double centre[3];
    double R;
    double lo, hi;
    bool usable;
  };
  static HyperboloidFrame hyperboloidFrame(const double* quadric);
  // A lower bound of |q| over the hull of the cell's corners (0 when none is found), beyond a
  // margin that covers rounding: a cell with a bound holds no point of its patch.
  static double cellQuadricGap(const MixedCell& cell, const double* quadric, const HyperboloidFrame& frame);
  enum class NewtonStatus { Converged, AtPole, NotConverged, Unusable };
  // The nearest point X of the quadric to P by the multiplier mu of the global minimum (unique in
  // the frame's interval): safeguarded Newton on F(mu) = q(X(mu)), at most `cap` steps.
  static NewtonStatus nearestOnHyperboloid(const double P[3], const double* quadric, const HyperboloidFrame& frame,
                                           double X[3], int cap = 100);
  static Projection projectOnQuadric(const double P[3], const double* quadric, int patchType,
                                     const HyperboloidFrame& frame);
  // What projectOnQuadric finds from P on a sphere patch's quadric, cheaply: false when it finds
  // no point; otherwise *bound is no more than the distance it finds (possibly below 0), and
  // *exact says whether it is that distance.
  static bool sphereDistanceBound(const double P[3], const double* quadric, double* bound, bool* exact);
  // Real roots of c[0] + c[1] x + ... + c[degree] x^degree (room for `degree` roots).
  static int polynomialRealRoots(const double* c, int degree, double* roots);

  // Settings the driver replaces; a capacity of UNLIMITED_CELL_CAPACITY is no limit.
  unsigned maxAuxGridSize = 100;
  unsigned maxPatchesPerAuxCell = 400;
  unsigned maxAuxGrid2DSize = 50;
  unsigned maxPatchesPerAux2DCell = 20000;
  // Set when the size keys were not given: the grids are then sized from the input, with the
  // limits above as their least size.
  bool sizeAuxGridFromInput = false;
  bool sizeAuxGrid2DFromInput = false;
  bool savePovRay = false;
  // Threads of the model and index builds (-1: one per core); the result does not depend on it.
  int buildThreads = 1;
  // Points (atoms and six bounding points) from which the triangulation is built on the
  // buildThreads threads (0: from where that pays); the model does not depend on it.
  std::size_t parallelInsertionFrom = 0;

  // The model, read by the tests and the scene writer.
  bool hasMixedComplex() const { return mixedComplexBuilt; }
  const std::vector<const MixedCell*>& cells() const { return mixedCells; }
  int mixedCellCount() const { return static_cast<int>(mixedCells.size()); }
  int delPointCount = 0, delEdgeCount = 0, delFacetCount = 0, delCellCount = 0;
  // The tetrahedra without patch as cells, made on the first call (not thread safe).
  const std::vector<std::unique_ptr<Del3Cell>>& unpatched() const;
  const SkinCellStore& store() const { return store_; }
  const PatchLattice& projectionLattice() const { return auxBins.lattice; }
  const PatchLattice& panelLattice() const { return panelBins_.lattice; }
  // The projection grid lists its own ids, in increasing cell order; projectionCell gives the cell.
  const PatchIndex<int>& projectionBins() const { return auxBins; }
  int projectionCell(int id) const { return projectionCells_[static_cast<std::size_t>(id)]; }
  const PatchIndex<int>& panelBins() const { return panelBins_; }

  // 4x4 row-major helpers of the quadric frames.
  static void multiply4x4(const double A[16], const double B[16], double C[16]);
  static bool invert4x4(double M[16]);

 private:
  void releaseCells();
  // Axis-aligned box of a cell; false when the cell registers nowhere.
  bool cellBox(const MixedCell& cell, double lo[3], double hi[3]) const;
  // The auxiliary lattice (3D, or across the current panel's rays) of at most `limit` cells a side.
  PatchLattice sizedLattice(unsigned limit, int dims, const int axes[3]) const;
  unsigned sizedLimit(unsigned limit, double cellSide) const;
  // The projection's entries, given the frame index of every slot (numberFrames).
  void buildProjectionEntries(const MapVector<std::uint32_t>& frameIndex, const MapVector<std::uint32_t>& entryOfCell,
                              std::uint32_t entryCount);
  // The squared distance from P to a cell's box (lo, hi per axis), which holds every accepted
  // projection.
  static double boxGap2(const float box[6], const double P[3]) {
    double gap2 = 0;
    for (int d = 0; d < 3; ++d) {
      const double g = std::max(std::max(box[2 * d] - P[d], P[d] - box[2 * d + 1]), 0.0);
      gap2 += g * g;
    }
    return gap2;
  }
  double gradientDistanceBound(std::uint32_t frame, std::size_t slot, const double P[3]) const;
  double planeBound(std::size_t slot, const double P[3]) const;
  using BinRange = std::array<int, 6>;  // first and last bin per axis; first > last when empty
  using BinRanges = MapVector<BinRange>;
  // The ranges of the projection's cells on its lattice, by cell index. A held-off cell gets the
  // empty range: the projection never asks one (see heldOff), and they are about half the cells
  // and half the entries.
  BinRanges binRanges(const PatchLattice& lattice) const;
  // The cells of a cell's box (by cell index) on a lattice, first and last per axis (0 past its
  // dims); true when there are any. A cell without a box gets the empty range 1 > 0 on every axis.
  bool boxRange(const PatchLattice& lattice, std::size_t cellIndex, int low[3], int high[3]) const;
  // The same for a box (lo, hi), or for none (null).
  static bool latticeRange(const PatchLattice& lattice, const double* box, int low[3], int high[3]);
  // A cell's patchBox entry given its box (lo, hi; null without one).
  static void patchBoxOf(const MixedCell& cell, const double* box, float patch[6]);
  // A cell's ranges (by cell index) on the current panel grid, as boxRange gives them: read from
  // panelRange when the panel grid shares its cells (rayRanged_), else from the cell's box.
  bool panelRangeOf(std::size_t cellIndex, int low[3], int high[3]) const;
  void buildRayIndex(const int axes[3]);
  void releaseRayIndex();
  void writePovRay(const std::vector<WeightedPoint>& points, const float centre[3], float topY) const;
  void writeCellPovRay(std::ostream& out, const MixedCell& cell, int l,
                       const std::vector<WeightedPoint>& points) const;

  double shrinkFactor = 0.5;
  bool mixedComplexBuilt = false;
  SkinCellStore store_;
  const std::vector<const MixedCell*>& mixedCells = store_.cells;
  mutable std::vector<std::unique_ptr<Del3Cell>> unpatchedTetrahedra;

  PatchIndex<int> auxBins;
  // What the projection's scan of a bin reads of a cell it may ask, by the id the bins list (in
  // increasing order, so these are read nearly in order): its slot and its frame index,
  // SPHERE_CANDIDATE for a sphere;
  // for a hyperboloid, a box holding every accepted projection on its patch (lo, hi per axis,
  // rounded outward: a looser bound only prunes less).
  struct ProjectionEntry {
    std::uint32_t slot;
    std::uint32_t frame;
    float box[6];
  };
  static constexpr std::uint32_t SPHERE_CANDIDATE = ~std::uint32_t(0);
  MapVector<ProjectionEntry> projectionEntries;  // by the bins' ids
  MapVector<int> projectionCells_;              // the cell index of each
  // The frames of the hyperboloid cells the projection may ask, built with its grid; entry 0 is
  // the unusable frame every other cell gets. A cell's frame index is in its ProjectionEntry.
  MapVector<HyperboloidFrame> hyperboloidFrames;
  const HyperboloidFrame& frameOf(std::uint32_t frame) const {
    return hyperboloidFrames[frame == SPHERE_CANDIDATE ? 0 : frame];
  }
  double gradientBound = 0;  // the largest |eigenvalue| of Q
  PatchIndex<int> panelBins_;

  // What intersectRay looks up, finer than the panel grid (which keeps setting the capacities):
  // cells of small transverse extent in bins about a grid step wide, wide ones in bins of the
  // panel grid's size, and per cell a padded transverse box of its patch plus its panel-grid
  // ranges, so that a ray only evaluates the patches that can meet it.
  struct RayBox {
    float lo[3], hi[3];  // the two axes across the rays, then the ray axis; rounded outward
    int range[4];        // panel-grid rows, then columns
    bool finite;         // every quadric coefficient is finite
  };
  PatchIndex<int> rayFineBins_, rayWideBins_;  // slots, not cell indices
  // The RayBox of a slot for the current panel. It is worked out from the flat copy (patchBox,
  // the panel ranges) where it is wanted, once per panel by the index and cull builds, and kept
  // in rayBoxes_ only for rays that read it per candidate, when the cull records cannot be made:
  // a copy for every cell beside them cost half a gigabyte at half a million atoms.
  RayBox rayBoxAt(std::size_t slot) const;
  MapVector<RayBox> rayBoxes_;          // by slot; empty while the cull records are made
  int rayAxes_[3] = {0, 1, 2};          // row, column, ray of the current panel
  bool rayRanged_ = false;              // the panel ranges are read from panelRange
  // What the axial ray loop reads of a candidate, by slot for the current panel, in two small
  // records in place of the RayBox. First a 32-byte cull record: the transverse box of the RayBox,
  // and the ranges of row + column and row - column over the patch, an octagon; for a sphere both
  // bound the part of it in its cell's box (and for a vertex cell the caps its clipping planes keep
  // of it), padded far beyond rounding and rounded outward, and a ray outside them misses the
  // patch, so no crossing is lost. The bounds are stored as lows and negated highs, so that one
  // comparison direction tests all eight. Then, for what passes, the exact rest of the RayBox: its
  // panel-grid ranges (the top bit of the first marks a quadric with a coefficient that is not
  // finite) and its span along the ray (for a vertex cell, the caps' span).
  struct alignas(32) RayCull {
    float low[4];      // row, column, row + column, row - column
    float negHigh[4];  // the same four, highs negated
  };
  struct alignas(16) RayRest {
    std::uint16_t range[4];
    float span[2];  // RayBox::lo[2], hi[2]
  };
  MapVector<RayCull> rayCulls_;  // by slot; both empty when not made (the rays then take the
  MapVector<RayRest> rayRests_;  // general path, as off-axis rays do)
  // Fills both for the panel whose ray index was just built (axes: row, column, ray).
  void buildRayCulls(const int axes[3]);
  void releaseRayCulls();

  // A flat copy of what the index builds, the ray loop and the projection read of every cell,
  // made once per model: the cells themselves are scattered over the heap (and a vertex cell's
  // planes live in its edge cells), which made every lookup a chain of cache misses.
  // Everything below is stored by slot: the cells sorted along a space-filling curve, so that
  // the cells one ray (and the next one) meets sit next to each other in memory.
  struct CellData {
    MapVector<int> slotCell;           // slot -> cell index
    MapVector<int> cellSlot;           // cell index -> slot
    MapVector<unsigned char> type;     // patchType
    MapVector<unsigned char> hasBox;   // by cell index: cellBox returned true
    // 6 per cell by cell index (lo, hi): cellBox's box, kept while what is made from it (the
    // patch boxes, the panel ranges, the projection's bins and entries) is built, so that each
    // build reads it in order in place of chasing the cell's corners again.
    MapVector<double> box;
    MapVector<float> patchBox;         // 6 per cell: where a ray can cross the patch, rounded out;
                                       // only until the last panel's index is built
    // QUADRIC_SIZE per cell by slot: the store's own array once put in slot order (when every
    // cell's quadric sat at its index there, as the build lays them out), else the copy below;
    // zeros for cells without.
    const double* quadric = nullptr;
    MapVector<double> quadricCopy;
    MapVector<unsigned char> finite;   // every quadric coefficient is finite
    // What a lower bound of |q| over the cell (cellQuadricGap) proves: nothing (GAP_NONE), that
    // the patch misses the cell (GAP_CLEAR), or also that the projection never asks it
    // (GAP_HELD_OFF, see heldOff). Only these verdicts are read, so a byte holds them.
    MapVector<unsigned char> gap;
    // The cell's record, whose planes (in the store) the inside tests read.
    MapVector<const MixedCell*> record;
    // A vertex cell's clipping planes are the caps of its edge cells, one record each: the rays
    // would chase a dozen records per test, so while they are cast these alone are gathered by
    // slot (ensureVertexPlanes), negated so that the inside gives <= 0 (exact, so no verdict
    // changes). Offsets by slot, empty for the other cells; both arrays empty when not made.
    MapVector<std::uint32_t> vertexPlaneBegin;  // cells + 1
    MapVector<double> vertexPlanes;             // 4 per plane
    // By cell index, the cells of its box on the panel grid per world axis (first, last on x, y,
    // z; 1 > 0 without a box): the three panels' grids share their cells along each world axis,
    // so these are made once, on `panelRangeLattice` (the panel grid over all three axes).
    MapVector<std::array<std::uint16_t, 6>> panelRange;
    PatchLattice panelRangeLattice;
    bool built = false;
  };
  CellData cellData_;
  void ensureCellData();
  void ensurePatchBoxes();
  void ensureVertexPlanes();
  // The projection's frames (hyperboloidFrames) and, by slot, the frame index of every cell.
  MapVector<std::uint32_t> numberFrames();
  static HyperboloidFrame cellFrame(const MixedCell& cell);
  static HyperboloidFrame projectionFrame(const MixedCell& cell);
  void releaseVertexPlanes();
  // panelRange for the panel grid `space` (all three axes); false, with nothing made, when its
  // cells do not fit 16 bits.
  bool ensurePanelRanges(const PatchLattice& space);
  // The box array above (made again when it was released after the projection grid).
  void ensureCellBoxes();
  void ensureCellSlots();
  void ensureSlotCells();
  const double* cellBoxOf(std::size_t cellIndex) const { return cellData_.box.data() + 6 * cellIndex; }
  // Margin of q below which a gap claims nothing: far above the rounding of a computed crossing.
  static double quadricMargin(double scale) { return 1e-6 * (1 + scale); }
  void releaseCellData();
  // isInsideMixedCell of the cell in a slot: the same verdict, bit for bit, read from the
  // store's planes. A cell whose gap keeps every point within a projection's tolerance of its
  // quadric outside it (a sphere's projections lie on it, a hyperboloid's within 0.001) is never
  // asked about a point: the rays skip every cell with a gap, the projection these. Such a cell
  // answers as one plane that nothing is inside of, the verdict its gap proves for such points.
  static bool heldOff(int type, double gap) {
    return gap > (type == SKIN_EDGE_CELL || type == SKIN_FACET_CELL ? 0.001 : 0.0);
  }
  enum : unsigned char { GAP_NONE, GAP_CLEAR, GAP_HELD_OFF };
  bool slotHeldOff(std::size_t slot) const { return cellData_.gap[slot] == GAP_HELD_OFF; }
  const double* slotQuadric(std::size_t slot) const {
    return cellData_.quadric + QUADRIC_SIZE * slot;
  }
  bool insideCell(std::size_t slot, const double p[3]) const {
    if (slotHeldOff(slot)) return skinInsideNoCell(p);
    if (cellData_.type[slot] == SKIN_VERTEX_CELL && !cellData_.vertexPlaneBegin.empty())
      return insideVertexCell(slot, p);
    return skinInsideCell(*cellData_.record[slot], p);
  }
  bool insideVertexCell(std::size_t slot, const double p[3]) const {
    const double* plane = cellData_.vertexPlanes.data() + 4 * static_cast<std::size_t>(cellData_.vertexPlaneBegin[slot]);
    const double* const end = cellData_.vertexPlanes.data() + 4 * static_cast<std::size_t>(cellData_.vertexPlaneBegin[slot + 1]);
    for (; plane != end; plane += 4)
      if (skinPlaneValue(plane, p) > 0) return false;
    return true;
  }
};

}  // namespace varnelo

#endif
