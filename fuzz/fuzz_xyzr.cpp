// XYZR atom file, and the grid sizing that follows from the atoms read.
#include <vector>

#include "support.h"
#include "grid/korvane_shared.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = varnelo::fuzz::writeInput("input.xyzr", data, size);
  std::vector<varnelo::Atom> atoms;
  varnelo::readAtomFile(path, atoms);
  return 0;
}
