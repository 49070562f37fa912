// A real finite-difference Poisson-Boltzmann solver (APBS) reads the OpenDX epsilon maps as its
// dielectric maps on the grid the run summary describes, and the solvation energy it computes from
// them agrees with the one it computes from its own sharp molecular surface on the same grid.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace varnelo {
namespace {

using test::readFile;
using test::runProgram;
using test::ScratchDirectory;
using test::writeFile;

bool haveApbs() { return std::system("command -v apbs > /dev/null 2>&1") == 0; }

// 1ajj with alternating dummy charges of +-0.3 e, as a PQR file (radii as in the XYZR file).
std::string chargedPqr() {
  std::istringstream atoms(readFile(test::dataFile("1ajj.xyzr")));
  std::ostringstream pqr;
  double x, y, z, r;
  int n = 0;
  while (atoms >> x >> y >> z >> r) {
    ++n;
    char line[128];
    std::snprintf(line, sizeof line, "ATOM %6d  C   ALA A %4d %10.4f %10.4f %10.4f %7.3f %7.4f\n", n, n, x, y, z,
                  n % 2 ? 0.3 : -0.3, r);
    pqr << line;
  }
  pqr << "END\n";
  return pqr.str();
}

// The first number after `key` in `text` (a JSON array or value).
std::vector<double> numbersAfter(const std::string& text, const std::string& key, int count) {
  std::vector<double> values;
  std::size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return values;
  at = text.find(':', at) + 1;
  const char* cursor = text.c_str() + at;
  while (static_cast<int>(values.size()) < count && *cursor) {
    char* end = nullptr;
    const double v = std::strtod(cursor, &end);
    if (end != cursor) {
      values.push_back(v);
      cursor = end;
    } else {
      ++cursor;
    }
  }
  return values;
}

// One APBS run on the given grid: `surface` is "maps" (ours), "mol" (APBS's own sharp molecular
// surface) or "none" (a uniform dielectric of 2, the reference state of the solvation energy).
double apbsEnergy(const ScratchDirectory& dir, const std::string& surface, int n, double h,
                  const std::vector<double>& centre) {
  std::ostringstream in;
  in.precision(17);
  in << "read\n  mol pqr mol.pqr\n";
  if (surface == "maps") in << "  diel dx out/ses.epsmapx.dx out/ses.epsmapy.dx out/ses.epsmapz.dx\n";
  in << "end\nelec name run\n  mg-manual\n  dime " << n << " " << n << " " << n << "\n";
  const double length = (n - 1) * h;
  in << "  glen " << length << " " << length << " " << length << "\n";
  in << "  gcent " << centre[0] << " " << centre[1] << " " << centre[2] << "\n";
  in << "  mol 1\n  lpbe\n  bcfl sdh\n  pdie 2.0\n  sdie " << (surface == "none" ? "2.0" : "78.54") << "\n";
  in << "  chgm spl2\n  srfm mol\n  srad 1.4\n  swin 0.3\n  sdens 10.0\n  temp 298.15\n";
  in << "  calcenergy total\n  calcforce no\n";
  if (surface == "maps") in << "  usemap diel 1\n";
  in << "end\nquit\n";
  const std::string input = "apbs-" + surface + ".in", log = "apbs-" + surface + ".log";
  writeFile(dir.file(input), in.str());
  const std::string command = "cd '" + dir.path() + "' && apbs " + input + " > " + log + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << readFile(dir.file(log));
  const std::string output = readFile(dir.file(log));
  std::smatch match;
  const std::regex energy("Total electrostatic energy = ([-+0-9.eE]+) kJ/mol");
  if (!std::regex_search(output, match, energy)) {
    ADD_FAILURE() << "no energy in the APBS output:\n" << output;
    return NAN;
  }
  return std::stod(match[1]);
}

TEST(Solver, ApbsReadsTheDxMapsAndAgreesOnTheSolvationEnergy) {
  if (!haveApbs()) GTEST_SKIP() << "apbs is not installed (scripts/setup.sh installs it)";
  ScratchDirectory dir;
  writeFile(dir.file("mol.pqr"), chargedPqr());
  const int n = 97;
  const test::RunResult run =
      runProgram(dir.path(), {"-i", "mol.pqr", "-o", "out", "--set", "Surface=ses", "--set", "Grid_scale=2", "--set",
                              "Grid_Size=97", "--set", "Build_epsilon_maps=true", "--set", "Save_eps_maps=true",
                              "--set", "Map_Format=dx", "--set", "Number_thread=2"});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const std::string summary = readFile(dir.file("out/ses.summary.json"));
  const std::vector<double> size = numbersAfter(summary, "n", 3);
  const std::vector<double> spacing = numbersAfter(summary, "spacing", 1);
  const std::vector<double> origin = numbersAfter(summary, "origin", 3);
  ASSERT_EQ(size.size(), 3u);
  ASSERT_EQ(spacing.size(), 1u);
  ASSERT_EQ(origin.size(), 3u);
  EXPECT_EQ(size[0], n);
  const double h = spacing[0];
  std::vector<double> centre(3);
  for (int d = 0; d < 3; ++d) centre[d] = origin[d] + (n - 1) * h / 2;

  const double uniform = apbsEnergy(dir, "none", n, h, centre);
  const double ours = apbsEnergy(dir, "maps", n, h, centre) - uniform;
  const double own = apbsEnergy(dir, "mol", n, h, centre) - uniform;
  // Solvation energies are negative and about -900 kJ/mol here; the two surfaces differ only in
  // how the grid samples the same molecular surface (about 2% at 0.5 A). APBS itself refuses maps
  // whose grid is not the one it solves on, which checks the summary's geometry.
  ASSERT_LT(own, -100);
  EXPECT_NEAR(ours / own, 1.0, 0.05) << "ours " << ours << " kJ/mol, APBS's own surface " << own << " kJ/mol";
}

}  // namespace
}  // namespace varnelo
