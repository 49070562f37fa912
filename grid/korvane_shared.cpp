#include "grid/korvane_shared.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <cstdio>
#include <system_error>

#include "grid/console.h"
#include "grid/error.h"

namespace varnelo {

namespace {

Error needFourAtoms() {
  return Error("Varnelo needs at least 4 atoms to work.",
               {"To emulate 4 atoms you can place dummy atoms with null radius", "at the center of the real atoms"});
}

}  // namespace

namespace {
GridRequest perfilRequest(double scale, double perfil) {
  GridRequest request;
  request.scale = scale;
  request.perfil = perfil;
  return request;
}
}  // namespace

KorvaneShared::KorvaneShared(double scale, double perfil, const std::string& atomFile, bool buildEpsilonMaps,
                             bool buildStatusMap, const AtomReadOptions& atomOptions)
    : KorvaneShared(perfilRequest(scale, perfil), atomFile, buildEpsilonMaps, buildStatusMap, atomOptions) {}

KorvaneShared::KorvaneShared(double scale, double perfil, std::vector<Atom> atomList, bool buildEpsilonMaps,
                             bool buildStatusMap)
    : KorvaneShared(perfilRequest(scale, perfil), std::move(atomList), buildEpsilonMaps, buildStatusMap) {}

KorvaneShared::KorvaneShared(const GridRequest& request, const std::string& atomFile, bool buildEpsilonMaps,
                             bool buildStatusMap, const AtomReadOptions& atomOptions)
    : buildEpsilonMaps(buildEpsilonMaps), buildStatusMap(buildStatusMap) {
  std::cout << INFO << "Initialization...";
  std::cout << INFO << "Loading atoms....";
  if (!loadAtoms(atomFile, atomOptions) || !buildGrid(request)) throw Error("Initialization failed");
  std::cout << INFO << "Initialization completed";
}

KorvaneShared::KorvaneShared(const GridRequest& request, std::vector<Atom> atomList, bool buildEpsilonMaps,
                             bool buildStatusMap)
    : buildEpsilonMaps(buildEpsilonMaps), buildStatusMap(buildStatusMap) {
  std::cout << INFO << "Initialization...";
  atoms = std::move(atomList);
  numAtoms = static_cast<int>(atoms.size());
  if (numAtoms < 4) throw needFourAtoms();
  if (!buildGrid(request)) throw Error("Initialization failed");
  std::cout << INFO << "Initialization completed";
}

KorvaneShared::~KorvaneShared() {
  if (mapFill_.joinable()) mapFill_.join();
}

void KorvaneShared::fillDeferredMaps(int workers) {
  if (hasStatusMap())
    parallelFill(status.data(), status.size(), static_cast<std::int16_t>(STATUS_UNCLASSIFIED), workers);
  // Also when the status map will be copied over it: that copy runs in transposed blocks, and
  // faulting in the pages in its order cost more (0.65 s on 667^3 points) than this fill (0.25 s).
  if (!idebmap.empty()) parallelFill(idebmap.data(), idebmap.size(), EpsCode{1}, workers);
}

void KorvaneShared::startMapFill(int workers) {
  if (!mapsUnfilled_ || workers < 1) return;
  mapsUnfilled_ = false;
  try {
    mapFill_ = std::thread([this, workers] { fillDeferredMaps(workers); });
  } catch (const std::system_error&) {
    fillDeferredMaps(workers);  // no thread to be had: fill them here
  }
}

void KorvaneShared::awaitMaps() {
  if (mapFill_.joinable()) mapFill_.join();
  if (!mapsUnfilled_) return;
  mapsUnfilled_ = false;
  fillDeferredMaps(threads);
}

bool KorvaneShared::loadAtoms(const std::string& fileName, const AtomReadOptions& options) {
  if (!std::ifstream(fileName).is_open()) {
    std::cout << WARNING << "Cannot read file " << fileName;
    return false;
  }
  atoms = readAtoms(fileName, options);
  numAtoms = static_cast<int>(atoms.size());
  std::cout << INFO << "Read " << numAtoms << " atoms";
  if (numAtoms < 4) throw needFourAtoms();
  return true;
}

double KorvaneShared::mapBytes(double n, bool epsilonMaps, bool statusMap, bool idebmap) {
  const double points = n * n * n;
  double bytes = 0;
  if (epsilonMaps) bytes += points * (3 * sizeof(EpsCode) + (idebmap ? sizeof(EpsCode) : 0));
  if (statusMap) bytes += points * sizeof(std::int16_t);
  return bytes;
}

MemoryNeed KorvaneShared::memoryNeed(double n, std::size_t atomCount, const GridRequest& request, bool epsilonMaps,
                                     bool statusMap, double boxSide) {
  MemoryNeed need;
  need.maps = mapBytes(n, epsilonMaps, statusMap, request.idebmap);
  need.auxiliary = n * n * n * request.auxiliaryBytesPerPoint;
  // Boundary grid points lie next to the surface: about one per grid cell of surface area, and
  // a protein's surface measures about half the faces of its box (mache: 74,341 points at scale
  // 2 for a 76 A box). Two layers over the faces of a cube of the box's longest side keep a
  // margin of several times; each point holds three grid indices, a projection and a normal.
  const double cells = boxSide * request.scale;
  if (epsilonMaps) need.boundaryPoints = 2 * 6 * cells * cells * (3 * sizeof(int) + 6 * sizeof(double));
  need.model = static_cast<double>(atomCount) * request.modelBytesPerAtom;
  return need;
}

int KorvaneShared::smallestFittingSize(const double low[3], const double high[3], const double center[3],
                                       double margin, double scale) {
  double half = 0;  // largest distance from the centre to a face of the box with its margin
  for (int d = 0; d < 3; ++d) half = std::max({half, high[d] + margin - center[d], center[d] - (low[d] - margin)});
  // The grid spans (N - 1) / scale: N - 1 >= 2 half scale. A relative 1e-12 absorbs the
  // rounding of a box that fits exactly.
  const double steps = std::ceil(2 * half * scale * (1 - 1e-12));
  if (!(steps < 2.0e6)) return std::numeric_limits<int>::max();
  return static_cast<int>(steps) + 1;
}

bool KorvaneShared::buildGrid(double gridScale, double gridPerfil) {
  return buildGrid(perfilRequest(gridScale, gridPerfil));
}

bool KorvaneShared::buildGrid(const GridRequest& request) {
  if (atoms.empty()) {
    std::cout << ERR << "Cannot build grid with no atoms!";
    return false;
  }
  double gridScale = request.scale;
  double gridPerfil = request.perfil;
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
  threads = request.threads;

  double lo[3] = {1e100, 1e100, 1e100};
  double hi[3] = {-1e100, -1e100, -1e100};
  for (const Atom& atom : atoms) {
    for (int d = 0; d < 3; ++d) {
      lo[d] = std::min(lo[d], atom.pos[d] - atom.radius);
      hi[d] = std::max(hi[d], atom.pos[d] + atom.radius);
    }
  }
  if (request.hasExtraBounds) {
    for (int d = 0; d < 3; ++d) {
      if (!std::isfinite(request.extraLow[d]) || !std::isfinite(request.extraHigh[d])) continue;
      lo[d] = std::min(lo[d], request.extraLow[d]);
      hi[d] = std::max(hi[d], request.extraHigh[d]);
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

  for (int d = 0; d < 3; ++d) gridCenter[d] = request.hasCenter ? request.center[d] : baricenter[d];
  for (int d = 0; d < 3; ++d) {
    if (!std::isfinite(gridCenter[d])) throw Error("Grid_Center must be three finite coordinates");
  }

  const double points = std::floor(rmaxdim * (scale * 100 / perfil));
  // The grid needs N^3 map entries; refuse sizes that cannot be indexed or held in memory
  // before anything is allocated.
  if (request.size <= 0 && !(points < 2.0e6)) {
    std::cout << ERR << "Grid of " << points << " points per side is too large";
    return false;
  }
  int n = request.size > 0 ? request.size : static_cast<int>(points);
  if (request.size <= 0 && n % 2 == 0) ++n;
  if (request.size > 0 || request.hasCenter) {
    // An imposed size or centre must still hold the box with the margin perfil gives. The perfil
    // grid spans (floor(rmaxdim scale 100 / perfil) - 1) / scale >= rmaxdim 100 / perfil - 2 / scale,
    // so the margin it has for sure is half the box side times (100 / perfil - 1), less one
    // spacing; with that margin the perfil grid passes its own check. Never less than one
    // spacing, so that the outermost points stay outside the surface.
    const double margin = std::max(rmaxdim * (100 / perfil - 1) / 2 - 1 / scale, 1 / scale);
    const int fitting = smallestFittingSize(lo, hi, gridCenter, margin, scale);
    if (request.size > 0 && n < fitting) {
      std::ostringstream message;
      message << "A grid of " << n << " points per axis cannot hold the molecule with its margin: the smallest "
              << "Grid_Size that fits is " << (fitting == std::numeric_limits<int>::max() ? std::string("too large")
                                                                                           : std::to_string(fitting));
      throw Error(message.str(), {"Increase Grid_Size, move Grid_Center to the molecule, or raise Grid_perfil"});
    }
    if (request.size <= 0 && n < fitting) {
      if (fitting > 2000000) throw Error("Grid_Center is too far from the molecule to hold it in a grid");
      n = fitting % 2 == 0 ? fitting + 1 : fitting;
    }
  }
  std::cout << INFO << "Grid is " << n;
  checkMemory(n, request);

  const double halfSpan = (n - 1) / (2 * scale);
  xmin = gridCenter[0] - halfSpan;
  ymin = gridCenter[1] - halfSpan;
  zmin = gridCenter[2] - halfSpan;
  xmax = gridCenter[0] + halfSpan;
  ymax = gridCenter[1] + halfSpan;
  zmax = gridCenter[2] + halfSpan;
  std::cout << INFO << "MAX " << xmax << " " << ymax << " " << zmax;
  std::cout << INFO << "MIN " << xmin << " " << ymin << " " << zmin;
  std::cout << INFO << "Perfil " << perfil << " %";
  std::cout << INFO << "Rmaxdim " << rmaxdim;
  std::cout << INFO << "Allocating memory...";
  std::cout.flush();

  if (mapFill_.joinable()) mapFill_.join();  // before the maps it fills are replaced
  mapsUnfilled_ = false;
  side = 1 / scale;
  halfSide = side / 2;
  rayArea = side * side;
  status.release();
  MapVector<EpsCode>().swap(epsmap);
  epsRows.release();
  MapVector<EpsCode>().swap(idebmap);
  nx = ny = nz = n;
  gridX.assign(n, 0.0);
  gridY.assign(n, 0.0);
  gridZ.assign(n, 0.0);
  for (int i = 0; i < n; ++i) {
    gridX[i] = xmin + i * side;
    gridY[i] = ymin + i * side;
    gridZ[i] = zmin + i * side;
  }

  if (buildEpsilonMaps) allocateEpsilonMaps(request.threads);
  // A deferred map is allocated as zeros (a large block untouched) and filled later.
  mapsUnfilled_ = request.deferMapFill && (buildStatusMap || (buildEpsilonMaps && request.idebmap));
  if (buildStatusMap)
    status.allocate(nx, ny, nz, mapsUnfilled_ ? std::int16_t{0} : static_cast<std::int16_t>(STATUS_UNCLASSIFIED),
                    request.threads);
  if (buildEpsilonMaps && request.idebmap) {
    const std::size_t points = static_cast<std::size_t>(nx) * ny * nz;
    if (mapsUnfilled_) {
      allocateVector<EpsCode>(idebmap, points, 0, request.threads);
    } else {
      allocateVector<EpsCode>(idebmap, points, 1, request.threads);
    }
  }
  std::cout << "ok!";
  // After the fixed sequence of set-up lines: the exact origin, for anyone placing the maps in
  // space, and what the maps really take.
  char origin[160];
  std::snprintf(origin, sizeof origin, "Grid origin (point 0,0,0) %.17g %.17g %.17g [A]", xmin, ymin, zmin);
  std::cout << INFO << origin;
  const double mapMB = mapBytes(n, buildEpsilonMaps, buildStatusMap, !idebmap.empty()) / (1024.0 * 1024.0);
  if (mapMB > 0) std::cout << INFO << "Allocated " << mapMB << " MB for the maps";
  return true;
}

void KorvaneShared::checkMemory(int n, const GridRequest& request) const {
  GridRequest actual = request;
  actual.scale = scale;
  const MemoryNeed need = memoryNeed(n, atoms.size(), actual, buildEpsilonMaps, buildStatusMap, rmaxdim);
  AvailableMemory available = availableMemory();
  // Under an address-space limit the workers' stacks count too: each reserves its full size.
  const double stacks = workerStackBytes(request.threads);
  const double addressRoom = addressSpaceRoomBytes();
  bool fits = need.total() <= available.bytes;
  if (fits && need.total() + stacks > addressRoom) {
    fits = false;
    available.bytes = std::max(0.0, addressRoom - stacks);
    available.limit = "RLIMIT_AS, less the worker threads' stacks";
  }
  if (fits) return;
  const double mb = 1024.0 * 1024.0;
  std::ostringstream message;
  message.setf(std::ios::fixed);
  message.precision(1);
  message << "A run on a grid of " << n << "^3 points needs about " << need.total() / mb << " MB, more than the "
          << available.bytes / mb << " MB available (" << available.limit << ")";
  std::ostringstream parts;
  parts.setf(std::ios::fixed);
  parts.precision(1);
  parts << "Maps " << need.maps / mb << " MB, auxiliary grids " << need.auxiliary / mb << " MB, boundary points "
        << need.boundaryPoints / mb << " MB, model " << need.model / mb << " MB";
  throw Error(message.str(), {parts.str(), "Reduce Grid_scale or increase Grid_perfil"});
}

bool KorvaneShared::allocateEpsilonMaps(int threads) {
  MapVector<EpsCode>().swap(epsmap);
  allocateVector<EpsCode>(epsmap, 3 * static_cast<std::size_t>(nx) * ny * nz, EPS_OUTSIDE, threads);
  epsRows.reset(ny, nz);
  return true;
}

}  // namespace varnelo
