#ifndef VARNELO_SURFACE_SURFACE_H
#define VARNELO_SURFACE_SURFACE_H

// The abstract surface: the operations through which the driver uses every surface kind, the
// settings common to all kinds, and the results its later operations read. The work on the grid
// (ray casting, boundary grid points, cavities, marching cubes) is the engine's (surface/engine.h):
// free functions built on the two geometric primitives each kind provides, intersectRay and
// getProjection. The engine operations here only forward to them.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "grid/korvane_shared.h"
#include "surface/edge_crossings.h"
#include "surface/engine.h"

namespace varnelo {

// Crossings of one cast segment S..E: (t, normal) with the crossing at S + t (E - S), sorted by
// increasing t. The normal points into storage owned by the surface, or is null.
using IntersectionList = std::vector<std::pair<double, const double*>>;

class Surface {
 public:
  explicit Surface(KorvaneShared* grid);
  virtual ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  // The 22 operations, in their fixed order.
  virtual bool buildSurface() = 0;
  virtual bool saveSurface(const std::string& fileName) = 0;
  virtual bool loadSurface(const std::string& fileName) = 0;
  virtual void reportSummary() = 0;
  // Projects `point` on the surface; writes the projected point and the unit normal there.
  // Called concurrently from the projection workers: it may only read the model.
  virtual bool getProjection(const double point[3], double projected[3], double normal[3]) const = 0;
  // Fills `list` (already cleared) with every crossing of the segment start..end, sorted by t.
  // Called concurrently from the ray-casting workers, each passing its own index 0..threads-1.
  virtual void intersectRay(const double start[3], const double end[3], IntersectionList& list,
                            int threadIndex) const = 0;
  // Casts the rays and fills the maps, then handles cavities and the boundary grid points, on
  // `threads` workers (-1 = one per processor this process may use).
  virtual bool computeGridMaps(bool cavityDetectionFilling, double volumeThreshold, int threads);
  virtual double getVolume() const { return volume; }
  virtual int detectCavities();
  virtual void fillCavitiesByVolume(double threshold);
  virtual void filterCavityShapes();
  // Marching cubes on `threads` workers (the mesh does not depend on their number).
  virtual void triangulate(double isoValue, const std::string& fileName, int threads = 1);
  virtual void smoothTriangulation(const std::string& fileName, int threads = 1);
  virtual void prepareRayPanel() {}
  virtual void releaseRayPanel() {}
  virtual bool prepareProjection() { return true; }
  virtual void setProbeRadius(double radius) { probeRadius_ = radius; }
  virtual double probeRadius() const { return probeRadius_; }
  virtual void setSmoothing(bool flag) { smoothMesh = flag; }
  virtual bool smoothingEnabled() const { return smoothMesh; }
  virtual void updateSurface();

  // Fields common to all kinds (the driver overwrites the settings on every surface it creates),
  // and the engine results the operations above read later: the volume (getVolume), the lattice
  // map and its edge crossings (triangulate), the mesh (smoothTriangulation).
  int panel = 0;  // ray panel being cast (set before prepareRayPanel): 0 = rays along x, 1 = along z, 2 = along y
  KorvaneShared* grid = nullptr;  // not owned; must outlive the surface
  double surfaceArea = 0;
  double volume = 0;
  bool projectBGP = true;
  bool accurateTriangulation = true;
  bool smoothMesh = false;
  int panelGridRows = -1, panelGridColumns = -1;
  EdgeCrossings edgeIntersectionsX, edgeIntersectionsY, edgeIntersectionsZ;
  Array3D<std::uint8_t> dualVertexOutside;  // 1 = half-shifted lattice vertex outside
  Array3D<double> scalarField;
  bool scalarFieldMode = false;
  std::vector<std::array<int, 3>> triangles;
  std::vector<std::array<double, 3>> vertices;
  double rayShiftEpsilon = 1e-10;
  bool checkDuplicatedVertices = false;
  bool keepWaterShapedCavities = false;
  mutable boost::mutex messageMutex;  // held while a worker thread prints
  int insideId = 1;

 protected:
  double probeRadius_ = 1.4;

 private:
  // Prepares the projection, then detects and projects the boundary grid points.
  void projectBoundaryGridPoints(int threads);
  // Where filling a cavity marks the triangulation's inside, for the current settings.
  CavityFill cavityFill();
};

}  // namespace varnelo

#endif
