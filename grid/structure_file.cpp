/*
 * Turns PDB or mmCIF text into a list of atoms with positions and radii. PDB text first passes
 * through atomRecords, which rejects bad coordinate fields and blanks unused lines before gemmi
 * parses it; mmCIF text goes to gemmi directly, so readStructure tests the parsed coordinates
 * again. It then walks the first model, drops unwanted waters, later alternate locations and atoms
 * without a radius, and appends the rest to the report, along with a count for each reason atoms
 * were left out.
 */
#include "grid/structure_file.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>

#include <gemmi/cif.hpp>
#include <gemmi/mmcif.hpp>
#include <gemmi/pdb.hpp>

#include "grid/error.h"
#include "grid/radius_table.h"

namespace varnelo {

namespace {

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The PDB records this program uses, checked, with every other line blanked: gemmi reads PDB
// coordinates without checking them ("abc" becomes 0), and its readers of the other records trust
// their lines (a short LINK record is read past its end). Blank lines keep the line numbers of
// gemmi's own messages right.
std::string atomRecords(const std::string& text, const std::string& fileName) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t start = 0;
  std::size_t lineNumber = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // A last line without a newline has end at text.size(), so start moves past the size and the
    // loop ends.
    start = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // gemmi tells records apart by their first four letters, in any case.
    std::string head = line.substr(0, 4);
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Padding lets a bare "TER" or "END" match its four-character form, while "ENDMDL" becomes
    // "ENDM" and so does not stop the loop.
    head.resize(4, ' ');
    if (head[3] == '\t') head[3] = ' ';
    if (head == "END ") break;  // where gemmi stops reading
    if (head != "ATOM" && head != "HETA") {
      // The model boundary lines must survive, because readStructure relies on gemmi splitting the
      // models to keep only the first.
      if (head == "MODE" || head == "ENDM" || head == "TER ") kept += line.substr(0, 80);
      kept += '\n';
      continue;
    }
    const std::string where = "line " + std::to_string(lineNumber) + " of " + fileName;
    if (line.size() < 54) throw Error("Atom record at " + where + " is too short for its coordinates (columns 31-54)");
    for (int axis = 0; axis < 3; ++axis) {
      // Each coordinate is eight characters wide: axis 1 starts at offset 38, which is columns
      // 39-46. The length check above guarantees that all three fields are complete.
      const std::string field = trimmed(line.substr(30 + 8 * axis, 8));
      char* stop = nullptr;
      const double value = std::strtod(field.c_str(), &stop);
      // On an empty field strtod leaves stop at the terminator, just as after a full parse, so a
      // blank needs its own test. A field such as "1.5x" fails because stop rests on the x.
      if (field.empty() || *stop != '\0')
        throw Error("Cannot read coordinate \"" + field + "\" (columns " + std::to_string(31 + 8 * axis) + "-" +
                    std::to_string(38 + 8 * axis) + ") at " + where);
      // strtod also accepts "nan" and "inf", which pass the syntax test above.
      if (!std::isfinite(value)) throw Error("Non-finite coordinate at " + where);
    }
    kept += line.substr(0, 80);  // the last PDB column; gemmi would cut lines past 120 into pieces
    kept += '\n';
  }
  return kept;
}

std::size_t atomCount(const gemmi::Model& model) {
  std::size_t count = 0;
  for (const gemmi::Chain& chain : model.chains)
    for (const gemmi::Residue& residue : chain.residues) count += residue.atoms.size();
  return count;
}

std::string describe(const gemmi::Chain& chain, const gemmi::Residue& residue, const gemmi::Atom& atom) {
  return "atom " + std::to_string(atom.serial) + " (" + atom.name + " " + residue.name + " " + chain.name + " " +
         residue.seqid.str() + ")";
}

}  // namespace

