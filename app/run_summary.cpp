/*
 * Writes the run's results as one JSON document: version, parameters, grid, volumes, cavities,
 * timings and counts. runSummaryJson drives a small emitter that appends to a string, and
 * writeRunSummary sends the finished text to a file. The emitter does not check its calls, so
 * brackets must pair up and each key must be followed by exactly one value. Settings, grid and
 * surface are only read, but must still be alive, so the summary has to be written before they are
 * released.
 */
#include "app/run_summary.h"

#include <cmath>
#include <cstdio>
#include <sys/resource.h>

#include "grid/console.h"
#include "grid/korvane_shared.h"
#include "grid/output_paths.h"
#include "grid/run_record.h"
#include "grid/text_writer.h"
#include "surface/surface.h"

namespace varnelo {

namespace {

// A minimal JSON emitter: objects and arrays with comma bookkeeping, two-space indentation.
class Json {
 public:
  const std::string& text() const { return text_; }

  // Appends the bracket in place; inside another container the caller calls key or element first,
  // which supplies the comma and indentation.
  void open(char bracket) {
    text_ += bracket;
    first_.push_back(true);
  }
  void close(char bracket) {
    // Read before the pop, as it decides the layout: an empty container closes on the same line,
    // as "{}" or "[]", and a filled one puts its bracket on a new line at the outer indentation.
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) newline();
    text_ += bracket;
  }
  // Starts the next member of the current object ("key": ) or element of the current array.
  void key(const std::string& name) {
    // Needs an open object, since next looks at the innermost entry of first_.
    next();
    string(name);
    text_ += ": ";
  }
  void element() { next(); }

  // Writes a quoted string with quotes, backslashes and control characters escaped. It serves both
  // keys and values, and adds no comma or line break.
  void string(const std::string& value) {
    text_ += '"';
    for (const char c : value) {
      switch (c) {
        case '"': text_ += "\\\""; break;
        case '\\': text_ += "\\\\"; break;
        case '\n': text_ += "\\n"; break;
        case '\t': text_ += "\\t"; break;
        case '\r': text_ += "\\r"; break;
        default:
          // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
          // pass the test and be escaped as a control character. Bytes from 0x20 up are copied
          // unchanged.
          if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            text_ += escaped;
          } else {
            text_ += c;
          }
      }
    }
    text_ += '"';
  }
  // JSON has no NaN or infinity: such values are null.
  void number(double value) {
    if (!std::isfinite(value)) {
      text_ += "null";
      return;
    }
    // Seventeen significant digits let a double be read back exactly, at the price of forms such
    // as 0.10000000000000001 for 0.1. The longest result, with sign, point and exponent, has 24
    // characters and fits.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    text_ += buffer;
  }
  void integer(long long value) { text_ += std::to_string(value); }
  void boolean(bool value) { text_ += value ? "true" : "false"; }
  void null() { text_ += "null"; }

  // put must write exactly one value for the item it is given; the commas and line breaks come
  // from element.
  template <class T, class Put>
  void array(const T& values, Put put) {
    open('[');
    for (const auto& v : values) {
      element();
      put(v);
    }
    close(']');
  }

 private:
  // The comma goes before a member, not after it, so the last one leaves none behind. For two
  // members the flag is true, then false, and one comma is written.
  void next() {
    if (!first_.back()) text_ += ',';
    first_.back() = false;
    newline();
  }
  void newline() {
    text_ += '\n';
    // The depth is the number of open containers, so a member two levels down is indented by four
    // spaces.
    text_.append(2 * first_.size(), ' ');
  }

  std::string text_;
  // One entry per open container, innermost last: true until its first member is written.
  std::vector<bool> first_;
};

