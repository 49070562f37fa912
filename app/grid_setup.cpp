#include "app/grid_setup.h"

#include "mesh/mesh_bounds.h"

namespace varnelo {

GridRequest gridRequestFor(const Settings& s) {
  GridRequest request;
  request.scale = s.gridScale;
  request.perfil = s.gridPerfil;
  request.size = s.gridSize;
  request.hasCenter = s.hasGridCenter;
  request.center = s.gridCenter;
  request.threads = s.numberThread;

  MeshBounds bounds;
  bool meshBounds = false;
  if (s.surface == "mesh") meshBounds = meshFileBounds(s.surfaceFileName, bounds);
  if (s.surface == "msms") meshBounds = msmsFileBounds(s.surfaceFileName, s.numMsmsFiles, bounds);
  if (meshBounds) {
    request.hasExtraBounds = true;
    request.extraLow = bounds.low;
    request.extraHigh = bounds.high;
  }

  // Per-point arrays beyond the maps: the blobby kind's scalar field (a double per point) and
  // the accurate triangulation's dual-vertex flags (a byte per point).
  if (s.surface == "blobby") request.auxiliaryBytesPerPoint += sizeof(double);
  if (s.accurateTriangulation) request.auxiliaryBytesPerPoint += 1;
  return request;
}

}  // namespace varnelo