void readStructure(const std::string& text, AtomFormat format, const std::string& fileName,
                   const AtomReadOptions& options, AtomReadReport& report) {
  RadiusTable table;
  // Without a radius file the table has no rules, find() returns nullptr for each atom, and the
  // element alone decides.
  if (!options.radiusFile.empty()) table = RadiusTable::load(options.radiusFile);

  gemmi::Structure structure;
  try {
    if (format == AtomFormat::Pdb) {
      const std::string records = atomRecords(text, fileName);
      structure = gemmi::read_pdb_from_memory(records.data(), records.size(), fileName);
    } else {
      structure = gemmi::make_structure(gemmi::cif::read_memory(text.data(), text.size(), fileName.c_str()));
    }
  } catch (const Error&) {
    // An Error from atomRecords already names the file and line, so it passes through unchanged
    // instead of being wrapped by the next handler.
    throw;
  } catch (const std::exception& e) {
    throw Error(std::string("Cannot read ") + atomFormatName(format) + " file " + fileName + ": " + e.what());
  }
  std::size_t records = 0;
  for (const gemmi::Model& model : structure.models) records += atomCount(model);
  if (records == 0)
    throw Error(std::string("No atom records in ") + fileName + " (read as " + atomFormatName(format) + ")",
                {format == AtomFormat::Pdb ? "PDB atoms are ATOM and HETATM records"
                                           : "mmCIF atoms are the rows of the _atom_site table"});

  for (std::size_t m = 1; m < structure.models.size(); ++m)
    report.skip("atoms of models after the first", atomCount(structure.models[m]));

  std::map<std::string, std::size_t> noRadius;  // element -> atoms left out
  // front() is valid here: a structure without models has a record count of zero and has already
  // thrown.
  const gemmi::Model& model = structure.models.front();
  for (const gemmi::Chain& chain : model.chains) {
    // Microheterogeneity: a second residue at a number already seen holds an alternate location.
    std::set<std::string> numbersSeen;
    for (const gemmi::Residue& residue : chain.residues) {
      // The number includes the insertion code, so 42 and 42A are different residues, while SER 42
      // followed by THR 42 in one chain marks the second as repeated.
      const bool repeated = !numbersSeen.insert(residue.seqid.str()).second;
      if (residue.is_water() && !options.keepWaters) {
        report.skip("water atoms (Keep_Waters = true keeps them)", residue.atoms.size());
        continue;
      }
      std::set<std::string> alternateNames;  // atom names whose first location was kept
      for (const gemmi::Atom& atom : residue.atoms) {
        // With CA at locations A and B, A inserts the name and is kept, then B finds it present
        // and is skipped. In a repeated residue every labelled atom is skipped. Atoms without a
        // label pass and never enter the set.
        if (atom.has_altloc() && (repeated || !alternateNames.insert(atom.name).second)) {
          report.skip("alternate-location atoms (the first location is kept)");
          continue;
        }
        // gemmi reads a missing or unreadable mmCIF number as NaN.
        if (!(std::isfinite(atom.pos.x) && std::isfinite(atom.pos.y) && std::isfinite(atom.pos.z)))
          throw Error("Missing or non-finite coordinate of " + describe(chain, residue, atom) + " in " + fileName);
        double radius = -1;
        // A user rule wins over the element radius and also serves atoms of unknown element. Its
        // radius may be 0, since the parser rejects only negative values, and such an atom is
        // kept.
        if (const double* rule = table.find(atom.name, residue.name)) {
          radius = *rule;
          ++report.radiiFromTable;
        } else if (atom.element != gemmi::El::X) {
          radius = defaultElementRadius(atom.element.name());
        }
        if (radius < 0) {
          // Counting by element here lets the loop after the walk report one total per element
          // instead of one entry per atom.
          ++noRadius[atom.element == gemmi::El::X ? std::string("unknown") : std::string(atom.element.name())];
          continue;
        }
        Atom out;
        out.pos[0] = atom.pos.x;
        out.pos[1] = atom.pos.y;
        out.pos[2] = atom.pos.z;
        out.radius = radius;
        report.atoms.push_back(out);
      }
    }
  }
  for (const auto& [element, count] : noRadius)
    report.skip(element == "unknown" ? std::string("atoms of unknown element")
                                     : "atoms without a default radius (element " + element + ")",
                count);
}

}  // namespace varnelo
