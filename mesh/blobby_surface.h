#ifndef VARNELO_MESH_BLOBBY_SURFACE_H
#define VARNELO_MESH_BLOBBY_SURFACE_H

// The blobby surface: the level set at 1 of a sum of Gaussian atom contributions
// exp(B (|Q - C|^2 / r^2 - 1)), triangulated into "blobby.off" and then used as a mesh.

#include "mesh/mesh_surface.h"

namespace varnelo {

class BlobbySurface : public MeshSurface {
 public:
  static constexpr double kDefaultBlobbyness = -2.5;

  explicit BlobbySurface(KorvaneShared* grid) : MeshSurface(grid) {}

  bool buildSurface() override;
  void reportSummary() override;

  // B must be strictly negative (and finite); anything else is replaced by the default.
  void setBlobbyness(double value);
  double blobbyness() const { return blobbyness_; }
  double cutOffDistance() const { return cutOffDistance_; }

  // Adds every atom's contribution to scalarField (already allocated on the grid, zeroed).
  void accumulateField(int neighbourPoints);

 private:
  double blobbyness_ = kDefaultBlobbyness;
  double cutOffDistance_ = 6.0;
};

}  // namespace varnelo

#endif
