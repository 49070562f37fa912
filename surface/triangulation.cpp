// Marching-cubes triangulation of the grid maps (cubes centred on the grid points, corners on
// the half-shifted lattice), the mesh output, and one pass of Laplacian-style smoothing.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <new>
#include <type_traits>

#include "grid/console.h"
#include "grid/run_record.h"
#include "surface/degenerate_triangles.h"
#include "surface/engine.h"
#include "surface/marching_cubes_tables.h"
#include "surface/mesh_files.h"
#include "surface/surface.h"
#include "surface/workers.h"

namespace varnelo {

namespace {

constexpr int kMaxSmoothingNeighbours = 19;

// Writes the mesh as `format`, with vertex normals in the formats that carry them.
void writeMesh(MeshFileFormat format, const std::string& fileName, const MeshVertices& vertices,
               const MeshTriangles& triangles, int threads) {
  const bool carriesNormals = format == MeshFileFormat::Ply || format == MeshFileFormat::Obj;
  const MeshVertices normals = carriesNormals ? areaWeightedVertexNormals(vertices, triangles) : MeshVertices();
  writeMeshFile(format, fileName, vertices, triangles, carriesNormals ? &normals : nullptr, threads);
}

// Area of triangle (a, b, c) from its side lengths.
double triangleArea(const std::array<double, 3>& a, const std::array<double, 3>& b, const std::array<double, 3>& c) {
  auto distance = [](const std::array<double, 3>& u, const std::array<double, 3>& v) {
    return std::sqrt((u[0] - v[0]) * (u[0] - v[0]) + (u[1] - v[1]) * (u[1] - v[1]) + (u[2] - v[2]) * (u[2] - v[2]));
  };
  const double p = distance(a, c), q = distance(a, b), r = distance(b, c);
  const double product = (p + q + r) * (p + r - q) * (q + r - p) * (p + q - r);
  return product > 0 ? std::sqrt(product) / 4 : 0.0;
}

// True when the byte corners of the eight cubes j .. j+7 between the four rows (columns j .. j+8
// of each) all hold the value of the first.
template <class Byte>
bool uniformCorners(const Byte* const rows[4], int j) {
  const std::uint64_t pattern = 0x0101010101010101ULL * static_cast<std::uint8_t>(rows[0][j]);
  for (int r = 0; r < 4; ++r) {
    std::uint64_t first, second;
    std::memcpy(&first, rows[r] + j, 8);
    std::memcpy(&second, rows[r] + j + 1, 8);
    if (first != pattern || second != pattern) return false;
  }
  return true;
}

// A vertex of the slice just before a slab, owned by the slab before it: below -1, so that it is
// told apart from a local index (>= 0) and from a missing vertex (-1).
struct ExternalVertex {
  static int code(int edge6, std::size_t cell) { return -2 - 2 * static_cast<int>(cell) - edge6; }
  static bool is(int index) { return index < -1; }
  static int edge6(int index) { return (-2 - index) & 1; }
  static std::size_t cell(int index) { return static_cast<std::size_t>((-2 - index) >> 1); }
};

// Vertex indices of the edges a cube owns (5, 6 and 10, the edges ending at corner 6), for the
// current and the previous slice. Each cube takes its other nine edges from neighbours that were
// processed before it, so every vertex is computed once and no search structure is needed.
class SliceVertexMaps {
 public:
  SliceVertexMaps(int nx, int ny) : ny_(ny) {
    const std::size_t n = static_cast<std::size_t>(nx) * ny;
    edge5_[0].assign(n, -1);
    edge5_[1].assign(n, -1);
    edge6_[0].assign(n, -1);
    edge6_[1].assign(n, -1);
    edge10_.assign(n, -1);
  }
  void beginSlice() {
    edge5_[0].swap(edge5_[1]);
    edge6_[0].swap(edge6_[1]);
    std::fill(edge5_[0].begin(), edge5_[0].end(), -1);
    std::fill(edge6_[0].begin(), edge6_[0].end(), -1);
    std::fill(edge10_.begin(), edge10_.end(), -1);
  }
  // Before the first slice of a slab that does not start the grid: the vertices of the slice
  // before belong to the previous slab, so its edges 5 and 6 read as references to be resolved
  // once that slab is done (see ExternalVertex).
  void referPreviousSliceToSlabBefore() {
    for (std::size_t n = 0; n < edge5_[0].size(); ++n) {
      edge5_[0][n] = ExternalVertex::code(0, n);
      edge6_[0][n] = ExternalVertex::code(1, n);
    }
  }
  const std::vector<int>& currentEdge5() const { return edge5_[0]; }
  const std::vector<int>& currentEdge6() const { return edge6_[0]; }
  int& owned(int edge, int i, int j) {
    const std::size_t n = at(i, j);
    return edge == 5 ? edge5_[0][n] : (edge == 6 ? edge6_[0][n] : edge10_[n]);
  }
  // The vertex of cube edge `edge` of cube (i, j, k), made earlier by the cube that owns it.
  int shared(int edge, int i, int j) const {
    switch (edge) {
      case 0: return edge6_[1][at(i, j - 1)];
      case 1: return edge5_[1][at(i, j)];
      case 2: return edge6_[1][at(i, j)];
      case 3: return edge5_[1][at(i - 1, j)];
      case 4: return edge6_[0][at(i, j - 1)];
      case 7: return edge5_[0][at(i - 1, j)];
      case 8: return edge10_[at(i - 1, j - 1)];
      case 9: return edge10_[at(i, j - 1)];
      case 11: return edge10_[at(i - 1, j)];
      default: return edge5_[0][at(i, j)];  // not reached: owned edges are looked up directly
    }
  }

