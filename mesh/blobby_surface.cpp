/*
 * Sums one Gaussian term per atom over the grid, extracts the level set at 1 as a mesh file and
 * loads that file back, so the result is used like a mesh read from disk. buildSurface drives the
 * sequence: it allocates scalarField zeroed, has accumulateField add to it, and frees it once
 * triangulate has run. Blobbyness shapes the sum, so it has to be set before the build.
 */
#include "mesh/blobby_surface.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/output_paths.h"
#include "grid/numeric.h"

namespace varnelo {

void BlobbySurface::setBlobbyness(double value) {
  // The negated comparison refuses NaN as well as zero and positive values; the finiteness test
  // catches minus infinity.
  if (!(value < 0) || !std::isfinite(value)) {
    std::cout << WARNING << "Blobbyness is always a stricly negative real: setting " << kDefaultBlobbyness;
    value = kDefaultBlobbyness;
  }
  blobbyness_ = value;
}

void BlobbySurface::reportSummary() {
  std::cout << INFO << "Blobbyness value " << blobbyness_;
  std::cout << INFO << "Cut-off distance " << cutOffDistance_ << " [A]";
}

void BlobbySurface::accumulateField(int n) {
  const KorvaneShared& g = *grid;
  const int dims[3] = {g.nx, g.ny, g.nz};
  const double mins[3] = {g.xmin, g.ymin, g.zmin};
  char progress[128];
  for (int a = 0; a < g.numAtoms; ++a) {
    const float percent = static_cast<float>(a + 1) / g.numAtoms * 100;
    std::snprintf(progress, sizeof progress, "\r%sBlobby %.2f%%        ", INFO_TAG, percent);
    std::cout << progress << std::flush;

    const Atom& atom = g.atoms[a];
    // A point atom has no extent and adds nothing (its term would divide by zero).
    if (!(atom.radius != 0)) continue;
    // The exponent is zero at a distance equal to the radius, so a lone atom contributes exactly 1
    // there. With B = -2.5, its term at twice the radius is exp(-7.5), about 0.0006.
    const double inverseR2 = 1 / (atom.radius * atom.radius);
    int from[3], to[3];
    for (int d = 0; d < 3; ++d) {
      // Window [A - n, A + n) around the nearest grid index, clipped to the grid; computed in
      // double so that far-away centres cannot overflow the conversion.
      const double centre = roundNearest((atom.pos[d] - mins[d]) / g.side);
      // With centre 5 and n = 12 the window is 0 to 17; an atom far outside the grid gets from
      // equal to to, and the loops below do nothing.
      from[d] = static_cast<int>(std::max(0.0, std::min(centre - n, static_cast<double>(dims[d]))));
      to[d] = static_cast<int>(std::max(0.0, std::min(centre + n, static_cast<double>(dims[d]))));
    }
    for (int u = from[0]; u < to[0]; ++u) {
      const double dx = g.gridX[u] - g.halfSide - atom.pos[0];
      for (int v = from[1]; v < to[1]; ++v) {
        const double dy = g.gridY[v] - g.halfSide - atom.pos[1];
        for (int w = from[2]; w < to[2]; ++w) {
          const double dz = g.gridZ[w] - g.halfSide - atom.pos[2];
          const double r2 = dx * dx + dy * dy + dz * dz;
          scalarField(u, v, w) += std::exp(blobbyness_ * (r2 * inverseR2 - 1));
        }
      }
    }
  }
}

bool BlobbySurface::buildSurface() {
  // Rounds the cut-off to whole grid steps: 6 A at a side of 0.5 gives n = 12.
  const int n = static_cast<int>(cutOffDistance_ / grid->side + 0.5);
  std::cout << INFO << "Using cut-off " << cutOffDistance_ << " num neighbour grid points " << n;

  scalarField.release();
  if (!scalarField.allocate(grid->nx, grid->ny, grid->nz, 0.0)) throw Error("Cannot allocate scalar field!");
  std::cout << "\n";
  accumulateField(n);

  // These base class settings are switched for this triangulation and put back afterwards, so the
  // caller's choice of accuracy survives the build.
  const bool savedAccurate = accurateTriangulation;
  accurateTriangulation = true;
  scalarFieldMode = true;
  const std::string meshFile = outputPath("blobby.off");
  triangulate(1.0, meshFile, buildThreads);
  if (smoothingEnabled()) {
    std::cout << INFO << "Smoothing blobby surface...";
    smoothTriangulation(meshFile);
  }
  scalarFieldMode = false;
  accurateTriangulation = savedAccurate;
  std::cout << "ok!";

  scalarField.release();
  // A field that never reaches the level (all radii zero) gives an empty mesh: no surface, volume 0.
  const bool emptyMesh = triangles.empty();
  // Swapping with a temporary releases the memory, which clear() need not do; emptyMesh must be
  // taken before this.
  std::vector<std::array<int, 3>>().swap(triangles);
  std::vector<std::array<double, 3>>().swap(vertices);
  surfaceArea = 0;
  volume = 0;

  if (!loadSurface(meshFile) && !emptyMesh) throw Error("Cannot load " + meshFile);
  MeshSurface::reportSummary();
  return true;
}

}  // namespace varnelo
