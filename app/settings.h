#ifndef VARNELO_APP_SETTINGS_H
#define VARNELO_APP_SETTINGS_H

// The run settings read from the parameter file, with their defaults.

#include <array>
#include <set>
#include <string>
#include <vector>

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

  // Structure input (PDB, PQR, mmCIF): radius table and crystal waters.
  std::string radiusFile;  // empty: the built-in table by element
  bool keepWaters = false;
  // Grid control: 0 = the size Grid_perfil gives; hasGridCenter false = centre of the atoms' box.
  int gridSize = 0;
  bool hasGridCenter = false;
  std::array<double, 3> gridCenter = {0, 0, 0};
  // Outputs.
  std::vector<std::string> mapFormats = {"text"};  // "text" and/or "dx"
  bool writesMapFormat(const std::string& format) const {
    for (const std::string& f : mapFormats)
      if (f == format) return true;
    return false;
  }
  double epsilonInside = 2;
  double epsilonOutside = 78.54;
  std::string triangulationFileName = "triangulatedSurf.off";

  // Keys present in the parameter file (or set on the command line), so that a setting left at
  // its default can be told apart from one set to the default value.
  std::set<std::string> keysGiven;
  bool given(const std::string& key) const { return keysGiven.count(key) > 0; }
};

// Reads the settings in their fixed order, warning about keys it does not know. Throws Error when
// XYZR_FileName is absent or a value cannot be read.
Settings readSettings(const ConfigFile& config);
// Every key readSettings reads, and the one nearest to a key it does not know.
const std::vector<std::string>& knownSettingKeys();
std::string closestSettingKey(const std::string& key);

}  // namespace varnelo

#endif
