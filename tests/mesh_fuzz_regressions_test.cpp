// Inputs found by fuzzing the mesh readers, and the faults behind them: each file under
// tests/data/mesh/ once crashed, overflowed or exhausted memory in the load or in the maps computed
// from the mesh. The sanitizer builds check the memory and the arithmetic of every case.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "mesh/mesh_surface.h"
#include "mesh_fixture.h"
#include "support/test_support.h"
#include "surface/workers.h"

namespace varnelo {
namespace {

std::string regressionFile(const std::string& name) {
  return std::string(VARNELO_SOURCE_DIR) + "/tests/data/mesh/" + name;
}

// The grid of the fuzz targets: four balls around the origin, maps and boundary points.
struct FuzzGrid {
  FuzzGrid() {
    testing::internal::CaptureStdout();
    std::vector<Atom> atoms = {{{1, 1, 1}, 1.5}, {{-1, -1, 1}, 1.5}, {{-1, 1, -1}, 1.5}, {{1, -1, -1}, 1.5}};
    grid = std::make_unique<KorvaneShared>(2.0, 60, std::move(atoms), true, true);
    surface = std::make_unique<MeshSurface>(grid.get());
    surface->insideId = 5;
    testing::internal::GetCapturedStdout();
  }
  // Runs the maps with accurate triangulation; boundary points only for a mesh inside the grid.
  void castRays(bool boundaryPoints) {
    testing::internal::CaptureStdout();
    surface->projectBGP = boundaryPoints;
    surface->computeGridMaps(false, 0, 2);
    testing::internal::GetCapturedStdout();
  }
  std::unique_ptr<KorvaneShared> grid;
  std::unique_ptr<MeshSurface> surface;
};

bool loadCaptured(MeshSurface& surface, const std::string& fileName, std::string& output) {
  testing::internal::CaptureStdout();
  const bool loaded = surface.loadSurface(fileName);
  output = testing::internal::GetCapturedStdout();
  return loaded;
}

// Meshes with vertices far beyond the grid: line crossings that lie beyond the grid's ends
// turned into grid indices past the int range (undefined behaviour; in an optimised build a
// range starting near INT_MIN that wrote far outside the maps).
TEST(MeshFuzzRegression, RecordedFarCrossingFilesLoadAndCast) {
  test::ScratchDirectory scratch;
  for (const char* name : {"far_crossing_big_endian.ply", "pair_beyond_grid.ply", "pair_beyond_grid.off"}) {
    const std::string extension = std::strrchr(name, '.');
    test::writeFile("input" + extension, test::readFile(regressionFile(name)));
    FuzzGrid target;
    std::string output;
    ASSERT_TRUE(loadCaptured(*target.surface, "input" + extension, output)) << name << "\n" << output;
    target.castRays(false);
    // Every epsilon entry holds one of the two codes.
    for (int value : target.grid->epsmap) ASSERT_TRUE(value == 0 || value == 5) << name;
  }
}

// An axis-aligned box with outward triangles.
test::TriMesh box(const std::array<double, 3>& low, const std::array<double, 3>& high) {
  test::TriMesh mesh;
  for (int corner = 0; corner < 8; ++corner) {
    mesh.vertices.push_back({corner & 1 ? high[0] : low[0], corner & 2 ? high[1] : low[1], corner & 4 ? high[2] : low[2]});
  }
  // Two triangles per face, listed counter-clockwise seen from outside.
  mesh.triangles = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                    {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
  return mesh;
}

test::TriMesh merged(test::TriMesh a, const test::TriMesh& b) {
  const int offset = static_cast<int>(a.vertices.size());
  a.vertices.insert(a.vertices.end(), b.vertices.begin(), b.vertices.end());
  for (const auto& t : b.triangles) a.triangles.push_back({t[0] + offset, t[1] + offset, t[2] + offset});
  return a;
}

// A second box far along the rays beyond either end of the grid adds crossings beyond the cast
// segments only: the maps inside the grid are those of the near box alone.
TEST(MeshFuzzRegression, BoxBeyondTheGridLeavesTheMapsOfTheNearBox) {
  test::ScratchDirectory scratch;
  const std::array<double, 3> centre = {0.13, 0.21, 0.07};
  const test::TriMesh near = box({-1.37, -1.29, -1.43}, {1.63, 1.71, 1.57});
  ASSERT_NEAR(near.enclosedVolume(), 27, 1e-9);
  test::writeFile("near.off", test::offText(near));
  bool loaded = false;
  const test::GridMaps reference = test::mapsOfMeshFile("near.off", centre, 3, loaded, 2);
  ASSERT_TRUE(loaded);
  ASSERT_GT(std::count(reference.epsmap.begin(), reference.epsmap.end(), 5), 0);
  for (const double far : {3e10, -3e10, 1e30, -1.5e38}) {
    // Far along x (as long again, so that single precision keeps its ends apart), and as wide as
    // the near box across the rays so that the x rays meet both.
    const double low = std::min(far, 2 * far), high = std::max(far, 2 * far);
    const test::TriMesh both = merged(near, box({low, -1.37, -1.43}, {high, 1.71, 1.57}));
    const std::string name = "both" + std::to_string(far > 0) + std::to_string(static_cast<int>(std::log10(std::fabs(far)))) + ".off";
    test::writeFile(name, test::offText(both));
    // No boundary points: the far box lies outside the projection grid, which ends the run.
    testing::internal::CaptureStdout();
    auto grid = test::gridAround(centre, 3, 2, true);
    MeshSurface surface(grid.get());
    surface.insideId = 5;
    surface.projectBGP = false;
    const bool ok = surface.loadSurface(name);
    if (ok) surface.computeGridMaps(false, 0, 2);
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << output;
    EXPECT_TRUE(grid->epsmap == reference.epsmap) << far;
    EXPECT_TRUE(std::equal(grid->status.data(), grid->status.data() + grid->status.size(), reference.status.begin()))
        << far;
    EXPECT_TRUE(grid->idebmap == reference.idebmap) << far;
  }
}

// MSMS counts far beyond the records present: the arrays were sized from the counts, so a
// header of a few bytes claimed tens of gigabytes. Now the load ends at the missing records.
TEST(MeshFuzzRegression, MsmsCountBeyondTheRecordsFailsWithoutClaimingIt) {
  test::ScratchDirectory scratch;
  // The recorded input: vertex file up to the NUL byte, face file after it.
  const std::string bytes = test::readFile(regressionFile("count_beyond_contents.msms"));
  const std::size_t nul = bytes.find('\0');
  ASSERT_NE(nul, std::string::npos);
  test::writeFile("input.vert", bytes.substr(0, nul));
  test::writeFile("input.face", bytes.substr(nul + 1));
  struct Case {
    const char* vert;
    const char* face;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, nullptr, "Cannot read vertex 0 in input.vert"},
      {"# v\n2000000000\n0 0 0 0 0 1\n", "1\n1 1 1\n", "read 1 of 2000000000 vertices"},
      {"3\n0 0 0 0 0 1\n1 0 0 0 0 1\n0 1 0 0 0 1\n", "# f\n2147483647\n1 2 3\n", "read 1 of 2147483647 faces"},
  };
  for (const Case& c : cases) {
    if (c.vert) {
      test::writeFile("input.vert", c.vert);
      test::writeFile("input.face", c.face);
    }
    FuzzGrid target;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(target.surface->loadMSMS("input", 1));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_EQ(output.find(VECTOR_ALLOCATION_MESSAGE), std::string::npos) << output;
    EXPECT_FALSE(target.surface->hasMesh());
  }
}

}  // namespace
}  // namespace varnelo
