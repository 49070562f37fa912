#ifndef VARNELO_APP_RUN_SUMMARY_H
#define VARNELO_APP_RUN_SUMMARY_H

// The machine-readable account of a successful run, "PREFIX.summary.json" in the output folder:
// version, the parameters in effect, the grid geometry (point (i,j,k) is at origin + spacing *
// (i,j,k)), volume, area, boundary grid points, cavities, approximated rays, per-phase timings,
// peak memory and the warning count. Pipelines read it instead of parsing the console.

#include <string>

#include "app/settings.h"

namespace varnelo {

class KorvaneShared;
class Surface;

// The summary as JSON text (doubles with 17 significant digits, so they read back exactly).
std::string runSummaryJson(const Settings& settings, const KorvaneShared& grid, const Surface& surface);

// Name of the summary of a run whose maps carry `mapPrefix` ("summary.json" when it is empty).
std::string runSummaryFileName(const std::string& mapPrefix);

// Writes the summary through the temporary-then-rename path into the output folder; throws Error
// when it cannot be written.
void writeRunSummary(const std::string& mapPrefix, const Settings& settings, const KorvaneShared& grid,
                     const Surface& surface);

}  // namespace varnelo

#endif
