// Atom files: every reader (XYZR, PQR, PDB, mmCIF) and the format detection that chooses between them.
#include <cstring>
#include <vector>

#include "grid/atom_file.h"
#include "grid/error.h"
#include "support.h"

namespace {

// The first byte picks the name, so that one corpus reaches every reader: numbers go to XYZR, the
// first letters of PDB records to PDB, "data_" to mmCIF, "REMARK" to PQR, anything else to the
// detection by content.
const char* nameFor(const std::uint8_t* data, std::size_t size) {
  const char first = size > 0 ? static_cast<char>(data[0]) : '0';
  if (first != '\0' && std::strchr("0123456789 \t\r\n#+-.", first)) return "input.xyzr";
  if (first == 'A' || first == 'H' || first == 'C') return "input.pdb";
  if (first == 'd' || first == 'D' || first == '_') return "input.cif";
  if (first == 'R' || first == 'G') return "input.pqr";
  return "input";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = varnelo::fuzz::writeInput(nameFor(data, size), data, size);
  try {
    const varnelo::AtomReadReport report = varnelo::readAtomReport(path);
    (void)report;
  } catch (const varnelo::Error&) {
  }
  return 0;
}
