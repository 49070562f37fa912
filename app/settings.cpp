/*
 * Turns a parsed parameter file into a Settings value and suggests the nearest valid name for a
 * misspelled key. readSettings first checks the keys of the file against one fixed list, where a
 * miss costs only a console warning, then reads the settings one by one over their defaults, and
 * finally records which keys were present. Values with a restricted form, such as the grid size,
 * the grid centre and the map formats, are checked here and end in an Error. A setting added to
 * readSettings must also enter the key list, or its key would be reported as unknown although it
 * is read.
 */
#include "app/settings.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <sstream>

#include "app/config_file.h"
#include "grid/console.h"
#include "grid/error.h"

namespace varnelo {

namespace {

// Every key the program reads, in the order of the README's table.
const std::vector<std::string> kKnownKeys = {
    "Surface", "Surface_File_Name", "Cavity_Detection_Filling", "Save_eps_maps", "Build_epsilon_maps",
    "Build_status_map", "Save_bgps", "Save_Status_map", "Conditional_Volume_Filling_Value",
    "Accurate_Triangulation", "Triangulation", "Skin_Surface_Parameter", "Save_PovRay",
    "Project_boundary_grid_points", "Grid_scale", "Grid_perfil", "XYZR_FileName", "Blobbyness",
    "Check_duplicated_vertices", "Max_mesh_auxiliary_grid_size", "Max_mesh_patches_per_auxiliary_grid_cell",
    "Max_mesh_auxiliary_grid_2d_size", "Max_mesh_patches_per_auxiliary_grid_2d_cell",
    "Max_ses_patches_auxiliary_grid_2d_size", "Max_ses_patches_per_auxiliary_grid_2d_cell",
    "Max_ses_patches_auxiliary_grid_size", "Max_ses_patches_per_auxiliary_grid_cell",
    "Max_skin_patches_auxiliary_grid_size", "Max_skin_patches_per_auxiliary_grid_cell",
    "Max_skin_patches_auxiliary_grid_2d_size", "Max_skin_patches_per_auxiliary_grid_2d_cell", "Num_MSMS_files",
    "Keep_Water_Shaped_Cavities", "Probe_Radius", "Smooth_Mesh", "Number_thread",
    // Structure input, grid control and output formats.
    "Radius_File", "Keep_Waters", "Grid_Size", "Grid_Center", "Map_Format", "Epsilon_Inside", "Epsilon_Outside",
    "Triangulation_File_Name"};

// Edit distance with unit costs, where a change of letter case alone costs 1/8: "Grid_Scale" is
// nearer to "Grid_scale" than to any key one real letter away.
double keyDistance(const std::string& a, const std::string& b) {
  // Two rows stand in for the full table: previous[j] is the cost of turning the first i-1
  // characters of a into the first j of b, and current is the row for i. The starting row is pure
  // insertion, so an empty a costs b.size().
  std::vector<double> previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<double>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = static_cast<double>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The characters are held as unsigned char because std::tolower is undefined for negative
      // values other than EOF, which a plain char can give for bytes above 127.
      const unsigned char x = a[i - 1], y = b[j - 1];
      const double change = x == y ? 0.0 : (std::tolower(x) == std::tolower(y) ? 0.125 : 1.0);
      // The three candidates drop a character of a, insert one of b, or change one into the other.
      // "Grid_Scale" against "Grid_scale" follows the last candidate throughout and ends at 0.125,
      // while "Grid_scal" ends at 1 for the missing letter.
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + change});
    }
    previous.swap(current);
  }
  // After the last swap the finished row is in previous, not in current.
  return previous[b.size()];
}

}  // namespace

const std::vector<std::string>& knownSettingKeys() { return kKnownKeys; }

std::string closestSettingKey(const std::string& key) {
  std::string best;
  double bestDistance = 0;
  for (const std::string& known : kKnownKeys) {
    const double d = keyDistance(key, known);
    // An empty best marks the first pass, where bestDistance holds no real distance yet. The
    // strict comparison lets the earlier key in the list win a tie.
    if (best.empty() || d < bestDistance) {
      best = known;
      bestDistance = d;
    }
  }
  return best;
}

