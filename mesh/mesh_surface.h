#ifndef VARNELO_MESH_MESH_SURFACE_H
#define VARNELO_MESH_MESH_SURFACE_H

// A surface given as a closed triangle mesh read from a file (OFF, PLY or a set of MSMS
// vertex/face files). Rays and boundary-point projections are answered from the triangles,
// through a bucket per grid line of each ray panel (RayBuckets) and a 3D auxiliary grid for the
// projection.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "surface/patch_index.h"
#include "surface/surface.h"

namespace varnelo {

// Size of an auxiliary grid: `cells` per side (odd) and `multiplier` main-grid steps per cell.
struct AuxGridSize {
  int cells = 0;
  int multiplier = 1;
};

// The projection's lookup: a cubic lattice centred on the main grid whose cells list, in
// increasing order, the triangles whose bounding box reaches them.
struct AuxGrid {
  PatchIndex<int> index;
  // Entry by entry with the index, the triangle's bounding box quantised to 1/256 of the cell on
  // each axis (low and high of x, y, z), rounded outwards; 0 and 255 also stand for "beyond the
  // cell's neighbours". A projection skips a triangle whose box is farther than the best distance
  // found so far.
  std::vector<std::array<std::uint8_t, 6>> boxes;

  bool built() const { return index.built(); }
  void clear() {
    index.release();
    std::vector<std::array<std::uint8_t, 6>>().swap(boxes);
  }
};

// The current ray panel's triangle lookup. There is one bucket per grid line of the panel: bucket
// (i, j) holds the rays whose coordinates across the rays round to grid indices i and j (on the
// panel's row and column axes), and lists, in increasing triangle order, every triangle whose
// bounding box across the rays reaches it. Each entry carries the box quantised to 1/256 of the
// bucket, rounded outwards, so that a ray rejects nearly every entry of its bucket after one
// 8-byte read, without touching the vertices.
struct RayBuckets {
  struct Entry {
    std::uint32_t triangle;
    std::uint8_t box[4];  // low and high across the rays on the row axis, then on the column axis
  };
  PatchIndex<Entry> all;
  // The same per bucket for the entries whose box reaches the close neighbourhood of the
  // bucket's grid line, where the rays of a panel usually are.
  PatchIndex<Entry> near;

  bool built() const { return all.built(); }
  void clear() {
    all.release();
    near.release();
  }
};

class MeshSurface : public Surface {
 public:
  explicit MeshSurface(KorvaneShared* grid);
  ~MeshSurface() override;

  bool buildSurface() override { return true; }
  bool saveSurface(const std::string& fileName) override;
  bool loadSurface(const std::string& fileName) override;
  void reportSummary() override;
  bool getProjection(const double point[3], double projected[3], double normal[3]) const override;
  void intersectRay(const double start[3], const double end[3], IntersectionList& list,
                    int threadIndex) const override;
  void prepareRayPanel() override;
  void releaseRayPanel() override;
  bool prepareProjection() override;

  bool loadOFF(const std::string& fileName);
  bool loadPLY(const std::string& fileName);
  // Loads the MSMS pairs "<base>.vert/.face" and "<base>_<k>.vert/.face" for k = 1..numberOfFiles-1.
  bool loadMSMS(const std::string& baseName, int numberOfFiles);
  // Reports duplicated vertices and triangles; true when there are none. Changes nothing.
  bool checkDuplicates();
  // Triangle planes and, when computeVertexNormals is set, the averaged vertex normals.
  void computeTrianglePlanes();

  // Cells per side and multiplier of an auxiliary grid over a main grid of `gridPoints` per side
  // with at most `maxCells` cells per side.
  static AuxGridSize auxGridSize(int gridPoints, unsigned int maxCells);

  bool hasMesh() const { return numVertices > 0 && numTriangles > 0; }
  const double* vertex(int i) const { return &meshVertices[3 * static_cast<std::size_t>(i)]; }
  const int* triangle(int t) const { return &meshTriangles[3 * static_cast<std::size_t>(t)]; }
  const double* trianglePlane(int t) const { return &trianglePlanes[4 * static_cast<std::size_t>(t)]; }

  // Capacities set by the driver; a negative 3D capacity is no limit.
  int maxTrianglesPerAuxCell = 250;
  unsigned int maxAuxGridSize = 100;
  // The 2D size and capacity describe the coarse panel grid of the settings; the rays use one
  // bucket per grid line, and these only bound how many triangles such a coarse cell may hold.
  unsigned int maxTrianglesPerAux2DCell = 25000;
  unsigned int maxAuxGrid2DSize = 100;
  // Set when the size keys were not given: the grids are then sized from the input, with the
  // limits above as their least size.
  bool sizeAuxGridFromInput = false;
  bool sizeAuxGrid2DFromInput = false;
  // Threads that build the ray panels' lookups (the result does not depend on it).
  int buildThreads = 1;

  int numVertices = 0;
  int numTriangles = 0;
  std::vector<int> meshTriangles;      // 3 vertex indices per triangle, 0-based
  std::vector<double> meshVertices;    // x, y, z per vertex
  AuxGrid auxGrid3D;                   // built by prepareProjection
  std::vector<double> trianglePlanes;  // unit normal a, b, c and offset d per triangle
  RayBuckets rayBuckets;               // the current ray panel's lookup
  // Triangles of vertex v: vertexTriangleIndices[vertexTriangleOffsets[v] .. [v + 1]), in order;
  // held from loading the mesh until its vertex normals are made.
  std::vector<std::size_t> vertexTriangleOffsets;
  std::vector<int> vertexTriangleIndices;
  std::vector<double> vertexNormals;   // unit normal per vertex
  bool computeVertexNormals = true;

 protected:
  // Replaces the mesh with the given vertices and triangles (indices already validated).
  void adoptMesh(std::vector<double>&& vertices, std::vector<int>&& triangles);

 private:
  // Throws when a cell of the 2D auxiliary grid sized by the settings would list more triangles
  // than maxTrianglesPerAux2DCell (the rays use finer buckets, but the setting keeps its meaning).
  void checkPanelCapacity(int row, int column) const;
  void rebuildVertexTriangles();
  void releaseVertexTriangles();
  // Computes the planes when a loader was used without loadSurface.
  void ensureTrianglePlanes();
  // The cubic lattice centred on the main grid with at most maxCells cells per side.
  PatchLattice auxLattice(unsigned int maxCells) const;
  void projectOnTriangle(int t, const double point[3], double projected[3], double normal[3],
                         double& distance, bool& inside) const;
};

}  // namespace varnelo

#endif