 private:
  std::size_t at(int i, int j) const { return static_cast<std::size_t>(i) * ny_ + j; }
  int ny_;
  std::vector<int> edge5_[2], edge6_[2];  // [0] current slice, [1] previous slice
  std::vector<int> edge10_;
};

}  // namespace

bool marchingCubes(const KorvaneShared& g, const MarchingCubesInput& input, double isoValue, TriangleMesh& mesh,
                   int threads) {
  const int nx = g.nx, ny = g.ny, nz = g.nz;
  const double h = g.halfSide;

  // The inside/outside source must exist before any cube is looked at.
  static const Array3D<double> kNoField;
  static const Array3D<std::uint8_t> kNoLattice;
  const bool fieldCorners = input.scalarField != nullptr;
  const bool latticeCorners = !fieldCorners && input.dualVertexOutside != nullptr;
  const Array3D<double>& scalarField = fieldCorners ? *input.scalarField : kNoField;
  const Array3D<std::uint8_t>& dualVertexOutside = latticeCorners ? *input.dualVertexOutside : kNoLattice;
  const bool inputMissing = fieldCorners ? scalarField.empty()
                                         : (latticeCorners ? dualVertexOutside.empty() : !g.hasStatusMap());
  const bool shapeMismatch =
      (fieldCorners && (scalarField.nx() < nx || scalarField.ny() < ny || scalarField.nz() < nz)) ||
      (latticeCorners && (dualVertexOutside.nx() < nx || dualVertexOutside.ny() < ny || dualVertexOutside.nz() < nz));
  if (inputMissing || shapeMismatch) {
    std::cout << WARNING << "Cannot triangulate: the "
              << (fieldCorners ? "scalar field" : (latticeCorners ? "lattice map" : "status map"))
              << " is not available";
    return false;
  }
  // The status vote of lattice vertex (a, b, c): the sum over the eight grid points a-1..a,
  // b-1..b, c-1..c of +1 for an outside point (status > 0, or beyond the grid) and the status
  // itself otherwise (-1 inside); inside when the sum is not positive, so a four-to-four tie
  // counts as inside. The sum is that of two columns of four points, at k = c-1 and k = c, and a
  // block of consecutive c reuses each column sum once.
  auto columnSum = [&](int a, int b, int k) {
    if (k < 0 || k >= nz) return 4;
    int sum = 0;
    for (int i = a - 1; i <= a; ++i)
      for (int j = b - 1; j <= b; ++j) {
        if (i < 0 || j < 0 || i >= nx || j >= ny) {
          sum += 1;
          continue;
        }
        const int value = g.status(i, j, k);
        sum += value > 0 ? 1 : value;
      }
    return sum;
  };
  // Corner values of the lattice planes, computed once per lattice vertex and shared by the two
  // slices of cubes that touch a plane. The maps store the plane index fastest, so planes are
  // computed a block at a time: a block of consecutive entries per (a, b) costs one cache line
  // where plane by plane it would cost one line per plane. Inside/outside corners are -1 or +1
  // and take a byte, so their blocks are deep (32 planes); a scalar field's take doubles (8).
  const std::size_t planeSize = static_cast<std::size_t>(nx) * ny;
  auto fillBlock = [&](int c0, int planes, auto* block) {
    using Value = std::remove_pointer_t<decltype(block)>;
    const int count = std::min(planes, nz - c0);
    for (int a = 0; a < nx; ++a)
      for (int b = 0; b < ny; ++b) {
        Value* out = block + static_cast<std::size_t>(a) * ny + b;
        if constexpr (std::is_same_v<Value, double>) {
          for (int c = c0; c < c0 + count; ++c) out[(c - c0) * planeSize] = scalarField(a, b, c);
        } else if (latticeCorners) {
          for (int c = c0; c < c0 + count; ++c) out[(c - c0) * planeSize] = dualVertexOutside(a, b, c) != 0 ? 1 : -1;
        } else {
          int below = columnSum(a, b, c0 - 1);
          for (int c = c0; c < c0 + count; ++c) {
            const int here = columnSum(a, b, c);
            out[(c - c0) * planeSize] = below + here > 0 ? 1 : -1;
            below = here;
          }
        }
      }
  };

  // The slices of cubes k = 1 .. nz-2 are cut into slabs, each triangulated by one worker in the
  // order of the serial sweep (k, then i, then j). Concatenated in slab order, the vertices and
  // triangles are those of one sweep, index for index; only a triangle that reaches back into
  // the slice before its slab waits for that slab's vertex numbers (ExternalVertex).
  struct Slab {
    int kBegin = 0, kEnd = 0;
    std::vector<std::array<double, 3>> vertices;
    std::vector<std::array<int, 3>> triangles;  // slab-local indices, or ExternalVertex codes
    std::vector<int> lastEdge5, lastEdge6;       // the owned vertices of the slab's last slice
    long long holes = 0;
  };
  const int cubeSlices = std::max(0, nz - 2);
  const int slabCount = std::max(1, std::min(cubeSlices, threads <= 1 ? 1 : 4 * threads));
  std::vector<Slab> slabs(static_cast<std::size_t>(slabCount));
  for (int s = 0; s < slabCount; ++s) {
    slabs[s].kBegin = 1 + static_cast<int>(static_cast<long long>(cubeSlices) * s / slabCount);
    slabs[s].kEnd = 1 + static_cast<int>(static_cast<long long>(cubeSlices) * (s + 1) / slabCount);
  }
  std::mutex progressMutex;
  int slicesDone = 0;
  const auto progress = [&] {
    std::lock_guard<std::mutex> lock(progressMutex);
    ++slicesDone;
    std::printf("\r%sMC Completion %.2f%%                             ", INFO_TAG, slicesDone / double(nz) * 100);
    std::fflush(stdout);
  };
  // The two slices without cubes, first and last, count in the progress as the sweep's did.
  progress();

  const auto triangulateSlab = [&](Slab& slab, auto planeValue) {
    using Value = decltype(planeValue);
    const int planesPerBlock = std::is_same_v<Value, double> ? 8 : 32;
    SliceVertexMaps maps(nx, ny);
    std::vector<Value> planes(static_cast<std::size_t>(planesPerBlock) * planeSize);
    int firstPlane = -planesPerBlock;
    double value[8];
    std::array<double, 3> position[8];
    int edgeVertex[12];
    std::vector<std::array<double, 3>>& vertices = slab.vertices;
    std::vector<std::array<int, 3>>& triangles = slab.triangles;
    if (slab.kBegin > 1) maps.referPreviousSliceToSlabBefore();
    for (int k = slab.kBegin; k < slab.kEnd; ++k) {
      maps.beginSlice();
      if (k + 1 >= firstPlane + planesPerBlock) {
        fillBlock(k, planesPerBlock, planes.data());
        firstPlane = k;
      }
      const Value* lower = &planes[(k - firstPlane) * planeSize];
      const Value* upper = lower + planeSize;
      for (int i = 1; i <= nx - 2; ++i) {
        const Value* rows[4] = {lower + static_cast<std::size_t>(i) * ny, lower + static_cast<std::size_t>(i + 1) * ny,
                                upper + static_cast<std::size_t>(i) * ny, upper + static_cast<std::size_t>(i + 1) * ny};
        for (int j = 1; j <= ny - 2; ++j) {
          // Byte corners: eight cubes whose 36 corners all hold one value have no edge to cut,
          // so they are passed over in a few word compares.
          if constexpr (sizeof(Value) == 1) {
            if (j + 7 <= ny - 2 && uniformCorners(rows, j)) {
              j += 7;
              continue;
            }
          }
          int cubeIndex = 0;
          for (int c = 0; c < 8; ++c) {
            const int* o = kCubeCornerOffset[c];
            value[c] = static_cast<double>((o[2] ? upper : lower)[static_cast<std::size_t>(i + o[0]) * ny + j + o[1]]);
            if (value[c] < isoValue) cubeIndex |= 1 << c;
          }
          const int edges = kMarchingCubesEdgeTable[cubeIndex];
          if (edges == 0) continue;
          for (int c = 0; c < 8; ++c) {
            const int* o = kCubeCornerOffset[c];
            position[c] = {g.gridX[i] + (2 * o[0] - 1) * h, g.gridY[j] + (2 * o[1] - 1) * h,
                           g.gridZ[k] + (2 * o[2] - 1) * h};
          }
          // The owned edges, in the order 5, 6, 10, with the lattice edge that holds their
          // accurate crossing.
          static constexpr int kOwned[3] = {5, 6, 10};
          for (int e : kOwned) {
            if (!(edges & (1 << e))) continue;
            const EdgeCrossings::Point* crossing = nullptr;
            if (latticeCorners) {
              if (e == 5)
                crossing = input.crossingsY ? input.crossingsY->find(i + 1, j, k + 1) : nullptr;
              else if (e == 6)
                crossing = input.crossingsX ? input.crossingsX->find(i, j + 1, k + 1) : nullptr;
              else
                crossing = input.crossingsZ ? input.crossingsZ->find(i + 1, j + 1, k) : nullptr;
            }
            std::array<double, 3> vertex;
            if (crossing) {
              vertex = *crossing;
            } else {
              const int p = kCubeEdgeCorners[e][0], q = kCubeEdgeCorners[e][1];
              const double t = (isoValue - value[p]) / (value[q] - value[p]);
              for (int d = 0; d < 3; ++d) vertex[d] = position[p][d] + t * (position[q][d] - position[p][d]);
            }
            maps.owned(e, i, j) = static_cast<int>(vertices.size());
            vertices.push_back(vertex);
          }
          for (int e = 0; e < 12; ++e) {
            if (!(edges & (1 << e))) continue;
            edgeVertex[e] = (e == 5 || e == 6 || e == 10) ? maps.owned(e, i, j) : maps.shared(e, i, j);
          }
          const int* row = kMarchingCubesTriangleTable[cubeIndex];
          for (int t = 0; row[t] != -1; t += 3) {
            const int a = edgeVertex[row[t]], b = edgeVertex[row[t + 1]], c = edgeVertex[row[t + 2]];
            if (a == -1 || b == -1 || c == -1) {
              ++slab.holes;
              continue;
            }
            if (input.scalarFieldWinding)
              triangles.push_back({a, b, c});
            else
              triangles.push_back({c, b, a});
          }
        }
      }
      progress();
    }
    slab.lastEdge5 = maps.currentEdge5();
    slab.lastEdge6 = maps.currentEdge6();
  };

  std::vector<std::array<double, 3>> vertices;
  std::vector<std::array<int, 3>> triangles;
  double area = 0;
  try {
    runDynamic(std::max(1, threads), slabCount, 1, [&](int, int first, int end) {
      for (int s = first; s < end; ++s) {
        if (fieldCorners)
          triangulateSlab(slabs[s], double{});
        else
          triangulateSlab(slabs[s], std::int8_t{});
      }
    });
    if (nz >= 2) progress();  // the last slice, which has no cubes either

    // One mesh, in slab order: local indices shifted by the vertices of the slabs before, and
    // the references into the slice before a slab resolved from that slab's last slice.
    std::size_t vertexTotal = 0, triangleTotal = 0;
    std::vector<std::size_t> vertexOffset(slabs.size());
    for (std::size_t s = 0; s < slabs.size(); ++s) {
      vertexOffset[s] = vertexTotal;
      vertexTotal += slabs[s].vertices.size();
      triangleTotal += slabs[s].triangles.size();
    }
    vertices.reserve(vertexTotal);
    triangles.reserve(triangleTotal);
    long long holes = 0;
    for (std::size_t s = 0; s < slabs.size(); ++s) {
      Slab& slab = slabs[s];
      vertices.insert(vertices.end(), slab.vertices.begin(), slab.vertices.end());
      std::vector<std::array<double, 3>>().swap(slab.vertices);
      holes += slab.holes;
      for (const std::array<int, 3>& local : slab.triangles) {
        std::array<int, 3> t;
        bool hole = false;
        for (int c = 0; c < 3; ++c) {
          int v = local[c];
          if (ExternalVertex::is(v)) {
            const Slab& before = slabs[s - 1];
            const int owned = (ExternalVertex::edge6(v) ? before.lastEdge6 : before.lastEdge5)[ExternalVertex::cell(v)];
            hole = hole || owned < 0;
            v = owned < 0 ? -1 : static_cast<int>(vertexOffset[s - 1]) + owned;
          } else {
            v += static_cast<int>(vertexOffset[s]);
          }
          t[c] = v;
        }
        if (hole) {
          ++holes;
          continue;
        }
        triangles.push_back(t);
      }
      std::vector<std::array<int, 3>>().swap(slab.triangles);
    }
    for (long long n = 0; n < holes; ++n) std::cout << WARNING << "Mesh with hole!";
    for (const auto& t : triangles) area += triangleArea(vertices[t[0]], vertices[t[1]], vertices[t[2]]);
  } catch (const std::bad_alloc&) {
    std::cout << ERR << VECTOR_ALLOCATION_MESSAGE;
  }

  // Exact crossings (nearly) at a lattice corner make (nearly) coincident vertices and triangles
  // without area. Edges shorter than the tolerance collapse and flat triangles flip, so the mesh
  // stays closed; the tolerance keeps vertices distinct at the three decimals of the OFF file
  // (two points rounding to the same one are less than sqrt(3) thousandths apart).
  const double tolerance = std::min(2e-3, 0.05 * g.side);
  const DegenerateTriangleReport cleanup = removeDegenerateTriangles(vertices, triangles, tolerance);
  if (cleanup.collapsedEdges + cleanup.flippedEdges > 0) {
    area = 0;
    for (const auto& t : triangles) area += triangleArea(vertices[t[0]], vertices[t[1]], vertices[t[2]]);
    std::cout << INFO << "Removed degenerate triangles: " << cleanup.collapsedEdges << " edges collapsed, "
              << cleanup.flippedEdges << " flipped";
  }
  if (cleanup.remaining > 0)
    std::cout << WARNING << cleanup.remaining << " degenerate triangles could not be removed";
  mesh.vertices.swap(vertices);
  mesh.triangles.swap(triangles);
  mesh.area = area;
  return true;
}

void Surface::triangulate(double isoValue, const std::string& fileName, int threads) {
  const MeshFileFormat format = meshFileFormat(fileName);  // an unknown extension fails before any work
  if (!grid) {
    std::cout << WARNING << "Cannot get surface without Korvane environment!";
    return;
  }
  PhaseTimer timer("marching_cubes");
  MarchingCubesInput input;
  if (accurateTriangulation && scalarFieldMode) {
    input.scalarField = &scalarField;
  } else if (accurateTriangulation) {
    input.dualVertexOutside = &dualVertexOutside;
    input.crossingsX = &edgeIntersectionsX;
    input.crossingsY = &edgeIntersectionsY;
    input.crossingsZ = &edgeIntersectionsZ;
  }
  input.scalarFieldWinding = scalarFieldMode;
  TriangleMesh mesh;
  if (!marchingCubes(*grid, input, isoValue, mesh, threads)) return;
  vertices.swap(mesh.vertices);
  triangles.swap(mesh.triangles);
  surfaceArea = mesh.area;
  std::cout << INFO << "Total, grid conformant, surface area is " << surfaceArea << " [A^2]";
  std::cout << INFO << "Number of vertices " << vertices.size() << " number of triangles " << triangles.size();
  std::cout << INFO << "Writing triangulated surface in " << meshFileFormatName(format) << " file format in "
            << fileName << "...";
  // The caller completes the "..." line with its own "ok!".
  writeMesh(format, fileName, vertices, triangles, threads);
}

double laplacianSmooth(std::vector<std::array<double, 3>>& vertices, const std::vector<std::array<int, 3>>& triangles) {
  const std::size_t nv = vertices.size();
  // Neighbour lists have room for 19 distinct neighbours; further ones are ignored, so a vertex
  // of very high valence is smoothed towards its first 19 neighbours (in triangle order).
  std::vector<int> neighbours(nv * kMaxSmoothingNeighbours);
  std::vector<int> count(nv, 0);
  auto link = [&](int from, int to) {
    int* list = &neighbours[static_cast<std::size_t>(from) * kMaxSmoothingNeighbours];
    int& n = count[from];
    for (int m = 0; m < n; ++m)
      if (list[m] == to) return;
    if (n < kMaxSmoothingNeighbours) list[n++] = to;
  };
  for (const auto& t : triangles) {
    bool valid = true;
    for (int v : t) valid = valid && v >= 0 && static_cast<std::size_t>(v) < nv;
    if (!valid) continue;  // a corrupt index must not reach the neighbour lists
    link(t[0], t[1]);
    link(t[0], t[2]);
    link(t[1], t[0]);
    link(t[1], t[2]);
    link(t[2], t[0]);
    link(t[2], t[1]);
  }
  std::vector<std::array<double, 3>> smoothed(vertices);
  for (std::size_t v = 0; v < nv; ++v) {
    if (count[v] == 0) continue;  // no neighbours: the vertex keeps its position
    double mean[3] = {0, 0, 0};
    const int* list = &neighbours[v * kMaxSmoothingNeighbours];
    for (int m = 0; m < count[v]; ++m)
      for (int d = 0; d < 3; ++d) mean[d] += vertices[list[m]][d];
    for (int d = 0; d < 3; ++d) smoothed[v][d] = (vertices[v][d] + mean[d] / count[v]) / 2;
  }
  vertices.swap(smoothed);
  // The area printed by triangulate is that of the mesh before smoothing; report the one written.
  double area = 0;
  for (const auto& t : triangles) {
    bool valid = true;
    for (int v : t) valid = valid && v >= 0 && static_cast<std::size_t>(v) < nv;
    if (valid) area += triangleArea(vertices[t[0]], vertices[t[1]], vertices[t[2]]);
  }
  return area;
}

void Surface::smoothTriangulation(const std::string& fileName, int threads) {
  const MeshFileFormat format = meshFileFormat(fileName);
  surfaceArea = laplacianSmooth(vertices, triangles);
  std::cout << INFO << "Smoothed surface area is " << surfaceArea << " [A^2]";
  writeMesh(format, fileName, vertices, triangles, threads);
}

}  // namespace varnelo
