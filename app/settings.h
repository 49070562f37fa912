#ifndef VARNELO_APP_SETTINGS_H
#define VARNELO_APP_SETTINGS_H

// The run settings read from the parameter file, with their defaults.

#include <string>

namespace varnelo {

class ConfigFile;

struct Settings {
  std::string surface = "skin";
  std::string surfaceFileName = "mesh.off";
  bool cavityDetectionFilling = false;
  bool saveEpsMaps = false;
  bool buildEpsilonMaps = false;
  bool buildStatusMap = false;
  bool saveBgps = false;
  bool saveStatusMap = false;
  double conditionalVolumeFillingValue = 11.4;
  bool accurateTriangulation = false;
  bool triangulation = false;
  double skinSurfaceParameter = 0.45;
  bool savePovRay = false;
  bool projectBoundaryGridPoints = false;
  double gridScale = 2;
  double gridPerfil = 80;
  std::string xyzrFileName;
  double blobbyness = -2.5;
  bool checkDuplicatedVertices = true;
  unsigned maxMeshAuxiliaryGridSize = 100;
  unsigned maxMeshPatchesPerAuxiliaryGridCell = 250;
  unsigned maxMeshAuxiliaryGrid2dSize = 100;
  unsigned maxMeshPatchesPerAuxiliaryGrid2dCell = 250;
  unsigned maxSesPatchesAuxiliaryGrid2dSize = 50;
  unsigned maxSesPatchesPerAuxiliaryGrid2dCell = 400;
  unsigned maxSesPatchesAuxiliaryGridSize = 100;
  unsigned maxSesPatchesPerAuxiliaryGridCell = 400;
  unsigned maxSkinPatchesAuxiliaryGridSize = 100;
  unsigned maxSkinPatchesPerAuxiliaryGridCell = 400;
  unsigned maxSkinPatchesAuxiliaryGrid2dSize = 50;
  unsigned maxSkinPatchesPerAuxiliaryGrid2dCell = 400;
  int numMsmsFiles = 1;
  bool keepWaterShapedCavities = false;
  double probeRadius = 1.4;
  bool smoothMesh = false;
  int numberThread = -1;
};

// Reads the 36 settings in their fixed order. Throws ConfigFile::key_not_found when
// XYZR_FileName is absent and ConfigFile::bad_value for a value that is not a number.
Settings readSettings(const ConfigFile& config);

}  // namespace varnelo

#endif
