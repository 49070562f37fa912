#ifndef VARNELO_GRID_STRUCTURE_FILE_H
#define VARNELO_GRID_STRUCTURE_FILE_H

// PDB and mmCIF files, read with gemmi. Kept apart from the other formats so that only this file
// compiles gemmi's headers.

#include <string>

#include "grid/atom_file.h"

namespace varnelo {

// Reads the first model of the structure in `text` (PDB or mmCIF) into `report`: crystal waters
// are left out unless options.keepWaters, hydrogens are kept, of alternate locations the first
// is kept, and each atom takes its radius from the options' table or else by element. Atoms with
// neither are left out and counted. Throws Error naming the file and the line or atom.
void readStructure(const std::string& text, AtomFormat format, const std::string& fileName,
                   const AtomReadOptions& options, AtomReadReport& report);

}  // namespace varnelo

#endif
