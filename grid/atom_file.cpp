#include "grid/atom_file.h"

#include <zlib.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/structure_file.h"

namespace varnelo {

namespace {

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Calls `visit(lineNumber, line)` for every line, without its line break (and without a carriage
// return before it). A UTF-8 byte-order mark at the start is not part of the first line.
template <class Visit>
void forEachLine(const std::string& text, Visit&& visit) {
  std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  std::size_t lineNumber = 0;
  std::string line;  // one buffer for every line: no allocation per atom
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    line.assign(text, start, stop - start);
    if (!visit(++lineNumber, line)) return;
    start = end + 1;
  }
}

std::vector<std::string> splitWhitespace(const std::string& line) {
  std::vector<std::string> tokens;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\v\f\r", at);
    if (at == std::string::npos) break;
    const std::size_t end = line.find_first_of(" \t\v\f\r", at);
    tokens.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end;
  }
  return tokens;
}

// A whole token as a number (finite or not); false when any of it is not part of the number.
bool parseNumber(const std::string& token, double& value) {
  if (token.empty()) return false;
  char* end = nullptr;
  value = std::strtod(token.c_str(), &end);
  return end != token.c_str() && *end == '\0';
}

std::string quoted(const std::string& line) {
  constexpr std::size_t kShown = 60;
  return "\"" + (line.size() > kShown ? line.substr(0, kShown) + "..." : line) + "\"";
}

std::string lineOf(std::size_t lineNumber, const std::string& fileName) {
  return "line " + std::to_string(lineNumber) + " of " + fileName;
}

bool isAtomRecord(const std::string& line) {
  std::string head = line.substr(0, 6);
  for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return head.compare(0, 4, "ATOM") == 0 || head.compare(0, 6, "HETATM") == 0;
}

// Checks the four numbers of an atom and appends it.
void addAtom(std::vector<Atom>& atoms, const double (&values)[4], std::size_t lineNumber, const std::string& fileName) {
  for (double v : values)
    if (!std::isfinite(v)) throw Error("Non-finite coordinate or radius at " + lineOf(lineNumber, fileName));
  if (values[3] < 0) throw Error("Negative radius at " + lineOf(lineNumber, fileName));
  Atom atom;
  for (int d = 0; d < 3; ++d) atom.pos[d] = values[d];
  atom.radius = values[3];
  atoms.push_back(atom);
}

void printReport(const std::string& fileName, const AtomReadOptions& options, const AtomReadReport& report) {
  const bool structure = report.format == AtomFormat::Pdb || report.format == AtomFormat::Mmcif;
  if (report.format != AtomFormat::Xyzr)
    std::cout << INFO << "Reading " << fileName << " as " << atomFormatName(report.format);
  if (!structure && !options.radiusFile.empty())
    std::cout << WARNING << "Radius_File is not used: the " << atomFormatName(report.format) << " file gives the radii";
  if (structure && !options.radiusFile.empty())
    std::cout << INFO << report.radiiFromTable << " radii from " << options.radiusFile << ", "
              << report.atoms.size() - report.radiiFromTable << " from the element table";
  for (const auto& [reason, count] : report.skipped) {
    // Atoms left out for want of a radius change the molecule: say so louder than a water.
    const bool serious = reason.find("radius") != std::string::npos || reason.find("element") != std::string::npos;
    std::cout << (serious ? WARNING : INFO) << "Skipped " << count << " " << reason;
    if (serious) std::cout << REMARK << "Give them a radius with a Radius_File rule";
  }
}

}  // namespace

const char* atomFormatName(AtomFormat format) {
  switch (format) {
    case AtomFormat::Xyzr:
      return "XYZR";
    case AtomFormat::Pqr:
      return "PQR";
    case AtomFormat::Pdb:
      return "PDB";
    case AtomFormat::Mmcif:
      return "mmCIF";
  }
  return "?";
}

void AtomReadReport::skip(const std::string& reason, std::size_t count) {
  if (count == 0) return;
  for (auto& entry : skipped)
    if (entry.first == reason) {
      entry.second += count;
      return;
    }
  skipped.emplace_back(reason, count);
}

