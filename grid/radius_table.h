#ifndef VARNELO_GRID_RADIUS_TABLE_H
#define VARNELO_GRID_RADIUS_TABLE_H

// Atomic radii for structure files (PDB, mmCIF), which carry no radii of their own: the built-in
// van der Waals radii by element, and the user's table of atom name, residue name and radius.

#include <string>
#include <vector>

namespace varnelo {

// Van der Waals radius in angstrom of an element symbol (any case: "FE", "Fe"), or a negative
// value when the table has none. Bondi (1964) where Bondi gives one, the main-group elements Bondi
// left out from Mantina et al. (2009); deuterium as hydrogen.
double defaultElementRadius(const std::string& element);

// A user radius table (the Radius_File key). One rule a line:
//     ATOM_NAME  RESIDUE_NAME  RADIUS
// whitespace separated, "#" starts a comment. Names compare without regard to case and "*" in a
// name matches any run of characters ("*" alone matches every name, "C*" every name starting with
// C). The first rule that matches both names gives the radius.
class RadiusTable {
 public:
  struct Rule {
    std::string atom;
    std::string residue;
    double radius = 0;
  };

  RadiusTable() = default;
  // Reads the table; throws Error naming the file and the line of a malformed rule.
  static RadiusTable load(const std::string& fileName);
  // Parses the text of a table; `fileName` only names it in messages.
  static RadiusTable parse(const std::string& text, const std::string& fileName);

  // The radius of the first matching rule, or nullptr.
  const double* find(const std::string& atomName, const std::string& residueName) const;
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
};

// Shell-style match of `name` against `pattern` where "*" matches any run of characters; case
// is ignored.
bool wildcardMatch(const std::string& pattern, const std::string& name);

}  // namespace varnelo

#endif
