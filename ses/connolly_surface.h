#ifndef VARNELO_SES_CONNOLLY_SURFACE_H
#define VARNELO_SES_CONNOLLY_SURFACE_H

// The solvent-excluded (Connolly) surface: atom contact patches, tori swept by the probe between
// two atoms and concave probe patches, built from the weighted alpha complex of the atoms, indexed
// in two coarse grids (one per ray panel, one in 3D for projection) and intersected analytically.

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "grid/memory.h"
#include "ses/connolly_cells.h"
#include "surface/patch_index.h"
#include "surface/surface.h"

namespace varnelo {

class ConnollySurface : public Surface {
 public:
  explicit ConnollySurface(KorvaneShared* grid);
  ~ConnollySurface() override;

  bool buildSurface() override;
  bool saveSurface(const std::string&) override { return false; }
  bool loadSurface(const std::string&) override { return false; }
  void reportSummary() override;
  bool getProjection(const double point[3], double projected[3], double normal[3]) const override;
  void intersectRay(const double start[3], const double end[3], IntersectionList& list,
                    int threadIndex) const override;
  void prepareRayPanel() override;
  void releaseRayPanel() override;
  bool prepareProjection() override;
  // Radii of 0.01 or less are refused with a warning and replaced by the default 1.4.
  void setProbeRadius(double radius) override;

  // Whether x, a point of the cell's primitive, belongs to the cell's patch.
  bool isInsideConnollyCell(const ConnollyCell& cell, const double x[3]) const;
  // Crossings of the ray S + t Dr with the cell's patch primitive; up to four parameters. For a
  // torus, [tFrom, tTo] may bound the part of the ray whose crossings are wanted (others may
  // still be reported).
  bool intersectPatch(const double start[3], const double direction[3], const ConnollyCell& cell,
                      double t[4], int* count, double tFrom = -HUGE_VAL, double tTo = HUGE_VAL) const;
  // Whether the part [low, high] of the line o + lambda dir (torus frame: axis z, centre at the
  // origin; unit dir) surely misses the tube of radius rp around the circle of radius R, by a
  // margin far beyond the rounding of the quartic's roots.
  static bool lineMissesTube(const double o[3], const double dir[3], double R, double rp, double low, double high);
  // Whether c[0] + c[1] x + ... + c[4] x^4 keeps one sign on [low, high] by so wide a margin that
  // rootsInInterval finds no root in any part of it, even for coefficients off by their rounding.
  static bool quarticKeepsItsSign(const double c[5], double low, double high);
  static bool intersectSphere(const double start[3], const double direction[3], const double centre[3],
                              double radius, double* t1, double* t2);
  static void projectOnSphere(const double p[3], const double centre[3], double radius, double w[3],
                              double* distance);
  void projectOnTorus(const double p[3], const EdgeCell& edge, double w[3], double* distance) const;

  // Side of a coarse grid over the main grid of `points` points per axis, limited to `limit`
  // cells: coarsened by the first odd factor that fits. Returns the side and the factor.
  static unsigned coarseGridSize(int points, unsigned limit, int* factor);

  // Counters of the last build.
  int delPointCount = 0;
  int regularDelEdgeCount = 0;
  int singularDelEdgeCount = 0;
  int regularDelFacetCount = 0;
  int singularDelFacetCount = 0;

  // Panel grid (current ray panel): per cell (row, column) across the rays, the patch cells
  // whose box reaches it.
  PatchIndex<int> panelGrid;
  // Entry by entry with panelGrid's entries: the circle the cell's first-tested sphere (atom, probe or
  // clipping sphere) casts across the rays, so that rays that miss it are settled in 2D.
  struct PanelCircle {
    double row = 0, column = 0, radius2 = 0;
  };
  std::vector<PanelCircle> panelCircles;
  double panelCircleMargin = 0;  // squared distance beyond radius2 that is surely a miss
  int panelCirclesPanel = -1;    // the panel whose axes the circles are taken across
  // Changed (to a value never used before) whenever the panel grid is released or rebuilt:
  // what a ray-casting worker keeps from one ray to the next is valid for one stamp only.
  std::uint64_t panelGridStamp = nextPanelGridStamp();
  static std::uint64_t nextPanelGridStamp();
  // Per cell, in cell order: a box (min x, y, z, max x, y, z) that holds every point its patch
  // accepts, tighter than the bounding sphere for the probe and saddle patches; rays across a
  // panel that miss its shadow are settled without the sphere or torus. Built with the panel
  // grid of panel 0.
  std::vector<std::array<double, 6>> patchBoxes;
  // Per cell, in cell order, with patchBoxes: the bounding sphere (centre, radius) whose circle
  // across a panel is the cell's PanelCircle; and the margin of the circle test for this model.
  std::vector<std::array<double, 4>> raySpheres;
  double rayCircleMargin = 0;
  // Per cell, in cell order, with patchBoxes: for a regular saddle, the largest 1 + |p[3]| and
  // the largest |p[0]| + |p[1]| + |p[2]| of its arc planes p, the size of their values' rounding.
  struct ArcPlaneSizes {
    double offset = 0, normal = 0;
  };
  std::vector<ArcPlaneSizes> arcPlaneSizes;

