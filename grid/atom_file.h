#ifndef VARNELO_GRID_ATOM_FILE_H
#define VARNELO_GRID_ATOM_FILE_H

// The atom file: XYZR, PQR, PDB or mmCIF, any of them gzipped. The format comes from the file
// name (a trailing ".gz" is looked through) and, where the name says nothing, from the content.
// Every malformed record is an Error naming the file and the line; nothing is read as zero.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "grid/atom.h"

namespace varnelo {

struct AtomReadOptions {
  std::string radiusFile;   // Radius_File: rules by atom and residue name; empty = by element only
  bool keepWaters = false;  // Keep_Waters: keep the crystal waters of PDB and mmCIF files
};

enum class AtomFormat { Xyzr, Pqr, Pdb, Mmcif };
const char* atomFormatName(AtomFormat format);

// What a read found: the atoms, in file order, and the records left out by reason.
struct AtomReadReport {
  AtomFormat format = AtomFormat::Xyzr;
  std::vector<Atom> atoms;
  std::vector<std::pair<std::string, std::size_t>> skipped;  // reason, count; in the order first met
  std::size_t radiiFromTable = 0;  // structure atoms whose radius came from the Radius_File table
  void skip(const std::string& reason, std::size_t count = 1);
};

// Reads the atoms and prints what was left out. Throws Error.
std::vector<Atom> readAtoms(const std::string& fileName, const AtomReadOptions& options = {});
// The same without the console lines.
AtomReadReport readAtomReport(const std::string& fileName, const AtomReadOptions& options = {});

// The format a file of this name and content holds.
AtomFormat detectAtomFormat(const std::string& fileName, const std::string& content);

// The whole file, decompressed when it is gzipped. Throws Error("Cannot read file NAME").
std::string readInputFile(const std::string& fileName);

// Parsers of text already in memory; `fileName` names the file in messages.
// XYZR: one atom a line, exactly four numbers x y z radius; "#" starts a comment; blank lines are
// skipped.
std::vector<Atom> parseXyzr(const std::string& text, const std::string& fileName);
// PQR: ATOM/HETATM records of whitespace-separated fields
//     ATOM serial name residue [chain] number x y z charge radius
// other records are skipped; reading stops at the end of the first model.
std::vector<Atom> parsePqr(const std::string& text, const std::string& fileName);

}  // namespace varnelo

#endif
