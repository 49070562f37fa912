#include "app/driver.h"

#include <ctime>
#include <iostream>
#include <memory>
#include <string>

#include "app/config_file.h"
#include "app/settings.h"
#include "app/surface_factory.h"
#include "grid/console.h"
#include "grid/korvane_shared.h"

namespace varnelo {

namespace {

[[noreturn]] void inconsistent(const char* error, const char* remark) {
  std::cout << ERR << error;
  std::cout << REMARK << remark;
  std::cout << "\n";
  fatalExit();
}

void checkConsistency(const Settings& s) {
  if (!s.buildEpsilonMaps) {
    if (s.saveEpsMaps)
      inconsistent("Asked to save epsmap without builiding it", "Please set Build_epsilon_maps = true");
    if (s.projectBoundaryGridPoints)
      inconsistent("Cannot project boundary grid points without an epsilon map.",
                   "Please set Build_epsilon_maps = true");
  }
  if (s.triangulation && !s.accurateTriangulation && !s.buildStatusMap)
    inconsistent("If non analytical triangulation is enabled status map is needed.",
                 "Please set Build_status_map = true");
  if (s.cavityDetectionFilling && !s.buildStatusMap)
    inconsistent("If cavity detection is enabled status map is needed.", "Please set Build_status_map = true");
  // Zero or negative thread counts other than -1 leave no way to split the rows.
  if (s.numberThread == 0 || s.numberThread < -1)
    inconsistent("Number_thread must be -1 (one thread per core) or a positive number.",
                 "Please set Number_thread = -1 or a count of threads");
}

double secondsSince(std::time_t start) { return static_cast<double>(std::time(nullptr) - start); }

}  // namespace

int runDriver(int argc, char** argv) {
  std::cout << "\n\n" << INFO << "Starting " << PROGRAM_NAME << " version " << PROGRAM_VERSION;
  if (!openErrorLog()) std::cout << WARNING << "Cannot open stderror.txt";

  std::string parameterFile = "surfaceConfiguration.prm";
  if (argc >= 2) parameterFile = argv[1];
  if (argc > 2) std::cout << WARNING << "Ignoring additional non required parameters";

  std::unique_ptr<ConfigFile> config;
  try {
    config = std::make_unique<ConfigFile>(parameterFile, "=", "#", "EndConfigFile");
  } catch (...) {
    std::cout << ERR << "Cannot read " << parameterFile;
    fatalExit();
  }
  Settings settings;
  try {
    settings = readSettings(*config);
  } catch (const ConfigFile::key_not_found& missing) {
    std::cout << ERR << "Missing required key " << missing.key << " in " << parameterFile;
    fatalExit();
  } catch (const ConfigFile::bad_value& bad) {
    std::cout << ERR << "Cannot read value \"" << bad.value << "\" of key " << bad.key << " in " << parameterFile;
    fatalExit();
  }
  checkConsistency(settings);

  auto grid = std::make_unique<KorvaneShared>(settings.gridScale, settings.gridPerfil, settings.xyzrFileName,
                                              settings.buildEpsilonMaps, settings.buildStatusMap);
  std::string mapPrefix;
  std::unique_ptr<Surface> surface = createSurface(settings, grid.get(), mapPrefix);

  const std::time_t started = std::time(nullptr);
  surface->buildSurface();
  surface->computeGridMaps(settings.cavityDetectionFilling, settings.conditionalVolumeFillingValue,
                           settings.numberThread);
  std::cout << INFO << "Surface computation time.. " << secondsSince(started) << " [s]";
  std::cout << INFO << "Estimated volume by averaged triple ray-casting " << surface->getVolume() << " [A^3]";

  // One announced step: "<text>..." completed by "ok!" when the save returns.
  const auto save = [&](bool asked, const char* announcement, void (KorvaneShared::*saver)(const std::string&) const) {
    if (!asked) return;
    std::cout << INFO << announcement << std::flush;
    (grid.get()->*saver)(mapPrefix);
    std::cout << "ok!" << std::flush;
  };
  save(settings.saveEpsMaps, "Saving epsmaps...", &KorvaneShared::saveEpsMaps);
  save(settings.saveBgps, "Saving bgpmap...", &KorvaneShared::saveBGP);
  save(settings.saveStatusMap, "Saving statusmap...", &KorvaneShared::saveStatus);
  if (settings.triangulation) {
    if (settings.accurateTriangulation) std::cout << INFO << "Accurate triangulation enabled";
    std::cout << INFO << "Triangulating Surface...";
    const std::time_t triangulationStart = std::time(nullptr);
    surface->triangulate(0.0, "triangulatedSurf.off");
    if (surface->smoothingEnabled()) {
      std::cout << INFO << "Smoothing surface...";
      surface->smoothTriangulation("triangulatedSurf.off");
    }
    const double elapsed = secondsSince(triangulationStart);
    std::cout << "ok!" << std::flush;
    std::cout << INFO << "Total Triangulation time " << elapsed << " [s]";
  }

  surface.reset();
  grid.reset();
  config.reset();
  std::cout << INFO << "Closing " << PROGRAM_NAME;
  std::cout << "\n\n";
  std::cout.flush();
  closeErrorLog();
  return 0;
}

}  // namespace varnelo
