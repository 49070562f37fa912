#ifndef VARNELO_GRID_KORVANE_SHARED_H
#define VARNELO_GRID_KORVANE_SHARED_H

// The grid object shared with the solver: atoms, the cubic grid around them and the maps
// computed on it (epsilon maps, status map, idebmap, boundary grid points, cavities).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "grid/atom.h"
#include "grid/atom_file.h"
#include "grid/epsilon_rows.h"
#include "grid/memory.h"

namespace varnelo {

// Map codes.
constexpr int EPS_OUTSIDE = 0;
constexpr std::int16_t STATUS_UNCLASSIFIED = 2;
constexpr std::int16_t STATUS_INSIDE = -1;
constexpr std::int16_t STATUS_BULK = 3;
constexpr std::int16_t STATUS_FIRST_CAVITY = 4;
constexpr std::int16_t STATUS_SHAPE_MARK = -10;

using GridIndex = std::array<int, 3>;

// One epsilon map or idebmap entry. Epsilon entries hold the inside id of the surface (1..255)
// or EPS_OUTSIDE; a byte carries them and keeps the maps at a quarter of an int's size.
using EpsCode = std::uint8_t;
constexpr int EPS_CODE_MAX = 255;

// Estimated model memory per atom (surface complex, patch lists, indexes), used when weighing a
// run against the memory that is available before anything large is allocated.
constexpr double MODEL_BYTES_PER_ATOM = 1024;

// What the grid should be. Without a size the grid holds the molecule's box at Grid_perfil
// percent of its side (the size is then odd, so that the centre is a grid point); with a size
// the grid has exactly `size` points per axis at 1/scale spacing. Without a centre the grid is
// centred on the box. The box is the atoms' box, grown to hold `extraBounds` when given (a mesh
// that reaches outside the atoms). A grid whose size or centre is imposed must hold the box plus
// a margin on every side: the margin the perfil grid has for sure (the box side times
// (100/perfil - 1) / 2, less the one spacing its rounding down may take), and at least one grid
// spacing, so that the outermost layer of points is outside the surface. With a centre and no
// size, the perfil grid grows as needed to hold the box with that margin.
struct GridRequest {
  double scale = 2;
  double perfil = 80;
  int size = 0;  // points per axis, 0 = from perfil
  bool hasCenter = false;
  std::array<double, 3> center = {0, 0, 0};
  bool hasExtraBounds = false;
  std::array<double, 3> extraLow = {0, 0, 0}, extraHigh = {0, 0, 0};
  // Memory the surface kind needs beyond the maps: per grid point and per atom.
  double auxiliaryBytesPerPoint = 0;
  double modelBytesPerAtom = MODEL_BYTES_PER_ATOM;
  // Workers of the map allocation (-1 = one per hardware thread).
  int threads = -1;
  // The maps that start out other than zero are left for KorvaneShared::startMapFill to fill.
  bool deferMapFill = false;
  // Whether the epsilon maps come with the idebmap. It is for a solver that shares this object;
  // no file carries it, so a run that only writes files leaves it out (n^3 bytes: 717 MB on a
  // 895^3 grid).
  bool idebmap = true;
};

// What a grid of n^3 points needs in memory, by part, in bytes.
struct MemoryNeed {
  double maps = 0;            // epsilon maps, idebmap, status map
  double auxiliary = 0;       // per-point arrays of the surface kind
  double boundaryPoints = 0;  // estimated boundary grid points with projections and normals
  double model = 0;           // per-atom model
  double total() const { return maps + auxiliary + boundaryPoints + model; }
};

// The parts of the grid object, each its own type so that code can say which part it reads.
// KorvaneShared derives from them all, so every field keeps its plain name (g.nx, g.epsmap).

// The atoms the grid is laid around.
struct GridAtoms {
  std::vector<Atom> atoms;
  int numAtoms = 0;
  // The atoms' box (and the extra bounds when given), its longest side and its centre; the
  // auxiliary grids of the surface kinds are laid around the centre.
  double rmaxdim = 0;
  double baricenter[3] = {0, 0, 0};
};

// nx x ny x nz points of spacing `side` = 1 / scale; (xmin, ymin, zmin) is point (0, 0, 0) and
// gridX/Y/Z[i] the coordinates of index i on each axis.
struct GridGeometry {
  double scale = 0;
  double perfil = 0;
  int nx = 0, ny = 0, nz = 0;
  double side = 0;
  double halfSide = 0;
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0, zmin = 0, zmax = 0;
  std::vector<double> gridX, gridY, gridZ;
  // Centre of the grid: Grid_Center when given, else the baricenter.
  double gridCenter[3] = {0, 0, 0};
  double rayArea = 0;  // cross-section of one ray, for the volume estimate

  // Coordinate of grid index i along axis d.
  double gridCoordinate(int d, int i) const { return d == 0 ? gridX[i] : (d == 1 ? gridY[i] : gridZ[i]); }
  double axisMin(int d) const { return d == 0 ? xmin : (d == 1 ? ymin : zmin); }
  // Coordinates of grid point (0, 0, 0): point (i, j, k) is at origin + side * (i, j, k).
  std::array<double, 3> origin() const { return {xmin, ymin, zmin}; }
};

// The maps, in their narrowest types; the files keep their own formats.
struct GridMaps {
  MapVector<EpsCode> epsmap;  // 3 * nx * ny * nz entries, empty when not built
  // The rows (j, k) of epsmap that may hold an inside entry: a writer of inside entries marks
  // their rows (grid/epsilon_rows.h), and whole-map readers skip the rows left unmarked.
  EpsilonRowMarks epsRows;
  MapVector<EpsCode> idebmap;    // nx * ny * nz, 1 = outside, 0 = inside
  Array3D<std::int16_t> status;  // [x][y][z]

