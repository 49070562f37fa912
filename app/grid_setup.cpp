#include "app/grid_setup.h"

#include "mesh/mesh_bounds.h"
#include "surface/workers.h"

namespace varnelo {

GridRequest gridRequestFor(const Settings& s) {
  GridRequest request;
  request.scale = s.gridScale;
  request.perfil = s.gridPerfil;
  request.size = s.gridSize;
  request.hasCenter = s.hasGridCenter;
  request.center = s.gridCenter;
  // The maps are first touched by as many workers as the rays will use.
  request.threads = s.numberThread > 0 ? s.numberThread : availableProcessors();

  MeshBounds bounds;
  bool meshBounds = false;
  if (s.surface == "mesh") meshBounds = meshFileBounds(s.surfaceFileName, bounds, request.threads);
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
  // The model per atom, as measured on mache (8,279 atoms, scale 2, no maps): the skin's mixed
  // complex with its quadrics and indexes about 19 KB, the ses complex about 3.4 KB. Rounded up,
  // so that the guard errs towards refusing a run the kernel would kill.
  if (s.surface == "skin") request.modelBytesPerAtom = 20 * 1024;
  if (s.surface == "ses") request.modelBytesPerAtom = 4 * 1024;
  return request;
}

}  // namespace varnelo
