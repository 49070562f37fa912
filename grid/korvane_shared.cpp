#include "grid/korvane_shared.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "grid/console.h"
#include "grid/error.h"

namespace varnelo {

namespace {

void printNeedFourAtoms() {
  std::cout << ERR << "Varnelo needs at least 4 atoms to work.";
  std::cout << REMARK << "To emulate 4 atoms you can place dummy atoms with null radius";
  std::cout << REMARK << "at the center of the real atoms";
}

}  // namespace

KorvaneShared::KorvaneShared(double scale, double perfil, const std::string& atomFile,
                             bool buildEpsilonMaps, bool buildStatusMap, const AtomReadOptions& atomOptions)
    : buildEpsilonMaps(buildEpsilonMaps), buildStatusMap(buildStatusMap) {
  std::cout << INFO << "Initialization...";
  std::cout << INFO << "Loading atoms....";
  if (!loadAtoms(atomFile, atomOptions) || !buildGrid(scale, perfil)) throw Error("Initialization failed");
  std::cout << INFO << "Initialization completed";
}

KorvaneShared::KorvaneShared(double scale, double perfil, std::vector<Atom> atomList,
                             bool buildEpsilonMaps, bool buildStatusMap)
    : buildEpsilonMaps(buildEpsilonMaps), buildStatusMap(buildStatusMap) {
  std::cout << INFO << "Initialization...";
  atoms = std::move(atomList);
  numAtoms = static_cast<int>(atoms.size());
  if (numAtoms < 4)
    throw Error("Varnelo needs at least 4 atoms to work.",
                {"To emulate 4 atoms you can place dummy atoms with null radius", "at the center of the real atoms"});
  if (!buildGrid(scale, perfil)) throw Error("Initialization failed");
  std::cout << INFO << "Initialization completed";
}

bool KorvaneShared::loadAtoms(const std::string& fileName, const AtomReadOptions& options) {
  if (!std::ifstream(fileName).is_open()) {
    std::cout << WARNING << "Cannot read file " << fileName;
    return false;
  }
  atoms = readAtoms(fileName, options);
  numAtoms = static_cast<int>(atoms.size());
  std::cout << INFO << "Read " << numAtoms << " atoms";
  if (numAtoms < 4) {
    printNeedFourAtoms();
    fatalExit();
  }
  return true;
}

double KorvaneShared::mapBytes(double n, bool epsilonMaps, bool statusMap) {
  const double points = n * n * n;
  double bytes = 0;
  if (epsilonMaps) bytes += points * (3 * sizeof(int) + sizeof(std::uint8_t));
  if (statusMap) bytes += points * sizeof(std::int16_t);
  return bytes;
}

bool KorvaneShared::buildGrid(double gridScale, double gridPerfil) {
  if (atoms.empty()) {
    std::cout << ERR << "Cannot build grid with no atoms!";
    return false;
  }
  if (gridScale < 0) {
    std::cout << WARNING << "Cannot use a <0 scale: setting " << 2;
    gridScale = 2;
  }
  if (gridPerfil < 0 || gridPerfil > 100) {
    std::cout << WARNING << "Perfil is in (0,100). Setting " << 80;
    gridPerfil = 80;
  }
  // A zero (or NaN) scale or perfil would divide by zero below.
  if (!(gridScale > 0) || !std::isfinite(gridScale)) {
    std::cout << ERR << "Grid_scale must be a positive number, got " << gridScale;
    return false;
  }
  if (!(gridPerfil > 0)) {
    std::cout << ERR << "Grid_perfil must be in (0,100], got " << gridPerfil;
    return false;
  }
  scale = gridScale;
  perfil = gridPerfil;

  double lo[3] = {1e100, 1e100, 1e100};
  double hi[3] = {-1e100, -1e100, -1e100};
  for (const Atom& atom : atoms) {
    for (int d = 0; d < 3; ++d) {
      lo[d] = std::min(lo[d], atom.pos[d] - atom.radius);
      hi[d] = std::max(hi[d], atom.pos[d] + atom.radius);
    }
  }
  for (int d = 0; d < 3; ++d) baricenter[d] = (hi[d] + lo[d]) / 2;
  std::cout << INFO << "Geometric baricenter ->  " << baricenter[0] << " " << baricenter[1] << " " << baricenter[2];

  rmaxdim = 0;
  for (int d = 0; d < 3; ++d) {
    rmaxdim = std::max(rmaxdim, std::fabs(hi[d] - baricenter[d]));
    rmaxdim = std::max(rmaxdim, std::fabs(lo[d] - baricenter[d]));
  }
  rmaxdim *= 2;

  const double points = std::floor(rmaxdim * (scale * 100 / perfil));
  // The grid needs N^3 map entries; refuse sizes that cannot be indexed or held in memory
  // before anything is allocated.
  if (!(points < 2.0e6)) {
    std::cout << ERR << "Grid of " << points << " points per side is too large";
    return false;
  }
  int n = static_cast<int>(points);
  if (n % 2 == 0) ++n;
  std::cout << INFO << "Grid is " << n;
  const double needed = mapBytes(n, buildEpsilonMaps, buildStatusMap);
  const double available = static_cast<double>(physicalMemoryBytes());
  if (available > 0 && needed > available) {
    std::cout << ERR << "The maps of a grid of " << n << "^3 points need " << needed / (1024.0 * 1024.0)
              << " MB, more than the " << available / (1024.0 * 1024.0) << " MB of this machine";
    std::cout << REMARK << "Reduce Grid_scale or increase Grid_perfil";
    return false;
  }

  const double halfSpan = (n - 1) / (2 * scale);
  xmin = baricenter[0] - halfSpan;
  ymin = baricenter[1] - halfSpan;
  zmin = baricenter[2] - halfSpan;
  xmax = baricenter[0] + halfSpan;
  ymax = baricenter[1] + halfSpan;
  zmax = baricenter[2] + halfSpan;
  std::cout << INFO << "MAX " << xmax << " " << ymax << " " << zmax;
  std::cout << INFO << "MIN " << xmin << " " << ymin << " " << zmin;
  std::cout << INFO << "Perfil " << perfil << " %";
  std::cout << INFO << "Rmaxdim " << rmaxdim;
  std::cout << INFO << "Allocating memory...";
  std::cout.flush();

  side = 1 / scale;
  halfSide = side / 2;
  rayArea = side * side;
  status.release();
  nx = ny = nz = n;
  gridX.assign(n, 0.0);
  gridY.assign(n, 0.0);
  gridZ.assign(n, 0.0);
  for (int i = 0; i < n; ++i) {
    gridX[i] = xmin + i * side;
    gridY[i] = ymin + i * side;
    gridZ[i] = zmin + i * side;
  }

  bool ok = true;
  if (buildEpsilonMaps) ok = allocateEpsilonMaps();
  if (buildStatusMap) status.allocate(nx, ny, nz, STATUS_UNCLASSIFIED);
  if (buildEpsilonMaps) allocateVector<std::uint8_t>(idebmap, static_cast<std::size_t>(nx) * ny * nz, 1);
  if (!ok) return false;
  std::cout << "ok!";
  return true;
}

bool KorvaneShared::allocateEpsilonMaps() {
  std::vector<int>().swap(epsmap);
  if (!allocateVector<int>(epsmap, 3 * static_cast<std::size_t>(nx) * ny * nz, EPS_OUTSIDE)) {
    std::cout << ERR << "Error allocating epsmap!";
    return false;
  }
  return true;
}

}  // namespace varnelo
