// End-to-end runs of the "external" kind: the maps saved by a mesh run, stored under the fixed
// names, are loaded back by a second run, which saves them again, reports their volume and, on
// request, fills the cavity of the loaded maps.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/icosphere.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::readFile;
using test::runProgram;
using test::ScratchDirectory;
using test::writeFile;

constexpr double kPi = 3.14159265358979323846;
constexpr double kOuter = 4.0, kInner = 1.8;  // a hollow ball: the void is one cavity
constexpr double kSide = 0.5;                  // Grid_scale 2
const char* const kMapFiles[5] = {"epsmapx.txt", "epsmapy.txt", "epsmapz.txt", "status.txt", "projections.txt"};

// Four zero-radius atoms spanning a box a little larger than the ball set the grid.
const char* kBoxAtoms = "-4.6 -4.6 -4.6 0\n4.6 4.6 4.6 0\n-4.6 4.6 -4.6 0\n4.6 -4.6 4.6 0\n";

// The outer sphere facing out and the inner one facing into the void, as one OFF mesh.
std::string hollowBallOff() {
  const std::array<double, 3> centre = {0.13, -0.21, 0.07};
  test::TriangleMesh ball = test::makeIcosphere(kOuter, 4, centre);
  const test::TriangleMesh hole = test::makeIcosphere(kInner, 4, centre);
  const int offset = static_cast<int>(ball.vertices.size());
  ball.vertices.insert(ball.vertices.end(), hole.vertices.begin(), hole.vertices.end());
  for (const auto& t : hole.triangles) ball.triangles.push_back({t[0] + offset, t[2] + offset, t[1] + offset});
  return ball.toOff();
}

std::string parameters(const std::string& kind, const std::string& extra = "") {
  std::ostringstream p;
  p << "Surface = " << kind << "\nSurface_File_Name = ball.off\nXYZR_FileName = box.xyzr\nGrid_scale = 2\n"
    << "Build_epsilon_maps = true\nBuild_status_map = true\nSave_eps_maps = true\nSave_Status_map = true\n"
    << "Save_bgps = true\nNumber_thread = 2\n" << extra;
  return p.str();
}

// The number printed after `key`, or NaN when the key is absent.
double numberAfter(const std::string& output, const std::string& key) {
  const std::size_t at = output.find(key);
  return at == std::string::npos ? std::nan("") : std::stod(output.substr(at + key.size()));
}

double printedVolume(const std::string& output) {
  return numberAfter(output, "Estimated volume by averaged triple ray-casting ");
}

int pointCount(const std::string& projectionFile) {
  std::istringstream in(readFile(projectionFile));
  int count = -1;
  in >> count;
  return count;
}

// The volume of the grid points whose six half-step entries are inside, from the saved map files
// (which list the entries in the order i, j, k with k fastest).
double volumeFromMapFiles(const ScratchDirectory& dir, const std::string& prefix, int n) {
  std::vector<int> map[3];
  for (int d = 0; d < 3; ++d) {
    std::istringstream in(readFile(dir.file(prefix + ".epsmap" + "xyz"[d] + ".txt")));
    int value;
    while (in >> value) map[d].push_back(value);
    EXPECT_EQ(map[d].size(), static_cast<std::size_t>(n) * n * n);
    if (map[d].size() != static_cast<std::size_t>(n) * n * n) return -1;
  }
  auto at = [&](int d, int i, int j, int k) { return map[d][(static_cast<std::size_t>(i) * n + j) * n + k]; };
  int inside = 0;
  for (int i = 1; i < n; ++i)
    for (int j = 1; j < n; ++j)
      for (int k = 1; k < n; ++k)
        inside += at(0, i, j, k) && at(1, i, j, k) && at(2, i, j, k) && at(0, i - 1, j, k) && at(1, i, j - 1, k) &&
                  at(2, i, j, k - 1);
  return inside * kSide * kSide * kSide;
}

double ballVolume(double radius) { return 4.0 / 3.0 * kPi * radius * radius * radius; }

