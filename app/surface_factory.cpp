#include "app/surface_factory.h"

#include <iostream>

#include "grid/console.h"
#if __has_include("mesh/blobby_surface.h")
#define VARNELO_HAS_MESH 1
#include "mesh/blobby_surface.h"
#include "mesh/mesh_surface.h"
#endif
#if __has_include("ses/connolly_surface.h")
#define VARNELO_HAS_SES 1
#include "ses/connolly_surface.h"
#endif
#if __has_include("skin/skin_surface.h")
#define VARNELO_HAS_SKIN 1
#include "skin/skin_surface.h"
#endif
#if __has_include("surface/external_surface.h")
#define VARNELO_HAS_EXTERNAL 1
#include "surface/external_surface.h"
#endif

namespace varnelo {

namespace {

[[noreturn]] void cannotLoad(const Settings& s) {
  std::cout << ERR << "Cannot load " << s.surfaceFileName;
  fatalExit();
}

std::unique_ptr<Surface> createKind(const Settings& s, KorvaneShared* grid, std::string& mapPrefix) {
#ifdef VARNELO_HAS_MESH
  if (s.surface == "mesh" || s.surface == "msms") {
    auto mesh = std::make_unique<MeshSurface>(grid);
    mesh->insideId = 5;
    mesh->maxTrianglesPerAuxCell = static_cast<int>(s.maxMeshPatchesPerAuxiliaryGridCell);
    mesh->maxAuxGridSize = s.maxMeshAuxiliaryGridSize;
    mesh->maxAuxGrid2DSize = s.maxMeshAuxiliaryGrid2dSize;
    mesh->maxTrianglesPerAux2DCell = s.maxMeshPatchesPerAuxiliaryGrid2dCell * s.maxMeshAuxiliaryGrid2dSize;
    if (s.surface == "mesh") {
      if (!mesh->loadSurface(s.surfaceFileName)) cannotLoad(s);
    } else {
      if (!mesh->loadMSMS(s.surfaceFileName, s.numMsmsFiles)) cannotLoad(s);
      mesh->saveSurface("msms.off");
    }
    mapPrefix = s.surfaceFileName;
    return mesh;
  }
#endif
#ifdef VARNELO_HAS_EXTERNAL
  if (s.surface == "external") {
    auto external = std::make_unique<ExternalSurface>(grid);
    external->insideId = 5;
    mapPrefix = "external";
    return external;
  }
#endif
#ifdef VARNELO_HAS_SKIN
  if (s.surface == "skin") {
    auto skin = std::make_unique<SkinSurface>(grid);
    skin->insideId = 5;
    skin->maxAuxGridSize = s.maxSkinPatchesAuxiliaryGridSize;
    skin->maxPatchesPerAuxCell = s.maxSkinPatchesPerAuxiliaryGridCell;
    skin->maxAuxGrid2DSize = s.maxSkinPatchesAuxiliaryGrid2dSize;
    skin->maxPatchesPerAux2DCell = s.maxSkinPatchesPerAuxiliaryGrid2dCell * s.maxSkinPatchesAuxiliaryGrid2dSize;
    skin->setShrinkFactor(s.skinSurfaceParameter);
    skin->savePovRay = s.savePovRay;
    mapPrefix = "skin";
    return skin;
  }
#endif
#ifdef VARNELO_HAS_SES
  if (s.surface == "ses") {
    auto ses = std::make_unique<ConnollySurface>(grid);
    ses->insideId = 5;
    ses->maxAuxGridSize = s.maxSesPatchesAuxiliaryGridSize;
    ses->maxPatchesPerAuxCell = s.maxSesPatchesPerAuxiliaryGridCell;
    ses->maxAuxGrid2DSize = s.maxSesPatchesAuxiliaryGrid2dSize;
    ses->maxPatchesPerAux2DCell = s.maxSesPatchesPerAuxiliaryGrid2dCell * s.maxSesPatchesAuxiliaryGrid2dSize;
    ses->setProbeRadius(s.probeRadius);
    ses->savePovRay = s.savePovRay;
    mapPrefix = "ses";
    return ses;
  }
#endif
#ifdef VARNELO_HAS_MESH
  if (s.surface == "blobby") {
    auto blobby = std::make_unique<BlobbySurface>(grid);
    blobby->insideId = 5;
    blobby->maxTrianglesPerAuxCell = static_cast<int>(s.maxMeshPatchesPerAuxiliaryGridCell);
    blobby->maxAuxGridSize = s.maxMeshAuxiliaryGridSize;
    blobby->maxAuxGrid2DSize = s.maxMeshAuxiliaryGrid2dSize;
    blobby->maxTrianglesPerAux2DCell = s.maxMeshPatchesPerAuxiliaryGrid2dCell * s.maxMeshAuxiliaryGrid2dSize;
    blobby->setBlobbyness(s.blobbyness);
    mapPrefix = "blobby";
    return blobby;
  }
#endif
  (void)grid;
  (void)mapPrefix;
  std::cout << ERR << "Unknown surface";
  fatalExit();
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
