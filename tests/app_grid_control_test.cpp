// End-to-end runs on the grid the user asks for: Grid_Size and Grid_Center give exactly that
// grid (and the same surface), a grid too small is refused, a mesh reaching outside the atoms
// is held whole, and a run beyond the address-space limit is refused up front with a message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "support/icosphere.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

namespace fs = std::filesystem;
using test::runProgram;
using test::ScratchDirectory;
using test::writeFile;

// A small cluster of atoms: box [-1.5, 4.5] x [-1.5, 3.7] x [-1.5, 3.1].
const char* kAtoms = "0 0 0 1.5\n3 0 0 1.5\n1.5 2.2 0 1.5\n1.5 1 1.6 1.5\n";

double printedVolume(const std::string& output) {
  const std::string key = "Estimated volume by averaged triple ray-casting ";
  const std::size_t at = output.find(key);
  return at == std::string::npos ? -1 : std::stod(output.substr(at + key.size()));
}

std::string run(const ScratchDirectory& dir, const std::string& parameters, test::RunResult* result = nullptr) {
  writeFile(dir.file("run.prm"), parameters);
  const test::RunResult r = runProgram(dir.path(), {"run.prm"});
  if (result) *result = r;
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  return r.output;
}

std::string kindParameters(const std::string& kind, const std::string& extra) {
  return "XYZR_FileName = atoms.xyzr\nSurface = " + kind +
         "\nGrid_scale = 3\nBuild_epsilon_maps = true\nBuild_status_map = true\nNumber_thread = 2\n" + extra;
}

TEST(GridControl, SizeAndCentreGiveThatGridAndTheSameSurface) {
  ScratchDirectory dir;
  writeFile(dir.file("atoms.xyzr"), kAtoms);
  for (const std::string kind : {"skin", "ses", "blobby"}) {
    const std::string plain = run(dir, kindParameters(kind, ""));
    // An even size, a centre off the box's and not on the default lattice.
    const std::string moved =
        run(dir, kindParameters(kind, "Grid_Size = 40\nGrid_Center = 2.3 0.7 -0.45\n"));
    EXPECT_NE(moved.find(" <<INFO>> Grid is 40\n"), std::string::npos) << moved;
    const double h = 1.0 / 3, half = 39 * h / 2;
    char origin[160];
    std::snprintf(origin, sizeof origin, " <<INFO>> Grid origin (point 0,0,0) %.17g %.17g %.17g [A]", 2.3 - half,
                  0.7 - half, -0.45 - half);
    EXPECT_NE(moved.find(origin), std::string::npos) << origin << "\n" << moved;
    // The same surface sampled on another lattice: the volumes agree to the sampling error.
    const double a = printedVolume(plain), b = printedVolume(moved);
    ASSERT_GT(a, 50) << plain;
    EXPECT_NEAR(b, a, 0.02 * a) << kind;
  }
}

TEST(GridControl, GridTooSmallIsRefusedWithTheSmallestSize) {
  ScratchDirectory dir;
  writeFile(dir.file("atoms.xyzr"), kAtoms);
  // Box side 6 A (x), perfil 80, scale 3: margin 6 * 0.25 / 2 - 1/3 = 0.41667 A. Centred on the
  // box: 3.41667 A each way, N - 1 >= 2 * 3.41667 * 3 = 20.5, so N = 22.
  for (int size : {21, 22}) {
    writeFile(dir.file("run.prm"), kindParameters("skin", "Grid_Size = " + std::to_string(size) + "\n"));
    const test::RunResult r = runProgram(dir.path(), {"run.prm"});
    if (size == 21) {
      EXPECT_EQ(r.exitStatus, 255) << r.output;
      EXPECT_NE(r.output.find(" <<ERROR>> A grid of 21 points per axis cannot hold the molecule with its margin: the "
                              "smallest Grid_Size that fits is 22"),
                std::string::npos)
          << r.output;
    } else {
      EXPECT_EQ(r.exitStatus, 0) << r.output;
    }
  }
}

TEST(GridControl, MeshReachingOutsideTheAtomsIsHeldWhole) {
  ScratchDirectory dir;
  // The atoms span [-2, 2]^3; the sphere reaches from x = 1 to x = 11.
  writeFile(dir.file("atoms.xyzr"), "-2 -2 -2 0\n2 2 2 0\n-2 2 -2 0\n2 -2 2 0\n");
  const test::TriangleMesh sphere = test::makeIcosphere(5, 4, {6, 0.1, -0.2});
  writeFile(dir.file("sphere.off"), sphere.toOff());
  const std::string output =
      run(dir, "XYZR_FileName = atoms.xyzr\nSurface = mesh\nSurface_File_Name = sphere.off\nGrid_scale = 4\n"
               "Build_epsilon_maps = true\nBuild_status_map = true\nProject_boundary_grid_points = true\n");
  const double expected = sphere.enclosedVolume();
  EXPECT_NEAR(printedVolume(output), expected, 0.005 * expected) << output;
}

TEST(GridControl, RunBeyondTheAddressSpaceLimitIsRefusedUpFront) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve address space of their own";
#endif
  ScratchDirectory dir;
  writeFile(dir.file("atoms.xyzr"), kAtoms);
  // 1201^3 points with the epsilon and status maps: 5 bytes a point (the program's own runs hold
  // no idebmap), 8260.4 MB, under a 1 GB limit.
  writeFile(dir.file("run.prm"), kindParameters("ses", "Grid_Size = 1201\nSave_eps_maps = true\n"));
  const std::string command = "cd '" + dir.path() + "' && ulimit -v 1000000 && '" + std::string(VARNELO_BINARY) +
                              "' run.prm 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 255) << output;
  EXPECT_NE(output.find(" <<ERROR>> A run on a grid of 1201^3 points needs about "), std::string::npos) << output;
  EXPECT_NE(output.find("MB available (RLIMIT_AS)"), std::string::npos) << output;
  EXPECT_NE(output.find(" <<REMARK>> Maps 8260.4 MB"), std::string::npos) << output;
  // Nothing but the inputs and the error log.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"atoms.xyzr", "run.prm", "stderror.txt"}));
}

}  // namespace
}  // namespace varnelo
