/*
 * Runs the program on small parameter and atom files and checks its exit status, console text and
 * the files it leaves. Most tests write their inputs into a scratch directory, start the program
 * there through runProgram and search the captured output, so the inputs must be in place before
 * the run. An empty argument list makes the program look for surfaceConfiguration.prm; otherwise
 * the first argument names the parameter file. The last test calls runDriver inside the test
 * process instead, because it has to change the run record that both sides share.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/driver.h"
#include "grid/run_record.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::runProgram;
using test::ScratchDirectory;
using test::writeFile;

// One atom per line as x, y, z and radius. Four is the smallest count the program accepts, so a
// case using these atoms fails for its parameters and not for its atom count.
const char* kFourAtoms = "0 0 0 1.5\n2 0 0 1.5\n0 2 0 1.5\n0 0 2 1.5\n";

struct FailureCase {
  const char* name;
  const char* parameters;  // empty: no parameter file at all
  // Written as atoms.xyzr in each case, including the one whose parameters name none.xyzr.
  const char* atoms;
  // A substring of the output. Where it spans several lines it also fixes their order and that
  // nothing is printed between them.
  const char* expected;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DriverFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(DriverFailure, PrintsItsMessageAndExitsWith255) {
  const FailureCase& c = GetParam();
  ScratchDirectory dir;
  // Looks at the first character, so an empty string leaves the file out instead of creating one
  // without keys. The pointer must not be null.
  if (*c.parameters) writeFile(dir.file("surfaceConfiguration.prm"), c.parameters);
  writeFile(dir.file("atoms.xyzr"), c.atoms);
  const test::RunResult run = runProgram(dir.path(), {});
  // An exit status keeps only eight bits, so 255 is also what a parent process sees of -1.
  EXPECT_EQ(run.exitStatus, 255) << run.output;
  EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverFailure,
    testing::Values(
        FailureCase{"NoParameterFile", "", kFourAtoms, " <<ERROR>> Cannot read surfaceConfiguration.prm"},
        FailureCase{"MissingAtomFileKey", "Surface = skin\n", kFourAtoms, "XYZR_FileName"},
        FailureCase{"MissingAtomFile", "XYZR_FileName = none.xyzr\n", kFourAtoms,
                    " <<WARNING>> Cannot read file none.xyzr\n <<ERROR>> Initialization failed"},
        FailureCase{"ThreeAtoms", "XYZR_FileName = atoms.xyzr\n", "0 0 0 1\n1 0 0 1\n\n2 0 0 1\n",
                    " <<ERROR>> Varnelo needs at least 4 atoms to work.\n <<REMARK>> To emulate 4 atoms you can "
                    "place dummy atoms with null radius\n <<REMARK>> at the center of the real atoms"},
        FailureCase{"NanCoordinate", "XYZR_FileName = atoms.xyzr\n", "0 0 0 1\nnan 0 0 1\n0 2 0 1\n0 0 2 1\n",
                    "Non-finite coordinate or radius at line 2"},
        FailureCase{"InfiniteRadius", "XYZR_FileName = atoms.xyzr\n", "0 0 0 1\n1 0 0 inf\n0 2 0 1\n0 0 2 1\n",
                    "Non-finite coordinate or radius at line 2"},
        FailureCase{"UpperCaseKind", "XYZR_FileName = atoms.xyzr\nSurface = SES\n", kFourAtoms,
                    " <<ERROR>> Unknown surface"},
        FailureCase{"SaveWithoutEpsilon", "XYZR_FileName = atoms.xyzr\nSave_eps_maps = true\n"
                    "Project_boundary_grid_points = true\n", kFourAtoms,
                    " <<ERROR>> Asked to save epsmap without builiding it\n <<REMARK>> Please set "
                    "Build_epsilon_maps = true\n"},
        FailureCase{"ProjectWithoutEpsilon", "XYZR_FileName = atoms.xyzr\nProject_boundary_grid_points = true\n",
                    kFourAtoms, "Cannot project boundary grid points without an epsilon map."},
        FailureCase{"StatusTriangulation", "XYZR_FileName = atoms.xyzr\nTriangulation = true\n", kFourAtoms,
                    "If non analytical triangulation is enabled status map is needed."},
        FailureCase{"CavitiesWithoutStatus", "XYZR_FileName = atoms.xyzr\nCavity_Detection_Filling = true\n",
                    kFourAtoms,
                    " <<ERROR>> If cavity detection is enabled status map is needed.\n <<REMARK>> Please set "
                    "Build_status_map = true"},
        FailureCase{"NonNumericScale", "XYZR_FileName = atoms.xyzr\nGrid_scale = fine\n", kFourAtoms,
                    "Cannot read value \"fine\" of key Grid_scale"},
        FailureCase{"ZeroThreads", "XYZR_FileName = atoms.xyzr\nNumber_thread = 0\n", kFourAtoms,
                    "Number_thread must be -1"},
        FailureCase{"ZeroScale", "XYZR_FileName = atoms.xyzr\nGrid_scale = 0\n", kFourAtoms,
                    "Grid_scale must be a positive number"},
        FailureCase{"ZeroPerfil", "XYZR_FileName = atoms.xyzr\nGrid_perfil = 0\n", kFourAtoms,
                    "Grid_perfil must be in (0,100]"},
        FailureCase{"GridTooLarge", "XYZR_FileName = atoms.xyzr\nGrid_scale = 400\nBuild_epsilon_maps = true\n",
                    kFourAtoms, "more than the"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(Driver, AdditionalArgumentsAreIgnoredWithAWarning) {
  ScratchDirectory dir;
  writeFile(dir.file("run.prm"), "XYZR_FileName = atoms.xyzr\nSurface = nothing\n");
  writeFile(dir.file("atoms.xyzr"), kFourAtoms);
  // The first word is taken as the parameter file and only the second is surplus. The exit status
  // is left unchecked, since this test is about the warning, the banner and the log.
  const test::RunResult run = runProgram(dir.path(), {"run.prm", "extra"});
  EXPECT_NE(run.output.find(" <<WARNING>> Ignoring additional non required parameters"), std::string::npos);
  EXPECT_NE(run.output.find("Starting Varnelo version 0.3.1"), std::string::npos);
  EXPECT_TRUE(test::fileExists(dir.file("stderror.txt")));
}

TEST(Driver, GridSetUpMessages) {
  ScratchDirectory dir;
  // Bounding box 20 A on its longest side: floor(20 * 2 * 100 / 80) = 50, even, so the grid is 51.
  writeFile(dir.file("run.prm"), "XYZR_FileName = atoms.xyzr\nSurface = none\nGrid_perfil = 120\n");
  // Along x the spheres reach from -1 to 19, which gives the 20 A. The fourth atom has no radius
  // and sits inside the first, so it brings the count to four without changing the box.
  writeFile(dir.file("atoms.xyzr"), "0 0 0 1\n18 0 0 1\n0 5 0 1\n0 0 0 0\n");
  const test::RunResult run = runProgram(dir.path(), {"run.prm"});
  // The replacement value feeds the grid size checked below: with 120 kept, the quotient would be
  // 33 instead of 50.
  EXPECT_NE(run.output.find(" <<WARNING>> Perfil is in (0,100). Setting 80"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" <<INFO>> Read 4 atoms"), std::string::npos);
  EXPECT_NE(run.output.find(" <<INFO>> Grid is 51"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" <<INFO>> Rmaxdim 20"), std::string::npos);
}

}  // namespace
}  // namespace varnelo

namespace varnelo {
namespace {

TEST(DriverRun, OnlyTheAtomFileRunsTheDefaultSkinAndSavesNothing) {
  ScratchDirectory dir;
  writeFile(dir.file("surfaceConfiguration.prm"), "XYZR_FileName = atoms.xyzr\n");
  test::writeFile(dir.file("atoms.xyzr"), test::readFile(test::dataFile("tetra4.xyzr")));
  const test::RunResult run = runProgram(dir.path(), {});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find("Surface computation time.. "), std::string::npos);
  EXPECT_NE(run.output.find("Estimated volume by averaged triple ray-casting "), std::string::npos);
  EXPECT_EQ(run.output.find("Saving"), std::string::npos);
  // The list is an upper bound: an unexpected file fails the test, a missing one does not.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "surfaceConfiguration.prm" || name == "atoms.xyzr" || name == "stderror.txt" ||
                name == "skin.summary.json")
        << name;
  }
}

struct KindCase {
  const char* kind;
  const char* prefix;
};

class DriverKinds : public testing::TestWithParam<KindCase> {};

TEST_P(DriverKinds, SavesMapsUnderTheKindsPrefixAndTriangulates) {
  const KindCase& c = GetParam();
  ScratchDirectory dir;
  // The options depend on each other: saving and projecting need the epsilon map, cavity detection
  // needs the status map. The atom file is read where it lies, not copied.
  writeFile(dir.file("run.prm"), std::string("XYZR_FileName = ") + test::dataFile("tetra4.xyzr") + "\nSurface = " +
                                     c.kind +
                                     "\nBuild_epsilon_maps = true\nBuild_status_map = true\n"
                                     "Project_boundary_grid_points = true\nSave_eps_maps = true\nSave_bgps = true\n"
                                     "Save_Status_map = true\nCavity_Detection_Filling = true\nTriangulation = true\n"
                                     "Accurate_Triangulation = true\nSmooth_Mesh = true\nNumber_thread = 2\n");
  const test::RunResult run = runProgram(dir.path(), {"run.prm"});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  // The loop variable is a std::string so that prefix + suffix joins text; two plain character
  // pointers cannot be added.
  for (const std::string suffix : {".epsmapx.txt", ".epsmapy.txt", ".epsmapz.txt", ".status.txt", ".projections.txt"})
    EXPECT_TRUE(test::fileExists(dir.file(c.prefix + suffix))) << c.prefix << suffix;
  EXPECT_TRUE(test::fileExists(dir.file("triangulatedSurf.off")));
  EXPECT_NE(run.output.find(" <<INFO>> Accurate triangulation enabled"), std::string::npos);
  EXPECT_NE(run.output.find(" <<INFO>> Smoothing surface..."), std::string::npos);
  EXPECT_NE(run.output.find(" <<INFO>> Total Triangulation time "), std::string::npos);
  EXPECT_EQ(run.output.find("Mesh with hole!"), std::string::npos);
  // 19 is the length of the searched phrase with its trailing space; change both together.
  const double volume = std::stod(run.output.substr(run.output.find("triple ray-casting ") + 19));
  EXPECT_GT(volume, 40.0);  // tetra4: SES 64.9, skin 65.7
  EXPECT_LT(volume, 80.0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DriverKinds,
                         testing::Values(KindCase{"skin", "skin"}, KindCase{"ses", "ses"},
                                         KindCase{"blobby", "blobby"}),
                         [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace varnelo

namespace varnelo {
namespace {

// Run in this process, so that warnings can be counted in before the run ends: the count line
// appears only when there were warnings, and names the log.
TEST(DriverRun, EndsWithOneLineCountingTheWarnings) {
  ScratchDirectory dir;
  writeFile(dir.file("atoms.xyzr"), test::readFile(test::dataFile("tetra4.xyzr")));
  const auto runInProcess = [&]() {
    std::vector<std::string> words = {"varnelo", "-i", "atoms.xyzr", "--set", "Number_thread=1"};
    std::vector<char*> argv;
    // Bound by reference, because argv must point into the strings held by words; a copy would be
    // gone after each pass.
    for (std::string& w : words) argv.push_back(&w[0]);
    testing::internal::CaptureStdout();
    const int status = runDriver(static_cast<int>(argv.size()), argv.data());
    // Not an ASSERT, which returns without a value and so cannot be used in a lambda that returns
    // a string.
    EXPECT_EQ(status, 0);
    return testing::internal::GetCapturedStdout();
  };
  // The record outlives a single run, so counts left by earlier tests in this process would show
  // up in the first run.
  clearRunRecord();
  EXPECT_EQ(runInProcess().find("warning"), std::string::npos);
  clearRunRecord();
  // The run must add to this count and not reset it. Exactly 3 is expected below, so the run
  // itself may record no warning, which the first run has just shown.
  recordCount("warnings", 3);
  const std::string out = runInProcess();
  // The leading line break and the closing message pin the count to a line of its own directly
  // before the end.
  EXPECT_NE(out.find("\n <<WARNING>> 3 warnings were written to stderror.txt\n <<INFO>> Closing Varnelo"),
            std::string::npos)
      << out;
  // Leaves no warnings behind for later tests in the same process.
  clearRunRecord();
}

}  // namespace
}  // namespace varnelo