class ExternalRun : public testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_.file("box.xyzr"), kBoxAtoms);
    writeFile(dir_.file("ball.off"), hollowBallOff());
    writeFile(dir_.file("run.prm"), parameters("mesh", "Project_boundary_grid_points = true\n"));
    const test::RunResult mesh = runProgram(dir_.path(), {"run.prm"}, 120);
    ASSERT_EQ(mesh.exitStatus, 0) << mesh.output;
    gridSize_ = static_cast<int>(numberAfter(mesh.output, "Grid is "));
    ASSERT_GT(gridSize_, 10);
    for (const char* name : kMapFiles)
      std::filesystem::copy_file(dir_.file(std::string("ball.off.") + name), dir_.file(name));
    points_ = pointCount(dir_.file("projections.txt"));
    ASSERT_GT(points_, 100);
  }

  test::RunResult runExternal(const std::string& extra = "") {
    writeFile(dir_.file("run.prm"), parameters("external", extra));
    return runProgram(dir_.path(), {"run.prm"}, 120);
  }

  ScratchDirectory dir_;
  int gridSize_ = 0;
  int points_ = 0;
};

TEST_F(ExternalRun, LoadedMapsAreSavedBackUnchanged) {
  const test::RunResult run = runExternal();
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find(" <<INFO>> Loading external surface...\n <<INFO>> Number bgps..." +
                            std::to_string(points_) + "\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("after conditional filling"), std::string::npos);
  for (const char* name : kMapFiles)
    EXPECT_EQ(readFile(dir_.file(std::string("external.") + name)), readFile(dir_.file(name))) << name;

  // The volume counts the points that are inside on all six sides: between the shell shrunk by
  // one grid step and the shell itself.
  const double expected = volumeFromMapFiles(dir_, "external", gridSize_);
  EXPECT_NEAR(printedVolume(run.output), expected, 1e-5 * expected);
  EXPECT_GT(expected, ballVolume(kOuter - kSide) - ballVolume(kInner + kSide));
  EXPECT_LT(expected, ballVolume(kOuter) - ballVolume(kInner));
}

TEST_F(ExternalRun, CavityFillingPrintsTheCountBeforeAndAfterFiltering) {
  const test::RunResult run = runExternal("Cavity_Detection_Filling = true\nConditional_Volume_Filling_Value = 1000\n");
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(numberAfter(run.output, " <<INFO>> Number bgps..."), points_) << run.output;
  EXPECT_NE(run.output.find(" <<INFO>> Detected 1 cavitiy[ies]"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" <<INFO>> Filtering bgps..."), std::string::npos);
  // The void's boundary points are inside points now; the outer sphere's remain.
  const double kept = numberAfter(run.output, " <<INFO>> Number bgps after conditional filling...");
  EXPECT_LT(kept, points_);
  EXPECT_GT(kept, points_ / 2);
  EXPECT_EQ(pointCount(dir_.file("external.projections.txt")), kept);

  const std::string sizes = readFile(dir_.file("cavitiesSize.txt"));
  EXPECT_EQ(sizes.rfind("1.000000\n", 0), 0u) << sizes;
  EXPECT_EQ(sizes.substr(sizes.size() - 3), " 1\n") << sizes;  // filled

  // The filled ball: between the ball shrunk by one grid step and the ball.
  const double expected = volumeFromMapFiles(dir_, "external", gridSize_);
  EXPECT_NEAR(printedVolume(run.output), expected, 1e-5 * expected);
  EXPECT_GT(expected, ballVolume(kOuter - kSide));
  EXPECT_LT(expected, ballVolume(kOuter));
}

// A missing input file fails the run instead of saving all-outside maps.
TEST_F(ExternalRun, MissingFileFailsTheRun) {
  std::filesystem::remove(dir_.file("status.txt"));
  const test::RunResult run = runExternal();
  EXPECT_EQ(run.exitStatus, 255) << run.output;
  EXPECT_NE(run.output.find(" <<WARNING>> Cannot open one of the external surface file"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find(" <<ERROR>> "), std::string::npos) << run.output;
  EXPECT_FALSE(test::fileExists(dir_.file("external.epsmapx.txt")));
  EXPECT_EQ(run.output.find(" <<INFO>> Closing Varnelo"), std::string::npos);
}

}  // namespace
}  // namespace varnelo
