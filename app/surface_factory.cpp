#include "app/surface_factory.h"

#include <iostream>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/output_paths.h"
#include "mesh/blobby_surface.h"
#include "mesh/mesh_surface.h"
#include "ses/connolly_surface.h"
#include "skin/skin_surface.h"
#include "surface/auxiliary_grid_size.h"
#include "surface/external_surface.h"
#include "surface/patch_index.h"

namespace varnelo {

namespace {

[[noreturn]] void cannotLoad(const Settings& s) { throw Error("Cannot load " + s.surfaceFileName); }

// The mesh kinds' auxiliary grids; the 2D capacity is the per-cell setting times the 2D grid
// side, because a 2D cell spans the whole grid along the rays.
// A capacity key that was not set leaves the cells unlimited, and a size key that was not set lets
// the kind size its grid from the input.
void setMeshCapacities(MeshSurface& mesh, const Settings& s) {
  mesh.maxTrianglesPerAuxCell = s.given("Max_mesh_patches_per_auxiliary_grid_cell")
                                    ? static_cast<int>(s.maxMeshPatchesPerAuxiliaryGridCell)
                                    : -1;
  mesh.maxAuxGridSize = s.maxMeshAuxiliaryGridSize;
  mesh.maxAuxGrid2DSize = s.maxMeshAuxiliaryGrid2dSize;
  mesh.maxTrianglesPerAux2DCell = s.given("Max_mesh_patches_per_auxiliary_grid_2d_cell")
                                      ? s.maxMeshPatchesPerAuxiliaryGrid2dCell * s.maxMeshAuxiliaryGrid2dSize
                                      : UNLIMITED_CELL_CAPACITY;
  mesh.sizeAuxGridFromInput = !s.given("Max_mesh_auxiliary_grid_size");
  mesh.sizeAuxGrid2DFromInput = !s.given("Max_mesh_auxiliary_grid_2d_size");
  mesh.buildThreads = modelWorkers(s.numberThread);
}

// The analytical kinds' auxiliary grids, with the same 2D capacity rule.
template <class Kind>
void setPatchCapacities(Kind& kind, const Settings& s, const std::string& name, unsigned size3D, unsigned perCell3D,
                        unsigned size2D, unsigned perCell2D) {
  const std::string key = "Max_" + name + "_patches";
  kind.maxAuxGridSize = size3D;
  kind.maxPatchesPerAuxCell = s.given(key + "_per_auxiliary_grid_cell") ? perCell3D : UNLIMITED_CELL_CAPACITY;
  kind.maxAuxGrid2DSize = size2D;
  kind.maxPatchesPerAux2DCell =
      s.given(key + "_per_auxiliary_grid_2d_cell") ? perCell2D * size2D : UNLIMITED_CELL_CAPACITY;
  kind.sizeAuxGridFromInput = !s.given(key + "_auxiliary_grid_size");
  kind.sizeAuxGrid2DFromInput = !s.given(key + "_auxiliary_grid_2d_size");
  kind.buildThreads = modelWorkers(s.numberThread);
}

std::unique_ptr<Surface> createKind(const Settings& s, KorvaneShared* grid, std::string& mapPrefix) {
  if (s.surface == "mesh" || s.surface == "msms") {
    auto mesh = std::make_unique<MeshSurface>(grid);
    mesh->insideId = 5;
    setMeshCapacities(*mesh, s);
    if (s.surface == "mesh") {
      if (!mesh->loadSurface(s.surfaceFileName)) cannotLoad(s);
    } else {
      if (!mesh->loadMSMS(s.surfaceFileName, s.numMsmsFiles)) cannotLoad(s);
      if (!mesh->saveSurface(outputPath("msms.off"))) throw Error("Cannot write file " + outputPath("msms.off"));
    }
    mapPrefix = s.surfaceFileName;
    return mesh;
  }
  if (s.surface == "external") {
    auto external = std::make_unique<ExternalSurface>(grid);
    external->insideId = 5;
    // The maps to read are named like the ones a run saves: "P.epsmapx.txt" for the prefix P
    // given as Surface_File_Name. Its default names a mesh file, not a map set, so without the
    // key only the unprefixed names are read.
    if (s.given("Surface_File_Name")) external->filePrefix = s.surfaceFileName;
    mapPrefix = "external";
    return external;
  }
  if (s.surface == "skin") {
    auto skin = std::make_unique<SkinSurface>(grid);
    skin->insideId = 5;
    setPatchCapacities(*skin, s, "skin", s.maxSkinPatchesAuxiliaryGridSize, s.maxSkinPatchesPerAuxiliaryGridCell,
                       s.maxSkinPatchesAuxiliaryGrid2dSize, s.maxSkinPatchesPerAuxiliaryGrid2dCell);
    skin->setShrinkFactor(s.skinSurfaceParameter);
    skin->savePovRay = s.savePovRay;
    mapPrefix = "skin";
    return skin;
  }
  if (s.surface == "ses") {
    auto ses = std::make_unique<ConnollySurface>(grid);
    ses->insideId = 5;
    setPatchCapacities(*ses, s, "ses", s.maxSesPatchesAuxiliaryGridSize, s.maxSesPatchesPerAuxiliaryGridCell,
                       s.maxSesPatchesAuxiliaryGrid2dSize, s.maxSesPatchesPerAuxiliaryGrid2dCell);
    ses->setProbeRadius(s.probeRadius);
    ses->savePovRay = s.savePovRay;
    mapPrefix = "ses";
    return ses;
  }
  if (s.surface == "blobby") {
    auto blobby = std::make_unique<BlobbySurface>(grid);
    blobby->insideId = 5;
    setMeshCapacities(*blobby, s);
    blobby->setBlobbyness(s.blobbyness);
    mapPrefix = "blobby";
    return blobby;
  }
  throw Error("Unknown surface");
}

}  // namespace

std::unique_ptr<Surface> createSurface(const Settings& s, KorvaneShared* grid, std::string& mapPrefix) {
  std::unique_ptr<Surface> surface = createKind(s, grid, mapPrefix);
  surface->projectBGP = s.projectBoundaryGridPoints;
  surface->checkDuplicatedVertices = s.checkDuplicatedVertices;
  surface->accurateTriangulation = s.accurateTriangulation;
  surface->keepWaterShapedCavities = s.keepWaterShapedCavities;
  surface->setProbeRadius(s.probeRadius);
  surface->setSmoothing(s.smoothMesh);
  return surface;
}

}  // namespace varnelo
