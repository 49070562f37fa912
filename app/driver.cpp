#include "app/driver.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <string>

#include "app/command_line.h"
#include "app/config_file.h"
#include "app/grid_setup.h"
#include "app/run_summary.h"
#include "app/settings.h"
#include "app/surface_factory.h"
#include "grid/console.h"
#include "grid/atom_file.h"
#include "grid/dx_maps.h"
#include "grid/error.h"
#include "grid/korvane_shared.h"
#include "grid/output_paths.h"
#include "grid/run_record.h"
#include "grid/temporary_files.h"
#include "surface/mesh_files.h"
#include "surface/workers.h"

namespace varnelo {

namespace {

void require(bool condition, const char* error, const char* remark) {
  if (!condition) throw Error(error, {remark});
}

void checkConsistency(const Settings& s) {
  if (!s.buildEpsilonMaps) {
    require(!s.saveEpsMaps, "Asked to save epsmap without builiding it", "Please set Build_epsilon_maps = true");
    require(!s.projectBoundaryGridPoints, "Cannot project boundary grid points without an epsilon map.",
            "Please set Build_epsilon_maps = true");
  }
  require(!(s.triangulation && !s.accurateTriangulation && !s.buildStatusMap),
          "If non analytical triangulation is enabled status map is needed.", "Please set Build_status_map = true");
  require(!(s.cavityDetectionFilling && !s.buildStatusMap), "If cavity detection is enabled status map is needed.",
          "Please set Build_status_map = true");
  // Zero or negative thread counts other than -1 leave no way to split the rows.
  require(!(s.numberThread == 0 || s.numberThread < -1),
          "Number_thread must be -1 (one thread per core) or a positive number.",
          "Please set Number_thread = -1 or a count of threads");
}

// -o: the folder is created (with its parents) before anything is written, the log included.
void prepareOutputFolder(const CommandLine& line) {
  if (!line.outputDirectory.empty()) {
    std::error_code error;
    std::filesystem::create_directories(line.outputDirectory, error);
    if (!std::filesystem::is_directory(line.outputDirectory))
      throw Error("Cannot create output folder " + line.outputDirectory,
                  {error ? error.message() : std::string("a file of that name is in the way")});
    setOutputDirectory(line.outputDirectory);
  }
  if (!openErrorLog(outputPath("stderror.txt"))) std::cout << WARNING << "Cannot open stderror.txt";
}

// The parameter file, then --set, then --input. With --input and no parameter file named, the
// default file is read when present and the defaults are used otherwise.
Settings loadSettings(const CommandLine& line) {
  const std::string& name = line.parameterFile;
  const bool optional = !line.parameterFileGiven && !line.inputFile.empty();
  ConfigFile config = optional && !std::ifstream(name).is_open() ? ConfigFile::empty(name)
                                                                 : ConfigFile(name, "=", "#", "EndConfigFile");
  for (const auto& entry : line.overrides) config.set(entry.first, entry.second);
  if (!line.inputFile.empty()) config.set("XYZR_FileName", line.inputFile);
  return readSettings(config);
}

// Map files carry the prefix the surface kind gives (for the mesh kinds, the mesh file's name). In
// an output folder only its last component is kept, so that every file lands in that folder.
std::string placedPrefix(const std::string& prefix) {
  if (outputDirectory().empty() || prefix.empty()) return prefix;
  return outputPath(std::filesystem::path(prefix).filename().string());
}

double secondsSince(std::time_t start) { return static_cast<double>(std::time(nullptr) - start); }

void reportWarnings() {
  const long long warnings = recordedCount("warnings");
  if (warnings <= 0) return;
  const std::string& log = errorLogName();
  std::cout << WARNING << warnings << (warnings == 1 ? " warning was" : " warnings were") << " written to "
            << (log.empty() ? std::string("standard error") : log);
}

// One announced step: "<text>..." completed by "ok!" when the step returns.
template <class Step>
void announced(bool asked, const char* announcement, Step step) {
  if (!asked) return;
  std::cout << INFO << announcement << std::flush;
  step();
  std::cout << "ok!" << std::flush;
}

int run(const CommandLine& line) {
  PhaseTimer total("total");
  std::cout << "\n\n" << INFO << "Starting " << PROGRAM_NAME << " version " << PROGRAM_VERSION;
  prepareOutputFolder(line);
  if (!line.extraArguments.empty()) std::cout << WARNING << "Ignoring additional non required parameters";
  const Settings settings = loadSettings(line);
  checkConsistency(settings);
  if (settings.triangulation) meshFileFormat(settings.triangulationFileName);  // an unknown extension fails up front

  // Reading the atoms, sizing and first-touching the maps, making the surface object.
  PhaseTimer setupPhase("setup");
  GridRequest request = gridRequestFor(settings);
  request.deferMapFill = true;
  request.idebmap = false;  // no file carries it
  auto grid = std::make_unique<KorvaneShared>(request, settings.xyzrFileName,
                                              settings.buildEpsilonMaps, settings.buildStatusMap,
                                              AtomReadOptions{settings.radiusFile, settings.keepWaters});
  std::string mapPrefix;
  std::unique_ptr<Surface> surface = createSurface(settings, grid.get(), mapPrefix);
  const std::string mapFiles = placedPrefix(mapPrefix);
  setupPhase.stop();

  const std::time_t started = std::time(nullptr);
  PhaseTimer buildPhase("build_surface");
  // The maps are filled by the other workers while the model's triangulation runs on one.
  grid->startMapFill(request.threads - 1);
  if (!surface->buildSurface()) throw Error("Cannot build the " + settings.surface + " surface");
  grid->awaitMaps();
  buildPhase.stop();
  PhaseTimer mapsPhase("grid_maps");
  if (!surface->computeGridMaps(settings.cavityDetectionFilling, settings.conditionalVolumeFillingValue,
                               settings.numberThread))
    throw Error("Cannot compute the grid maps");
  mapsPhase.stop();
  std::cout << INFO << "Surface computation time.. " << secondsSince(started) << " [s]";
  std::cout << INFO << "Estimated volume by averaged triple ray-casting " << surface->getVolume() << " [A^3]";

  PhaseTimer savePhase("save_maps");
  const bool text = settings.writesMapFormat("text"), dx = settings.writesMapFormat("dx");
  announced(settings.saveEpsMaps && text, "Saving epsmaps...", [&] { grid->saveEpsMaps(mapFiles); });
  announced(settings.saveBgps, "Saving bgpmap...", [&] { grid->saveBGP(mapFiles); });
  announced(settings.saveStatusMap && text, "Saving statusmap...", [&] { grid->saveStatus(mapFiles); });
  announced(settings.saveEpsMaps && dx, "Saving epsmaps in OpenDX format...", [&] {
    saveEpsMapsDx(*grid, mapFiles, settings.epsilonInside, settings.epsilonOutside);
  });
  announced(settings.saveStatusMap && dx, "Saving statusmap in OpenDX format...",
            [&] { saveStatusDx(*grid, mapFiles); });
  savePhase.stop();

  if (settings.triangulation) {
    PhaseTimer phase("triangulation");
    const std::string meshFile = outputPath(settings.triangulationFileName);
    if (settings.accurateTriangulation) std::cout << INFO << "Accurate triangulation enabled";
    std::cout << INFO << "Triangulating Surface...";
    const std::time_t triangulationStart = std::time(nullptr);
    const int workers = resolveWorkerCount(settings.numberThread, false);
    surface->triangulate(0.0, meshFile, workers);
    if (surface->smoothingEnabled()) {
      std::cout << INFO << "Smoothing surface...";
      surface->smoothTriangulation(meshFile, workers);
    }
    const double elapsed = secondsSince(triangulationStart);
    std::cout << "ok!" << std::flush;
    std::cout << INFO << "Total Triangulation time " << elapsed << " [s]";
  }

  total.stop();
  writeRunSummary(mapFiles, settings, *grid, *surface);
  surface.reset();
  grid.reset();
  reportWarnings();
  std::cout << INFO << "Closing " << PROGRAM_NAME;
  std::cout << "\n\n";
  std::cout.flush();
  closeErrorLog();
  return 0;
}

// The one place a fatal error becomes console lines: stdout keeps the program's format, and the
// same lines go to standard error, so that a pipeline that keeps only stderr still sees them.
int fail(const std::string& message, const std::vector<std::string>& remarks) {
  removeTemporaries();
  std::cout << ERR << message;
  for (const std::string& remark : remarks) std::cout << REMARK << remark;
  std::cout << "\n";
  std::cout.flush();
  std::cerr << ERROR_TAG << message << "\n";
  for (const std::string& remark : remarks) std::cerr << " <<REMARK>> " << remark << "\n";
  std::cerr.flush();
  reportWarnings();
  if (recordedCount("warnings") > 0) std::cout << "\n" << std::flush;
  closeErrorLog();
  return 255;
}

}  // namespace

int runDriver(int argc, char** argv) {
  const CommandLine line = parseCommandLine(argc, argv);
  switch (line.action) {
    case CommandLine::Action::Help:
      std::cout << usageText() << std::flush;
      return 0;
    case CommandLine::Action::Version:
      std::cout << "varnelo " << PROGRAM_VERSION << "\n" << std::flush;
      return 0;
    case CommandLine::Action::UsageError:
      std::cerr << "varnelo: " << line.error << "\n\n" << usageText() << std::flush;
      return 2;
    case CommandLine::Action::Run:
      break;
  }
  installInterruptCleanup();
  try {
    return run(line);
  } catch (const Error& error) {
    return fail(error.what(), error.remarks());
  } catch (const std::bad_alloc&) {
    return fail("Not enough memory to complete the run", {});
  } catch (const std::exception& error) {
    return fail(error.what(), {});
  }
}

}  // namespace varnelo