  // 3D auxiliary grid: per cell (x, y, z), the patch cells whose bounding sphere reaches it, in
  // increasing order; bucket b lists entries[offsets[b], offsets[b + 1]).
  PatchIndex<int> auxGrid;
  // One per cell, in cell order: centre and radius of the sphere whose distance from a point is a
  // lower bound of the distance to the cell's patch (the atom or probe sphere; for a torus, whose
  // admissible points lie in its clipping sphere, that ball, marked by a negative radius). Read
  // contiguously by the projection, so that ordering the candidates touches no cell object.
  MapVector<std::array<double, 4>> projectionBounds;
  // Entry by entry with auxGrid's entries, each auxiliary cell's cells again, in increasing order of
  // the lower bound of their distance from the auxiliary cell's centre (rounded down to a float;
  // ties by cell). A point at distance d from that centre is no nearer to a cell than its bound
  // less d, so the projection can stop at the first entry beyond its best distance plus d.
  // Each auxiliary cell's entries are sorted by the first projection that needs them (most cells
  // hold no boundary point); auxCellOrderState says, per cell, whether they are (2), are being
  // sorted by another thread (1) or not yet (0).
  struct OrderedCandidate {
    float bound;
    int cell;
  };
  // Left untouched until sorted, so that the cells no point falls in cost no memory traffic.
  mutable std::unique_ptr<OrderedCandidate[]> auxCellOrder;
  mutable std::unique_ptr<std::atomic<unsigned char>[]> auxCellOrderState;
  // Fills projectionBounds from the cells and makes room for auxCellOrder; part of
  // prepareProjection.
  void prepareProjectionBounds();
  // The ordered entries of auxiliary cell `block` (auxGrid.offsets[block] on), sorting them first
  // if need be; null while another thread sorts them or without the ordered lists.
  const OrderedCandidate* orderedCandidates(std::size_t block) const;
  // The planes of each probe patch with a fold, divided by their lengths, for its crease search:
  // cell c's are unitPlanes[unitPlaneStart[c], unitPlaneStart[c + 1]) (none for the others).
  // Part of prepareProjectionBounds; left empty where the memory cannot be had.
  MapVector<std::array<double, 4>> unitPlanes;
  std::vector<std::size_t> unitPlaneStart;
  void prepareUnitPlanes();
  // The bounding sphere of one cell as stored in projectionBounds.
  std::array<double, 4> boundOf(const ConnollyCell& cell) const;

  // Settings the driver overrides.
  unsigned maxAuxGridSize = 100;
  unsigned maxPatchesPerAuxCell = 400;
  unsigned maxAuxGrid2DSize = 50;
  unsigned maxPatchesPerAux2DCell = 400 * 50;
  // Set when the size keys were not given: the grids are then sized from the input, with the
  // limits above as their least size.
  bool sizeAuxGridFromInput = false;
  bool sizeAuxGrid2DFromInput = false;
  bool savePovRay = false;
  // Threads of the model and index builds (-1: one per core); the result does not depend on it.
  int buildThreads = 1;

  // All patches: point cells, then facet cells (a singular facet's second probe right after the
  // first), then edge cells.
  std::vector<std::unique_ptr<ConnollyCell>> cells;
  std::vector<PointCell*> atomToPointCell;  // one per atom, null without a contact patch

 private:
  // Sphere that bounds a cell's patch, used to bin it in the coarse grids.
  void boundingSphere(const ConnollyCell& cell, double centre[3], double* radius) const;
  // Centre and radius of every cell's bounding sphere, in cell order.
  std::vector<std::array<double, 4>> boundingSpheres() const;
  void reportCellError(const char* message) const;
  // Fills patchBoxes, raySpheres, arcPlaneSizes and rayCircleMargin from the cells (on the build's workers).
  void prepareRayModel();
  // A box holding the accepted points of the cell's patch (see patchBoxes).
  std::array<double, 6> patchBox(const ConnollyCell& cell) const;
  // False when no point of the ray segment inside the edge's clipping sphere is accepted by its
  // arc planes, so the torus crossings need not be solved for; else [from, to] (either end
  // possibly infinite) bounds the ray parameters of the chord's points the planes may accept.
  bool arcsChordRange(const EdgeCell& edge, const double start[3], const double direction[3], double* from,
                      double* to) const;

  // Scene writers of the optional "connolly.pov" export.
  void writePovHeader(std::ostream& out, const double boxMin[3], const double boxMax[3]) const;
  void writePovTorus(std::ostream& out, const EdgeCell& edge, std::size_t number) const;
  void writePovProbe(std::ostream& out, const FacetCell& facet, std::size_t index) const;
  void writePovAtom(std::ostream& out, const PointCell& point) const;
};

}  // namespace varnelo

#endif
