#ifndef VARNELO_GRID_KORVANE_SHARED_H
#define VARNELO_GRID_KORVANE_SHARED_H

// The grid object shared with the solver: atoms, the cubic grid around them and the maps
// computed on it (epsilon maps, status map, idebmap, boundary grid points, cavities).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "grid/atom.h"
#include "grid/atom_file.h"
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

class KorvaneShared {
 public:
  // Loads the atom file and builds the grid; throws Error ("Initialization failed") on failure.
  KorvaneShared(double scale, double perfil, const std::string& atomFile, bool buildEpsilonMaps,
                bool buildStatusMap, const AtomReadOptions& atomOptions = {});
  // Same, from atoms already in memory (at least four of them).
  KorvaneShared(double scale, double perfil, std::vector<Atom> atoms, bool buildEpsilonMaps,
                bool buildStatusMap);
  virtual ~KorvaneShared() = default;

  KorvaneShared(const KorvaneShared&) = delete;
  KorvaneShared& operator=(const KorvaneShared&) = delete;

  // Reads the atom file (any format of grid/atom_file.h). False when the file cannot be opened;
  // a malformed file throws Error.
  bool loadAtoms(const std::string& fileName, const AtomReadOptions& options = {});
  bool buildGrid(double scale, double perfil);
  bool allocateEpsilonMaps();

  // Map files.
  void saveEpsMaps(const std::string& prefix) const;
  void saveStatus(const std::string& prefix) const;
  void saveBGP(const std::string& prefix) const;

  // Flat index of the epsilon entry (i, j, k) of axis d: x fastest, then y, z, then the axis.
  std::size_t epsIndex(int i, int j, int k, int d) const {
    return static_cast<std::size_t>(i) +
           static_cast<std::size_t>(nx) * (j + static_cast<std::size_t>(ny) * (k + static_cast<std::size_t>(nz) * d));
  }
  int& eps(int i, int j, int k, int d) { return epsmap[epsIndex(i, j, k, d)]; }
  int eps(int i, int j, int k, int d) const { return epsmap[epsIndex(i, j, k, d)]; }
  std::size_t debIndex(int i, int j, int k) const {
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(nx) * (j + static_cast<std::size_t>(ny) * k);
  }
  bool hasEpsilonMaps() const { return !epsmap.empty(); }
  bool hasStatusMap() const { return !status.empty(); }

  // Bytes the maps of an N^3 grid need with the given options.
  static double mapBytes(double n, bool epsilonMaps, bool statusMap);

  double scale = 0;
  double perfil = 0;
  bool buildEpsilonMaps = false;
  bool buildStatusMap = false;
  std::vector<int> epsmap;            // 3 * nx * ny * nz entries, empty when not built
  std::vector<int> ibgp;              // 3 per boundary grid point, 0-based grid indices
  std::vector<std::uint8_t> idebmap;  // nx * ny * nz, 1 = outside, 0 = inside
  std::vector<double> scsnor;         // 3 per boundary grid point
  std::vector<double> scspos;         // 3 per boundary grid point
  double rayArea = 0;
  std::vector<double> gridX, gridY, gridZ;
  int nbgp = 0;
  // ibgp, scspos and scsnor exist (they may hold zero points).
  bool boundaryPointsAllocated = false;
  double side = 0;
  int nx = 0, ny = 0, nz = 0;
  Array3D<std::int16_t> status;  // [x][y][z]
  double rmaxdim = 0;
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0, zmin = 0, zmax = 0;
  double baricenter[3] = {0, 0, 0};
  std::vector<Atom> atoms;
  int numAtoms = 0;
  double halfSide = 0;
  std::vector<std::vector<GridIndex>> cavityPoints;
  std::vector<double> cavityVolumes;
  std::vector<bool> cavityFilled;

  // Coordinate of grid index i along axis d.
  double gridCoordinate(int d, int i) const { return d == 0 ? gridX[i] : (d == 1 ? gridY[i] : gridZ[i]); }
  double axisMin(int d) const { return d == 0 ? xmin : (d == 1 ? ymin : zmin); }

 private:
  void initialize(double scale, double perfil);
};

}  // namespace varnelo

#endif
