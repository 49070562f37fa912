// Boundary grid points: grid points where the epsilon value changes along one of the six grid
// edges that meet there, projected on the surface by the workers.

#include <iostream>
#include <vector>

#include "grid/console.h"
#include "surface/surface.h"
#include "surface/workers.h"

namespace varnelo {

namespace {

bool isBoundaryPoint(const KorvaneShared& g, int i, int j, int k) {
  const int v = g.eps(i, j, k, 0);
  return g.eps(i, j, k, 1) != v || g.eps(i, j, k, 2) != v || g.eps(i - 1, j, k, 0) != v ||
         g.eps(i, j - 1, k, 1) != v || g.eps(i, j, k - 1, 2) != v;
}

}  // namespace

void Surface::projectBoundaryGridPoints(int workers) {
  KorvaneShared& g = *grid;
  prepareProjection();
  std::cout << INFO << "Detecting boundary grid points...";
  std::vector<int> found;
  if (g.hasEpsilonMaps()) {
    for (int k = 1; k < g.nz; ++k)
      for (int j = 1; j < g.ny; ++j)
        for (int i = 1; i < g.nx; ++i)
          if (isBoundaryPoint(g, i, j, k)) found.insert(found.end(), {i, j, k});
  } else {
    std::cout << WARNING << "Cannot detect boundary grid points without epsilon maps";
  }
  g.nbgp = static_cast<int>(found.size() / 3);
  allocateVector(g.scspos, found.size(), 0.0);
  allocateVector(g.scsnor, found.size(), 0.0);
  g.ibgp.swap(found);
  g.boundaryPointsAllocated = true;
  std::cout << "ok!";
  std::cout << INFO << "Detected " << g.nbgp << " boundary grid points (bgp)";
  std::cout << INFO << "Scaling bgps...";
  std::cout.flush();
  if (g.scspos.size() < g.ibgp.size() || g.scsnor.size() < g.ibgp.size()) {
    g.nbgp = 0;  // allocation failed: nothing can be projected
    return;
  }
  runBlocks(workers, g.nbgp, [&](int, int first, int end) {
    for (int n = first; n < end; ++n) {
      const double point[3] = {g.gridX[g.ibgp[3 * n]], g.gridY[g.ibgp[3 * n + 1]], g.gridZ[g.ibgp[3 * n + 2]]};
      getProjection(point, &g.scspos[3 * n], &g.scsnor[3 * n]);
    }
  });
  std::cout << "ok!" << std::flush;
}

}  // namespace varnelo
