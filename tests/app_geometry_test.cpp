// Geometry that users hit by accident, through the whole program for every atom-based kind:
// the run ends normally and the volume is that of the molecule, or the run stops with a message.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "support/test_support.h"

namespace varnelo {
namespace {

struct Molecule {
  const char* name;
  std::vector<Atom> atoms;
  double minVolume, maxVolume;  // bounds for ses and skin (about the union of the spheres)
  double blobbyMin, blobbyMax;  // the blobby field adds up where atoms overlap
  double scale = 3;             // a cubic grid around a 150 A chain: keep it small
};

Atom atom(double x, double y, double z, double r) { return Atom{{x, y, z}, r}; }

std::vector<Molecule> molecules() {
  const double sphere17 = 4.0 / 3.0 * M_PI * 1.7 * 1.7 * 1.7;
  std::vector<Molecule> list;
  // Four copies give the field 4 exp(B (d^2/r^2 - 1)) = 1 at d^2 = r^2 (1 + ln 4 / 2.5).
  const double blobby17 = sphere17 * std::pow(1 + std::log(4.0) / 2.5, 1.5);
  list.push_back({"OneAtomFourTimes", std::vector<Atom>(4, atom(1.5, 2, 3, 1.7)), 0.97 * sphere17, 1.1 * sphere17,
                  0.97 * blobby17, 1.05 * blobby17});
  std::vector<Atom> lattice, chain, far;
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 4; ++y)
      for (int z = 0; z < 4; ++z) lattice.push_back(atom(2.0 * x, 2.0 * y, 2.0 * z, 1.5));
  list.push_back({"PerfectLattice", lattice, 520, 700, 520, 760});
  for (int i = 0; i < 100; ++i) chain.push_back(atom(1.5 * i, 0.1 * (i % 3), 0.05 * (i % 2), 1.6));
  list.push_back({"Elongated100To1", chain, 900, 1400, 900, 1500, 1});
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < 3; ++y)
      for (int z = 0; z < 2; ++z) far.push_back(atom(1e4 + 2.0 * x, -1e4 + 2.0 * y, 1e4 + 1.9 * z, 1.5));
  list.push_back({"CoordinatesNear1e4", far, 150, 230, 150, 250});
  std::vector<Atom> doubled;
  for (const Atom& a : {atom(0, 0, 0, 1.6), atom(2, 0, 0, 1.6), atom(0, 2, 0, 1.5)}) {
    doubled.push_back(a);
    doubled.push_back(a);
  }
  list.push_back({"DuplicatedAtoms", doubled, 38, 70, 38, 80});
  // Zero-radius atoms: at most the small pockets between them that no probe reaches.
  list.push_back({"AllRadiiZero", {atom(0, 0, 0, 0), atom(1, 0, 0, 0), atom(0, 1, 0, 0), atom(0, 0, 1, 0)}, 0, 1, 0, 0});
  return list;
}

class Geometry : public testing::TestWithParam<std::tuple<int, const char*>> {};

TEST_P(Geometry, RunsToTheEndWithThePlausibleVolume) {
  const Molecule molecule = molecules()[std::get<0>(GetParam())];
  const std::string kind = std::get<1>(GetParam());
  test::ScratchDirectory dir;
  test::writeAtoms(dir.file("atoms.xyzr"), molecule.atoms);
  test::writeFile(dir.file("run.prm"), "Surface = " + kind +
                                           "\nXYZR_FileName = atoms.xyzr\nGrid_scale = " +
                                           std::to_string(molecule.scale) + "\nBuild_epsilon_maps = true\n"
                                           "Build_status_map = true\nProject_boundary_grid_points = true\n"
                                           "Cavity_Detection_Filling = true\nNumber_thread = 2\n"
                                           "Grid_perfil = 60\n");
  const test::RunResult run = test::runProgram(dir.path(), {"run.prm"}, 120);
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const std::size_t at = run.output.find("triple ray-casting ");
  ASSERT_NE(at, std::string::npos);
  const double volume = std::stod(run.output.substr(at + 19));
  const bool blobby = kind == "blobby";
  EXPECT_GE(volume, blobby ? molecule.blobbyMin : molecule.minVolume) << molecule.name << " " << kind;
  EXPECT_LE(volume, blobby ? molecule.blobbyMax : molecule.maxVolume) << molecule.name << " " << kind;
}

INSTANTIATE_TEST_SUITE_P(Molecules, Geometry,
                         testing::Combine(testing::Range(0, 6), testing::Values("ses", "skin", "blobby")),
                         [](const testing::TestParamInfo<std::tuple<int, const char*>>& info) {
                           return std::string(molecules()[std::get<0>(info.param)].name) + "_" +
                                  std::get<1>(info.param);
                         });

TEST(Geometry, ProbeLargerThanTheMoleculeGivesTheSurfaceOfTheWholeMolecule) {
  test::ScratchDirectory dir;
  test::writeAtoms(dir.file("atoms.xyzr"), {atom(0, 0, 0, 1.5), atom(2.2, 0, 0, 1.5), atom(0, 2.2, 0, 1.5),
                                            atom(0, 0, 2.2, 1.5)});
  test::writeFile(dir.file("run.prm"), "Surface = ses\nXYZR_FileName = atoms.xyzr\nGrid_scale = 3\n"
                                       "Build_epsilon_maps = true\nBuild_status_map = true\nProbe_Radius = 20\n"
                                       "Grid_perfil = 50\n");
  const test::RunResult run = test::runProgram(dir.path(), {"run.prm"}, 120);
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const double volume = std::stod(run.output.substr(run.output.find("triple ray-casting ") + 19));
  // At least the four balls' union (about 50 A^3), at most their bounding box (5.2^3 + margins).
  EXPECT_GT(volume, 45);
  EXPECT_LT(volume, 200);
}

}  // namespace
}  // namespace varnelo