Settings readSettings(const ConfigFile& c) {
  // This runs before any value is read, so a misspelled key is still pointed out when a later read
  // throws.
  for (const std::string& key : c.keys())
    if (std::find(kKnownKeys.begin(), kKnownKeys.end(), key) == kKnownKeys.end())
      std::cout << WARNING << "Unknown key " << key << " in " << c.fileName()
                << " is ignored; the closest known key is " << closestSettingKey(key);
  // Each read below passes the member's current value, still its default here, as the fallback for
  // an absent key. The member's type also selects how the text is converted, so changing a type in
  // Settings changes what the file may contain.
  Settings s;
  s.surface = c.read("Surface", s.surface);
  s.surfaceFileName = c.read("Surface_File_Name", s.surfaceFileName);
  s.cavityDetectionFilling = c.read("Cavity_Detection_Filling", s.cavityDetectionFilling);
  s.saveEpsMaps = c.read("Save_eps_maps", s.saveEpsMaps);
  s.buildEpsilonMaps = c.read("Build_epsilon_maps", s.buildEpsilonMaps);
  s.buildStatusMap = c.read("Build_status_map", s.buildStatusMap);
  s.saveBgps = c.read("Save_bgps", s.saveBgps);
  s.saveStatusMap = c.read("Save_Status_map", s.saveStatusMap);
  s.conditionalVolumeFillingValue = c.read("Conditional_Volume_Filling_Value", s.conditionalVolumeFillingValue);
  s.accurateTriangulation = c.read("Accurate_Triangulation", s.accurateTriangulation);
  s.triangulation = c.read("Triangulation", s.triangulation);
  s.skinSurfaceParameter = c.read("Skin_Surface_Parameter", s.skinSurfaceParameter);
  s.savePovRay = c.read("Save_PovRay", s.savePovRay);
  s.projectBoundaryGridPoints = c.read("Project_boundary_grid_points", s.projectBoundaryGridPoints);
  s.gridScale = c.read("Grid_scale", s.gridScale);
  s.gridPerfil = c.read("Grid_perfil", s.gridPerfil);
  // The one read without a fallback, which makes this key mandatory.
  s.xyzrFileName = c.read("XYZR_FileName");
  s.blobbyness = c.read("Blobbyness", s.blobbyness);
  s.checkDuplicatedVertices = c.read("Check_duplicated_vertices", s.checkDuplicatedVertices);
  s.maxMeshAuxiliaryGridSize = c.read("Max_mesh_auxiliary_grid_size", s.maxMeshAuxiliaryGridSize);
  s.maxMeshPatchesPerAuxiliaryGridCell =
      c.read("Max_mesh_patches_per_auxiliary_grid_cell", s.maxMeshPatchesPerAuxiliaryGridCell);
  s.maxMeshAuxiliaryGrid2dSize = c.read("Max_mesh_auxiliary_grid_2d_size", s.maxMeshAuxiliaryGrid2dSize);
  s.maxMeshPatchesPerAuxiliaryGrid2dCell =
      c.read("Max_mesh_patches_per_auxiliary_grid_2d_cell", s.maxMeshPatchesPerAuxiliaryGrid2dCell);
  s.maxSesPatchesAuxiliaryGrid2dSize =
      c.read("Max_ses_patches_auxiliary_grid_2d_size", s.maxSesPatchesAuxiliaryGrid2dSize);
  s.maxSesPatchesPerAuxiliaryGrid2dCell =
      c.read("Max_ses_patches_per_auxiliary_grid_2d_cell", s.maxSesPatchesPerAuxiliaryGrid2dCell);
  s.maxSesPatchesAuxiliaryGridSize = c.read("Max_ses_patches_auxiliary_grid_size", s.maxSesPatchesAuxiliaryGridSize);
  s.maxSesPatchesPerAuxiliaryGridCell =
      c.read("Max_ses_patches_per_auxiliary_grid_cell", s.maxSesPatchesPerAuxiliaryGridCell);
  s.maxSkinPatchesAuxiliaryGridSize =
      c.read("Max_skin_patches_auxiliary_grid_size", s.maxSkinPatchesAuxiliaryGridSize);
  s.maxSkinPatchesPerAuxiliaryGridCell =
      c.read("Max_skin_patches_per_auxiliary_grid_cell", s.maxSkinPatchesPerAuxiliaryGridCell);
  s.maxSkinPatchesAuxiliaryGrid2dSize =
      c.read("Max_skin_patches_auxiliary_grid_2d_size", s.maxSkinPatchesAuxiliaryGrid2dSize);
  s.maxSkinPatchesPerAuxiliaryGrid2dCell =
      c.read("Max_skin_patches_per_auxiliary_grid_2d_cell", s.maxSkinPatchesPerAuxiliaryGrid2dCell);
  s.numMsmsFiles = c.read("Num_MSMS_files", s.numMsmsFiles);
  s.keepWaterShapedCavities = c.read("Keep_Water_Shaped_Cavities", s.keepWaterShapedCavities);
  s.probeRadius = c.read("Probe_Radius", s.probeRadius);
  s.smoothMesh = c.read("Smooth_Mesh", s.smoothMesh);
  s.numberThread = c.read("Number_thread", s.numberThread);

  s.radiusFile = c.read("Radius_File", s.radiusFile);
  s.keepWaters = c.read("Keep_Waters", s.keepWaters);
  s.gridSize = c.read("Grid_Size", s.gridSize);
  // The test applies only when the key is present, because the default of 0 means that Grid_perfil
  // decides the size and would fail it. An explicit 0 is rejected.
  if (c.keyExists("Grid_Size") && s.gridSize < 5)
    throw Error("Grid_Size must be at least 5 points per axis, got " + std::to_string(s.gridSize));
  if (c.keyExists("Grid_Center")) {
    std::istringstream in(c.read("Grid_Center", std::string()));
    std::string rest;
    // The last extraction must fail: "1 2 3" passes, "1 2 3 4" leaves a fourth token in rest and
    // is rejected, and "1,2,3" already stops at the first comma.
    if (!(in >> s.gridCenter[0] >> s.gridCenter[1] >> s.gridCenter[2]) || (in >> rest))
      throw Error("Grid_Center must be three coordinates in Angstrom, got \"" + c.read("Grid_Center", std::string()) +
                  "\"");
    // The flag is needed because the origin is a valid centre, so the coordinates alone cannot
    // show that one was chosen.
    s.hasGridCenter = true;
  }
  if (c.keyExists("Map_Format")) {
    // The default "text" has to go first, or "dx" alone would still write text maps as well.
    s.mapFormats.clear();
    std::stringstream list(c.read("Map_Format", std::string()));
    std::string format;
    // A trailing comma as in "text," adds no item, but "text,,dx" yields an empty one in the
    // middle, which is refused as unknown.
    while (std::getline(list, format, ',')) {
      ConfigFile::trim(format);
      if (format != "text" && format != "dx")
        throw Error("Unknown map format \"" + format + "\" in Map_Format", {"Use text, dx or text,dx"});
      s.mapFormats.push_back(format);
    }
    // An empty value gives the loop no item at all, and without this test the run would go on with
    // no map format.
    if (s.mapFormats.empty()) throw Error("Map_Format names no format", {"Use text, dx or text,dx"});
  }
  s.epsilonInside = c.read("Epsilon_Inside", s.epsilonInside);
  s.epsilonOutside = c.read("Epsilon_Outside", s.epsilonOutside);
  s.triangulationFileName = c.read("Triangulation_File_Name", s.triangulationFileName);

  // Keys are stored exactly as spelled, unknown ones included. The surface factory depends on this
  // set: a per-cell capacity key missing from it leaves the cells unlimited, whatever default the
  // member holds.
  for (const std::string& key : c.keys()) s.keysGiven.insert(key);
  return s;
}

}  // namespace varnelo