  bool hasEpsilonMaps() const { return !epsmap.empty(); }
  bool hasStatusMap() const { return !status.empty(); }
};

// The boundary grid points with their projections on the surface and the normals there.
struct BoundaryGridPoints {
  int nbgp = 0;
  // Map storage, so that a large array is first touched by the workers that fill it.
  MapVector<int> ibgp;       // 3 per boundary grid point, 0-based grid indices
  MapVector<double> scspos;  // 3 per boundary grid point: its projection on the surface
  MapVector<double> scsnor;  // 3 per boundary grid point: the outward normal there
  // ibgp, scspos and scsnor exist (they may hold zero points).
  bool boundaryPointsAllocated = false;
};

// The cavities: the grid points of each, its volume, and whether it was filled.
struct GridCavities {
  std::vector<std::vector<GridIndex>> cavityPoints;
  std::vector<double> cavityVolumes;
  std::vector<bool> cavityFilled;
};

class KorvaneShared : public GridAtoms, public GridGeometry, public GridMaps, public BoundaryGridPoints,
                      public GridCavities {
 public:
  // Loads the atom file and builds the grid; throws Error ("Initialization failed") on failure.
  KorvaneShared(double scale, double perfil, const std::string& atomFile, bool buildEpsilonMaps,
                bool buildStatusMap, const AtomReadOptions& atomOptions = {});
  // Same, from atoms already in memory (at least four of them).
  KorvaneShared(double scale, double perfil, std::vector<Atom> atoms, bool buildEpsilonMaps,
                bool buildStatusMap);
  virtual ~KorvaneShared();

  KorvaneShared(const KorvaneShared&) = delete;
  KorvaneShared& operator=(const KorvaneShared&) = delete;

  // Grid as requested, from the atom file or from atoms already in memory; throws Error when the request cannot be met.
  KorvaneShared(const GridRequest& request, const std::string& atomFile, bool buildEpsilonMaps, bool buildStatusMap,
                const AtomReadOptions& atomOptions = {});
  KorvaneShared(const GridRequest& request, std::vector<Atom> atoms, bool buildEpsilonMaps, bool buildStatusMap);

  // Reads the atom file (any format of grid/atom_file.h). False when the file cannot be opened;
  // a malformed file throws Error.
  bool loadAtoms(const std::string& fileName, const AtomReadOptions& options = {});
  bool buildGrid(double scale, double perfil);
  // Sizes the grid and allocates its maps. Returns false (with the message printed) for the
  // faults of the perfil path kept from older versions; throws Error for a request that cannot
  // be met (a grid too small for the molecule, more memory than is available).
  bool buildGrid(const GridRequest& request);
  bool allocateEpsilonMaps(int threads = -1);

  // The maps that start out other than zero, the status map ("unclassified") and the idebmap
  // ("outside"), of a grid built with GridRequest::deferMapFill are filled by `threads` workers
  // of their own (none: nothing starts) beside whatever this thread does next: the driver starts
  // the fill before the surface build, whose triangulation runs on one thread (on 667^3 points
  // the status map is 600 MB, the idebmap 300 MB). awaitMaps() returns once they are filled,
  // doing the fill itself when none was started; until then nothing may touch these two maps. The
  // ray casting, a new grid and the destructor wait for the fill as well.
  void startMapFill(int threads);
  void awaitMaps();

  // Map files.
  void saveEpsMaps(const std::string& prefix) const;
  void saveStatus(const std::string& prefix) const;
  void saveBGP(const std::string& prefix) const;

  // Flat index of the epsilon entry (i, j, k) of axis d: x fastest, then y, z, then the axis.
  std::size_t epsIndex(int i, int j, int k, int d) const {
    return static_cast<std::size_t>(i) +
           static_cast<std::size_t>(nx) * (j + static_cast<std::size_t>(ny) * (k + static_cast<std::size_t>(nz) * d));
  }
  EpsCode& eps(int i, int j, int k, int d) { return epsmap[epsIndex(i, j, k, d)]; }
  int eps(int i, int j, int k, int d) const { return epsmap[epsIndex(i, j, k, d)]; }
  std::size_t debIndex(int i, int j, int k) const {
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(nx) * (j + static_cast<std::size_t>(ny) * k);
  }

  // Bytes the maps of an N^3 grid need with the given options.
  static double mapBytes(double n, bool epsilonMaps, bool statusMap, bool idebmap = true);
  // Everything large a run on an n^3 grid allocates, as far as it can be told up front, for a
  // molecule whose box has `boxSide` as its longest side.
  static MemoryNeed memoryNeed(double n, std::size_t atomCount, const GridRequest& request, bool epsilonMaps,
                               bool statusMap, double boxSide);
  // Smallest number of points per axis of a grid of spacing 1/scale centred at `center` that
  // holds [low - margin, high + margin] on every axis.
  static int smallestFittingSize(const double low[3], const double high[3], const double center[3], double margin,
                                 double scale);

  // Run options.
  // Workers of the grid's own bulk work (map allocation, map writers): -1 = one per hardware thread.
  int threads = -1;
  bool buildEpsilonMaps = false;
  bool buildStatusMap = false;

 private:
  void initialize(double scale, double perfil);
  void fillDeferredMaps(int threads);
  bool mapsUnfilled_ = false;  // allocated, zero, and no fill started
  std::thread mapFill_;
  // Throws Error when a run on an n^3 grid needs more memory than is available.
  void checkMemory(int n, const GridRequest& request) const;
};

}  // namespace varnelo

#endif
