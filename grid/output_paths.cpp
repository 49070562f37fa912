/*
 * Keeps one process-wide folder, stored without trailing slashes, and prefixes it to relative
 * names.
 */
#include "grid/output_paths.h"

namespace varnelo {

namespace {
std::string& directoryStore() {
  static std::string directory;
  return directory;
}
}  // namespace

void setOutputDirectory(const std::string& directory) {
  std::string d = directory;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  directoryStore() = d;
}

const std::string& outputDirectory() { return directoryStore(); }

std::string outputPath(const std::string& fileName) {
  const std::string& d = directoryStore();
  if (d.empty() || d == "." || (!fileName.empty() && fileName[0] == '/')) return fileName;
  // The slash check matters: with folder "out", "out/a" returns unchanged, but "out2/a" becomes
  // "out/out2/a".
  if (fileName.size() > d.size() && fileName.compare(0, d.size(), d) == 0 && fileName[d.size()] == '/')
    return fileName;
  return d + "/" + fileName;
}

}  // namespace varnelo
