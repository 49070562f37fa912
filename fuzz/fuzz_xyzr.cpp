// Atom files: the XYZR and PQR readers, and the format detection that chooses between them.
#include <vector>

#include "grid/atom_file.h"
#include "grid/error.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the name, so that one corpus reaches both parsers and the detection.
  const char* const names[] = {"input.xyzr", "input.pqr", "input"};
  const char* name = names[size > 0 ? data[0] % 3 : 0];
  const std::string path = varnelo::fuzz::writeInput(name, data, size);
  try {
    const varnelo::AtomReadReport report = varnelo::readAtomReport(path);
    (void)report;
  } catch (const varnelo::Error&) {
  }
  return 0;
}
