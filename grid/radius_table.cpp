#include "grid/radius_table.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "grid/atom_file.h"
#include "grid/error.h"

namespace varnelo {

namespace {

struct ElementRadius {
  const char* symbol;  // upper case
  double radius;
};

// Bondi, A. (1964). van der Waals Volumes and Radii. J. Phys. Chem. 68, 441-451, Table I.
// Mantina, M. et al. (2009). Consistent van der Waals Radii for the Whole Main Group.
// J. Phys. Chem. A 113, 5806-5812, for Be, B, Al, Ca, Ge, Rb, Sr, Sb, Cs, Ba, Bi, Po, At, Rn,
// Fr and Ra. Transition metals other than Bondi's have no agreed van der Waals radius: a
// structure holding one needs a Radius_File rule for it.
constexpr ElementRadius kElementRadii[] = {
    {"H", 1.20},  {"D", 1.20},  {"HE", 1.40}, {"LI", 1.82}, {"BE", 1.53}, {"B", 1.92},  {"C", 1.70},  {"N", 1.55},
    {"O", 1.52},  {"F", 1.47},  {"NE", 1.54}, {"NA", 2.27}, {"MG", 1.73}, {"AL", 1.84}, {"SI", 2.10}, {"P", 1.80},
    {"S", 1.80},  {"CL", 1.75}, {"AR", 1.88}, {"K", 2.75},  {"CA", 2.31}, {"NI", 1.63}, {"CU", 1.40}, {"ZN", 1.39},
    {"GA", 1.87}, {"GE", 2.11}, {"AS", 1.85}, {"SE", 1.90}, {"BR", 1.85}, {"KR", 2.02}, {"RB", 3.03}, {"SR", 2.49},
    {"PD", 1.63}, {"AG", 1.72}, {"CD", 1.58}, {"IN", 1.93}, {"SN", 2.17}, {"SB", 2.06}, {"TE", 2.06}, {"I", 1.98},
    {"XE", 2.16}, {"CS", 3.43}, {"BA", 2.68}, {"PT", 1.75}, {"AU", 1.66}, {"HG", 1.55}, {"TL", 1.96}, {"PB", 2.02},
    {"BI", 2.07}, {"PO", 1.97}, {"AT", 2.02}, {"RN", 2.20}, {"FR", 3.48}, {"RA", 2.83}, {"U", 1.86},
};

std::string upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool matchFrom(const char* pattern, const char* name) {
  // Iterative glob with a single backtrack point: on a mismatch after a "*", let that star
  // swallow one more character. Linear in practice, and never recursive on hostile input.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (std::toupper(static_cast<unsigned char>(*pattern)) == std::toupper(static_cast<unsigned char>(*name))) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

}  // namespace

double defaultElementRadius(const std::string& element) {
  const std::string symbol = upper(element);
  for (const ElementRadius& entry : kElementRadii)
    if (symbol == entry.symbol) return entry.radius;
  return -1;
}

bool wildcardMatch(const std::string& pattern, const std::string& name) {
  return matchFrom(pattern.c_str(), name.c_str());
}

RadiusTable RadiusTable::load(const std::string& fileName) { return parse(readInputFile(fileName), fileName); }

RadiusTable RadiusTable::parse(const std::string& text, const std::string& fileName) {
  RadiusTable table;
  std::istringstream in(text);
  std::string line;
  std::size_t lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::vector<std::string> tokens;
    for (std::string token; fields >> token;) tokens.push_back(token);
    if (tokens.empty()) continue;
    const std::string where = "line " + std::to_string(lineNumber) + " of " + fileName;
    if (tokens.size() != 3)
      throw Error("Radius table " + where + " is not ATOM_NAME RESIDUE_NAME RADIUS",
                  {"Each rule is three fields, e.g. \"CA * 1.7\"; \"*\" matches any name"});
    char* end = nullptr;
    const double radius = std::strtod(tokens[2].c_str(), &end);
    if (*end != '\0' || !std::isfinite(radius))
      throw Error("Cannot read radius \"" + tokens[2] + "\" at radius table " + where);
    if (radius < 0) throw Error("Negative radius " + tokens[2] + " at radius table " + where);
    table.rules_.push_back(Rule{tokens[0], tokens[1], radius});
  }
  return table;
}

const double* RadiusTable::find(const std::string& atomName, const std::string& residueName) const {
  for (const Rule& rule : rules_)
    if (wildcardMatch(rule.atom, atomName) && wildcardMatch(rule.residue, residueName)) return &rule.radius;
  return nullptr;
}

}  // namespace varnelo