std::string readInputFile(const std::string& fileName) {
  // gzread passes files that are not gzipped through unchanged, so one path reads both.
  gzFile in = gzopen(fileName.c_str(), "rb");
  if (!in) throw Error("Cannot read file " + fileName);
  std::unique_ptr<gzFile_s, int (*)(gzFile)> closer(in, gzclose);
  std::string text;
  char buffer[1 << 16];
  while (true) {
    const int got = gzread(in, buffer, sizeof buffer);
    if (got < 0) {
      int code = 0;
      const char* message = gzerror(in, &code);
      throw Error("Cannot read file " + fileName + ": " + (code == Z_ERRNO ? "read error" : message));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

AtomFormat detectAtomFormat(const std::string& fileName, const std::string& content) {
  std::string name = lowercase(fileName);
  if (endsWith(name, ".gz")) name.resize(name.size() - 3);
  if (endsWith(name, ".xyzr")) return AtomFormat::Xyzr;
  if (endsWith(name, ".pqr")) return AtomFormat::Pqr;
  if (endsWith(name, ".pdb") || endsWith(name, ".ent")) return AtomFormat::Pdb;
  if (endsWith(name, ".cif") || endsWith(name, ".mmcif")) return AtomFormat::Mmcif;

  // The first line that says anything decides. PDB and PQR records look alike; without a ".pqr"
  // name such a file is read as PDB (radii by element), which never reads a PDB field as a radius.
  AtomFormat format = AtomFormat::Xyzr;
  forEachLine(content, [&](std::size_t, const std::string& line) {
    const std::vector<std::string> tokens = splitWhitespace(line);
    if (tokens.empty() || tokens[0][0] == '#') return true;
    if (lowercase(tokens[0]).compare(0, 5, "data_") == 0) {
      format = AtomFormat::Mmcif;
    } else if (std::isalpha(static_cast<unsigned char>(tokens[0][0]))) {
      static const char* const records[] = {"ATOM",   "HETATM", "HEADER", "TITLE",  "COMPND", "SOURCE", "REMARK",
                                            "CRYST1", "MODEL",  "EXPDTA", "AUTHOR", "KEYWDS", "SEQRES"};
      const std::string head = line.substr(0, 6);
      for (const char* record : records)
        if (head.compare(0, std::string(record).size(), record) == 0) format = AtomFormat::Pdb;
    }
    return false;
  });
  return format;
}

// The number that starts at `cursor` (no white space before it), read as strtod reads it;
// returns where it ends (`cursor` when there is none). The common decimal forms go through
// from_chars, several times faster than strtod on a file of a million numbers; whatever it
// does not read whole up to white space (a leading '+', hexadecimal, out of range) is left to
// strtod, so that every file reads as it always has.
const char* readNumber(const char* cursor, const char* last, double& value) {
  const std::from_chars_result read = std::from_chars(cursor, last, value);
  const bool whole = read.ptr == last || *read.ptr == ' ' || *read.ptr == '\t' || *read.ptr == '\v' ||
                     *read.ptr == '\f' || *read.ptr == '\r';
  if (read.ec == std::errc() && read.ptr != cursor && whole) return read.ptr;
  char* end = nullptr;
  value = std::strtod(cursor, &end);
  return end;
}

std::vector<Atom> parseXyzr(const std::string& text, const std::string& fileName) {
  std::vector<Atom> atoms;
  forEachLine(text, [&](std::size_t lineNumber, const std::string& line) {
    // Scans the numbers in place: strtod skips the white space before each; each must end at
    // white space, a comment or the end of the line, and nothing but those may follow the fourth.
    const std::size_t hash = line.find('#');
    const char* cursor = line.c_str();
    const char* const last = cursor + (hash == std::string::npos ? line.size() : hash);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
    while (cursor < last && blank(*cursor)) ++cursor;
    if (cursor == last) return true;
    double values[4];
    bool numbers = true;
    for (int i = 0; numbers && i < 4; ++i) {
      while (cursor < last && blank(*cursor)) ++cursor;
      const char* end = readNumber(cursor, last, values[i]);
      numbers = end != cursor && end <= last && (end == last || blank(*end));
      cursor = end;
    }
    while (numbers && cursor < last && blank(*cursor)) ++cursor;
    if (!numbers || cursor != last) {
      std::vector<std::string> remarks = {"Each line is four numbers: x y z radius"};
      if (isAtomRecord(line)) remarks.push_back("This looks like a PDB or PQR file: name it .pdb or .pqr");
      throw Error("Line " + std::to_string(lineNumber) + " of " + fileName + " is not four numbers: " + quoted(line),
                  remarks);
    }
    addAtom(atoms, values, lineNumber, fileName);
    return true;
  });
  return atoms;
}

std::vector<Atom> parsePqr(const std::string& text, const std::string& fileName) {
  std::vector<Atom> atoms;
  forEachLine(text, [&](std::size_t lineNumber, const std::string& line) {
    std::vector<std::string> tokens = splitWhitespace(line);
    if (tokens.empty()) return true;
    std::string record = tokens[0];
    for (char& c : record) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (record == "ENDMDL" || record == "END") return false;  // the first model only
    if (!isAtomRecord(record)) return true;
    // Serial numbers past 99999 run into the record name ("HETATM100000").
    const std::size_t nameLength = record.compare(0, 4, "ATOM") == 0 ? 4 : 6;
    if (record.size() > nameLength) tokens.insert(tokens.begin() + 1, record.substr(nameLength));
    // record serial name residue [chain] number x y z charge radius
    double values[5];
    bool ok = tokens.size() == 10 || tokens.size() == 11;
    for (std::size_t i = 0; ok && i < 5; ++i) ok = parseNumber(tokens[tokens.size() - 5 + i], values[i]);
    if (!ok)
      throw Error(
          "Line " + std::to_string(lineNumber) + " of " + fileName + " is not a PQR atom record: " + quoted(line),
          {"A PQR atom is: ATOM serial name residue [chain] number x y z charge radius"});
    const double atom[4] = {values[0], values[1], values[2], values[4]};
    if (!std::isfinite(values[3])) throw Error("Non-finite charge at " + lineOf(lineNumber, fileName));
    addAtom(atoms, atom, lineNumber, fileName);
    return true;
  });
  return atoms;
}

AtomReadReport readAtomReport(const std::string& fileName, const AtomReadOptions& options) {
  const std::string text = readInputFile(fileName);
  AtomReadReport report;
  report.format = detectAtomFormat(fileName, text);
  switch (report.format) {
    case AtomFormat::Xyzr:
      report.atoms = parseXyzr(text, fileName);
      break;
    case AtomFormat::Pqr:
      report.atoms = parsePqr(text, fileName);
      break;
    case AtomFormat::Pdb:
    case AtomFormat::Mmcif:
      readStructure(text, report.format, fileName, options, report);
      break;
  }
  return report;
}

std::vector<Atom> readAtoms(const std::string& fileName, const AtomReadOptions& options) {
  AtomReadReport report = readAtomReport(fileName, options);
  printReport(fileName, options, report);
  return std::move(report.atoms);
}

}  // namespace varnelo
