#ifndef VARNELO_GRID_OUTPUT_PATHS_H
#define VARNELO_GRID_OUTPUT_PATHS_H

// Where output files go. Every file the program writes (maps, meshes, scenes, the summary and the
// error log) is named through outputPath(), so that one setting moves all of them; input files
// keep resolving against the working folder.

#include <string>

namespace varnelo {

// The folder outputs go to; empty (the default) is the working folder.
void setOutputDirectory(const std::string& directory);
const std::string& outputDirectory();

// `fileName` placed in the output folder (unchanged when the folder is the working one, or when
// the name is absolute or already placed there: applying it twice is harmless, so a name built
// from a placed prefix stays right).
std::string outputPath(const std::string& fileName);

}  // namespace varnelo

#endif
