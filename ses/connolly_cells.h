#ifndef VARNELO_SES_CONNOLLY_CELLS_H
#define VARNELO_SES_CONNOLLY_CELLS_H

// The patches of the solvent-excluded surface. Each cell holds its primitive (atom sphere, torus or
// probe sphere) and the clipping data that cut the patch out of it. Behaviour that depends on the
// kind of patch is a switch over `patchType`, so the hot loops do no virtual dispatch.

#include <array>
#include <vector>

namespace varnelo {

// Patch types.
constexpr int POINT_CELL = 0;           // contact patch of an atom sphere
constexpr int REGULAR_EDGE_CELL = 1;    // saddle patch of a torus, bounded by probe positions
constexpr int SINGULAR_EDGE_CELL = 2;   // full torus ring
constexpr int REGULAR_FACET_CELL = 3;   // concave patch of the probe of a regular facet
constexpr int SINGULAR_FACET_CELL = 4;  // concave patch of one of the two probes of a singular facet

// a x + b y + c z + d = 0; a point is on the inner side where the value is negative.
using Plane = std::array<double, 4>;

inline double planeValue(const double plane[4], const double x[3]) {
  return plane[0] * x[0] + plane[1] * x[1] + plane[2] * x[2] + plane[3];
}
inline double planeValue(const Plane& plane, const double x[3]) { return planeValue(plane.data(), x); }
inline Plane negated(const Plane& plane) { return Plane{-plane[0], -plane[1], -plane[2], -plane[3]}; }

class ConnollyCell {
 public:
  explicit ConnollyCell(int type) : patchType(type) {}
  virtual ~ConnollyCell() = default;
  int patchType;
};

class EdgeCell : public ConnollyCell {
 public:
  explicit EdgeCell(int type = REGULAR_EDGE_CELL) : ConnollyCell(type) {}
  double centre[3] = {0, 0, 0};  // centre of the circle of probe centres, on the atom axis
  int atomIds[2] = {-1, -1};
  bool selfIntersecting = false;  // spindle torus: torusRadius < probe radius
  double clipCentre[3] = {0, 0, 0};
  double clipRadius = 0;
  double torusRadius = 0;
  double u[3] = {0, 0, 0};  // unit vectors perpendicular to the axis; v = u x axis
  double v[3] = {0, 0, 0};
  double spindleHalfHeight = 0;
  double toWorld[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};  // columns v, u, axis
  double toLocal[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  Plane arcPlane1 = {0, 0, 0, 0};
  Plane arcPlane2 = {0, 0, 0, 0};
  std::vector<Plane> arcPlanes;  // two per free arc when more than two probes bound the torus
  std::vector<bool> arcModes;    // per free arc: true = both planes must hold, false = either
  bool arcMode = false;
};

class FacetCell : public ConnollyCell {
 public:
  explicit FacetCell(int type = REGULAR_FACET_CELL) : ConnollyCell(type) {}
  double probeCentre[3] = {0, 0, 0};
  int atomIds[3] = {-1, -1, -1};
  bool selfIntersecting = false;
  // 0: base plane; 1, 2, 3: side planes through the probe centre for the atom pairs below.
  Plane planes[4] = {};
  int planeAtomPairs[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  std::vector<Plane> extraPlanes;  // halfway to each overlapping probe
  FacetCell* twin = nullptr;       // the other probe of a singular facet

  bool touches(int atom) const { return atomIds[0] == atom || atomIds[1] == atom || atomIds[2] == atom; }
  // Side plane for the atom pair (i, j) in either order, or nullptr.
  const Plane* sidePlane(int i, int j) const {
    for (int k = 0; k < 3; ++k) {
      const int a = planeAtomPairs[k][0], b = planeAtomPairs[k][1];
      if ((a == i && b == j) || (a == j && b == i)) return &planes[k + 1];
    }
    return nullptr;
  }
};

// An interior edge at an atom: its torus is buried, and all a contact patch needs of it is the
// clipping sphere through the two contact circles (the atom sphere inside it belongs to no patch).
struct BuriedEdge {
  double clipCentre[3] = {0, 0, 0};
  double clipRadius = 0;
  BuriedEdge() = default;
  // The clipping sphere of an edge built in full.
  BuriedEdge(const EdgeCell& edge)  // NOLINT: implicit, an edge stands for its clipping sphere
      : clipCentre{edge.clipCentre[0], edge.clipCentre[1], edge.clipCentre[2]}, clipRadius(edge.clipRadius) {}
};

class PointCell : public ConnollyCell {
 public:
  PointCell() : ConnollyCell(POINT_CELL) {}
  int atomId = -1;
  std::vector<EdgeCell*> tori;     // not owned
  std::vector<FacetCell*> probes;  // not owned
  std::vector<BuriedEdge> buriedEdges;  // interior edges, by their clipping spheres
  // The clipping spheres of `tori` and then `buriedEdges` in one flat list, centre and squared
  // radius, set once the build is complete (the patch test reads them without chasing pointers).
  std::vector<std::array<double, 4>> clipSpheres;
};

}  // namespace varnelo

#endif