// Every parameter-file key with the value the run used, in the order of the README's table.
void putParameters(Json& j, const Settings& s) {
  // These helpers pair a key with one value of the right JSON type, so a key cannot be left
  // without its value.
  const auto text = [&j](const char* k, const std::string& v) { j.key(k); j.string(v); };
  const auto flag = [&j](const char* k, bool v) { j.key(k); j.boolean(v); };
  const auto real = [&j](const char* k, double v) { j.key(k); j.number(v); };
  const auto whole = [&j](const char* k, long long v) { j.key(k); j.integer(v); };
  j.open('{');
  text("Surface", s.surface);
  text("Surface_File_Name", s.surfaceFileName);
  flag("Cavity_Detection_Filling", s.cavityDetectionFilling);
  flag("Save_eps_maps", s.saveEpsMaps);
  flag("Build_epsilon_maps", s.buildEpsilonMaps);
  flag("Build_status_map", s.buildStatusMap);
  flag("Save_bgps", s.saveBgps);
  flag("Save_Status_map", s.saveStatusMap);
  real("Conditional_Volume_Filling_Value", s.conditionalVolumeFillingValue);
  flag("Accurate_Triangulation", s.accurateTriangulation);
  flag("Triangulation", s.triangulation);
  real("Skin_Surface_Parameter", s.skinSurfaceParameter);
  flag("Save_PovRay", s.savePovRay);
  flag("Project_boundary_grid_points", s.projectBoundaryGridPoints);
  real("Grid_scale", s.gridScale);
  real("Grid_perfil", s.gridPerfil);
  text("XYZR_FileName", s.xyzrFileName);
  real("Blobbyness", s.blobbyness);
  flag("Check_duplicated_vertices", s.checkDuplicatedVertices);
  whole("Max_mesh_auxiliary_grid_size", s.maxMeshAuxiliaryGridSize);
  whole("Max_mesh_patches_per_auxiliary_grid_cell", s.maxMeshPatchesPerAuxiliaryGridCell);
  whole("Max_mesh_auxiliary_grid_2d_size", s.maxMeshAuxiliaryGrid2dSize);
  whole("Max_mesh_patches_per_auxiliary_grid_2d_cell", s.maxMeshPatchesPerAuxiliaryGrid2dCell);
  whole("Max_ses_patches_auxiliary_grid_2d_size", s.maxSesPatchesAuxiliaryGrid2dSize);
  whole("Max_ses_patches_per_auxiliary_grid_2d_cell", s.maxSesPatchesPerAuxiliaryGrid2dCell);
  whole("Max_ses_patches_auxiliary_grid_size", s.maxSesPatchesAuxiliaryGridSize);
  whole("Max_ses_patches_per_auxiliary_grid_cell", s.maxSesPatchesPerAuxiliaryGridCell);
  whole("Max_skin_patches_auxiliary_grid_size", s.maxSkinPatchesAuxiliaryGridSize);
  whole("Max_skin_patches_per_auxiliary_grid_cell", s.maxSkinPatchesPerAuxiliaryGridCell);
  whole("Max_skin_patches_auxiliary_grid_2d_size", s.maxSkinPatchesAuxiliaryGrid2dSize);
  whole("Max_skin_patches_per_auxiliary_grid_2d_cell", s.maxSkinPatchesPerAuxiliaryGrid2dCell);
  whole("Num_MSMS_files", s.numMsmsFiles);
  flag("Keep_Water_Shaped_Cavities", s.keepWaterShapedCavities);
  real("Probe_Radius", s.probeRadius);
  flag("Smooth_Mesh", s.smoothMesh);
  whole("Number_thread", s.numberThread);
  text("Radius_File", s.radiusFile);
  flag("Keep_Waters", s.keepWaters);
  whole("Grid_Size", s.gridSize);
  // Without a centre the key is still written, as null, so the set of keys is the same for every
  // run.
  j.key("Grid_Center");
  if (s.hasGridCenter) {
    j.array(s.gridCenter, [&j](double v) { j.number(v); });
  } else {
    j.null();
  }
  // The formats are joined into one string: "text" and "dx" become "text,dx", and no formats give
  // an empty string.
  std::string formats;
  for (const std::string& f : s.mapFormats) formats += (formats.empty() ? "" : ",") + f;
  text("Map_Format", formats);
  real("Epsilon_Inside", s.epsilonInside);
  real("Epsilon_Outside", s.epsilonOutside);
  text("Triangulation_File_Name", s.triangulationFileName);
  j.close('}');
}

// Memory is a side figure, so a failed query gives 0 and does not stop the summary. A reading of
// 204800 kilobytes comes out as 200.
double peakMemoryMegabytes() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in kilobytes on Linux
}

}  // namespace

// Members appear in the order of the calls below. Recorded counts and phases are read at the
// moment of the call, so anything recorded later is absent.
std::string runSummaryJson(const Settings& settings, const KorvaneShared& grid, const Surface& surface) {
  Json j;
  j.open('{');
  j.key("version");
  j.string(PROGRAM_VERSION);
  j.key("parameters");
  putParameters(j, settings);

  j.key("grid");
  j.open('{');
  j.key("n");
  j.array(std::vector<long long>{grid.nx, grid.ny, grid.nz}, [&j](long long v) { j.integer(v); });
  j.key("spacing");
  // The scale is in points per unit length, so a scale of 2 gives a spacing of 0.5. The test also
  // avoids dividing by zero, using the grid's side instead.
  j.number(grid.scale > 0 ? 1 / grid.scale : grid.side);
  j.key("origin");
  j.array(std::vector<double>{grid.xmin, grid.ymin, grid.zmin}, [&j](double v) { j.number(v); });
  j.close('}');

  j.key("volume");
  j.number(surface.getVolume());
  // The area is that of the triangulated surface; without a triangulation there is none.
  j.key("area");
  if (settings.triangulation) {
    j.number(surface.surfaceArea);
  } else {
    j.null();
  }
  j.key("bgp_count");
  j.integer(grid.nbgp);

  j.key("cavities");
  j.open('{');
  j.key("count");
  j.integer(static_cast<long long>(grid.cavityVolumes.size()));
  j.key("volumes");
  j.array(grid.cavityVolumes, [&j](double v) { j.number(v); });
  j.key("filled");
  // Copied into bools so that the entries are written as true or false; they follow the order of
  // cavityFilled, just as the volumes follow cavityVolumes.
  std::vector<bool> filled(grid.cavityFilled.begin(), grid.cavityFilled.end());
  j.array(filled, [&j](bool v) { j.boolean(v); });
  j.close('}');

  j.key("approximated_rays");
  j.integer(recordedCount("approximated_rays"));
  j.key("timings");
  j.open('{');
  // Phase names become keys as they stand, so the members of this object depend on what the run
  // recorded.
  for (const auto& phase : recordedPhases()) {
    j.key(phase.first);
    j.number(phase.second);
  }
  j.close('}');
  j.key("peak_memory_mb");
  j.number(peakMemoryMegabytes());
  j.key("warnings");
  j.integer(recordedCount("warnings"));
  // Every count the run recorded (rays cast, re-cast and copied lines, ...), for benchmarks.
  j.key("counts");
  j.open('{');
  for (const auto& count : recordedCounts()) {
    j.key(count.first);
    j.integer(count.second);
  }
  j.close('}');
  j.close('}');
  return j.text() + "\n";
}

// The prefix is used whole, with any folder in it: "out/a" gives "out/a.summary.json".
std::string runSummaryFileName(const std::string& mapPrefix) {
  return mapPrefix.empty() ? "summary.json" : mapPrefix + ".summary.json";
}

void writeRunSummary(const std::string& mapPrefix, const Settings& settings, const KorvaneShared& grid,
                     const Surface& surface) {
  TextWriter out(outputPath(runSummaryFileName(mapPrefix)), 1 << 16);
  out.put(runSummaryJson(settings, grid, surface));
  // Commit comes last, once the complete text has been put.
  out.commit();
}

}  // namespace varnelo
