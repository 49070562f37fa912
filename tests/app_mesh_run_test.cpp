// End-to-end runs of the program on loaded meshes: volume, file layouts, projections, thread
// independence and the MSMS loader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/icosphere.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::readFile;
using test::runProgram;
using test::ScratchDirectory;
using test::writeFile;

// The box atoms are symmetric about the origin and the sphere is not: with radius 5 it spans x
// from -4.87 to 5.13, y from -5.21 to 4.79 and z from -4.93 to 5.07, all inside the box's 5.6.
// writeMsmsPair derives its normals from these same two constants, so the mesh and the normals
// must keep sharing them.
const std::array<double, 3> kCentre = {0.13, -0.21, 0.07};
constexpr double kRadius = 5;

// Four zero-radius atoms spanning a box a little larger than the sphere set the grid.
const char* kBoxAtoms = "-5.6 -5.6 -5.6 0\n5.6 5.6 5.6 0\n-5.6 5.6 -5.6 0\n5.6 -5.6 5.6 0\n";

// Switches on all the map, status and projection output, so one run yields the files the tests
// compare. Lines in extra come last and must each end with a newline.
std::string parameters(const std::string& kind, const std::string& file, double scale, int threads,
                       const std::string& extra = "") {
  std::ostringstream p;
  p << "Surface = " << kind << "\nSurface_File_Name = " << file << "\nXYZR_FileName = box.xyzr\n"
    << "Grid_scale = " << scale << "\nBuild_epsilon_maps = true\nBuild_status_map = true\n"
    << "Project_boundary_grid_points = true\nSave_eps_maps = true\nSave_Status_map = true\nSave_bgps = true\n"
    << "Number_thread = " << threads << "\n" << extra;
  return p.str();
}

// Gives -1 when the run printed no volume, which fails the comparison with a positive expected
// volume instead of throwing.
double printedVolume(const std::string& output) {
  const std::string key = "Estimated volume by averaged triple ray-casting ";
  const std::size_t at = output.find(key);
  return at == std::string::npos ? -1 : std::stod(output.substr(at + key.size()));
}

int gridSize(const std::string& output) {
  const std::size_t at = output.find("Grid is ");
  // The 8 is the length of "Grid is "; stoi then stops at the first character that is not a digit.
  return at == std::string::npos ? -1 : std::stoi(output.substr(at + 8));
}

// A map file: n blocks of n lines of n values, each value followed by a space, each block by an
// empty line. Returns the values in file order, or an empty vector when the layout is wrong.
std::vector<int> readMap(const std::string& path, int n) {
  const std::string text = readFile(path);
  std::vector<int> values;
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      // Walks the text strictly from front to back. For n = 2 a block reads "a b ", newline, "c d
      // ", newline, newline, and the next block starts directly after it.
      for (int k = 0; k < n; ++k) {
        const std::size_t space = text.find(' ', at);
        // A newline before the next space means the line holds fewer than n values. When no
        // newline is left, find gives npos, the largest size, and the test is rightly false.
        if (space == std::string::npos || text.find('\n', at) < space) return {};
        values.push_back(std::stoi(text.substr(at, space - at)));
        at = space + 1;
      }
      if (at >= text.size() || text[at] != '\n') return {};
      ++at;
    }
    if (at >= text.size() || text[at] != '\n') return {};
    ++at;
  }
  // Text left over after the last block counts as a wrong layout too, so callers can check the
  // layout through the size of the result.
  return at == text.size() ? values : std::vector<int>();
}

// Finds the closest point q by deciding which part of the triangle p projects to: a corner, an
// edge or the inside. The corners and edges are tested first, and the last branch takes what is
// left.
double distanceToTriangle(const std::array<double, 3>& p, const std::array<double, 3>& a,
                          const std::array<double, 3>& b, const std::array<double, 3>& c) {
  // Minimum over a fine barycentric search is too slow; use the exact closest-point construction.
  auto sub = [](auto x, auto y) { return std::array<double, 3>{x[0] - y[0], x[1] - y[1], x[2] - y[2]}; };
  auto dot = [](auto x, auto y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
  const auto ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  std::array<double, 3> q;
  auto at = [&](double v, double w) {
    return std::array<double, 3>{a[0] + v * ab[0] + w * ac[0], a[1] + v * ab[1] + w * ac[1], a[2] + v * ab[2] + w * ac[2]};
  };
  const auto bp = sub(p, b);
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  const auto cp = sub(p, c);
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  // These are the unnormalised barycentric weights of a, b and c. For a = (0,0,0), b = (1,0,0), c
  // = (0,1,0) and p = (0.25, 0.25, 1) they are 0.5, 0.25 and 0.25, so the last branch gives q =
  // (0.25, 0.25, 0) and the distance is 1.
  const double va = d3 * d6 - d5 * d4, vb = d5 * d2 - d1 * d6, vc = d1 * d4 - d3 * d2;
  if (d1 <= 0 && d2 <= 0) q = a;
  else if (d3 >= 0 && d4 <= d3) q = b;
  else if (vc <= 0 && d1 >= 0 && d3 <= 0) q = at(d1 / (d1 - d3), 0);
  else if (d6 >= 0 && d5 <= d6) q = c;
  else if (vb <= 0 && d2 >= 0 && d6 <= 0) q = at(0, d2 / (d2 - d6));
  else if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
    // On edge bc, w is the fraction of the way from b to c; both terms are non-negative here, so
    // it stays between 0 and 1.
    const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    q = {b[0] + w * (c[0] - b[0]), b[1] + w * (c[1] - b[1]), b[2] + w * (c[2] - b[2])};
  } else {
    const double denom = 1 / (va + vb + vc);
    q = at(vb * denom, vc * denom);
  }
  const auto d = sub(p, q);
  return std::sqrt(dot(d, d));
}

// GoogleTest builds a new fixture for each test, so each one starts with its own directory holding
// sphere.off and box.xyzr, and can overwrite run.prm between runs without touching another test.
class MeshRun : public testing::Test {
 protected:
  void SetUp() override {
    mesh_ = test::makeIcosphere(kRadius, 5, kCentre);  // 20480 triangles
    writeFile(dir_.file("sphere.off"), mesh_.toOff());
    writeFile(dir_.file("box.xyzr"), kBoxAtoms);
  }
  ScratchDirectory dir_;
  test::TriangleMesh mesh_;
};

TEST_F(MeshRun, VolumeMatchesTheMeshAtBothScales) {
  for (double scale : {2.0, 4.0}) {
    writeFile(dir_.file("run.prm"), parameters("mesh", "sphere.off", scale, 2));
    const test::RunResult run = runProgram(dir_.path(), {"run.prm"});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    // The reference is the volume of the triangulated mesh, not that of the ideal sphere (4/3 pi
    // 5^3 = 523.6), so faceting does not use up the 0.5% tolerance, which is about 2.6.
    const double expected = mesh_.enclosedVolume();
    EXPECT_NEAR(printedVolume(run.output), expected, 0.005 * expected) << "scale " << scale;
    EXPECT_NE(run.output.find(" <<INFO>> Closing Varnelo\n\n"), std::string::npos);
  }
}

TEST_F(MeshRun, SavedFilesHaveTheirLayoutsAndProjectionsLieOnTheMesh) {
  writeFile(dir_.file("run.prm"), parameters("mesh", "sphere.off", 2, 3));
  const test::RunResult run = runProgram(dir_.path(), {"run.prm"});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const int n = gridSize(run.output);
  // gridSize returns -1 when the message is missing; stopping here keeps that value from being
  // used as a file dimension below.
  ASSERT_GT(n, 10);
  for (const char* axis : {"x", "y", "z"}) {
    const std::vector<int> values = readMap(dir_.file(std::string("sphere.off.epsmap") + axis + ".txt"), n);
    // readMap returns nothing on a bad layout, so this size check is also the layout check.
    ASSERT_EQ(values.size(), static_cast<std::size_t>(n) * n * n) << axis;
    for (int v : values) ASSERT_TRUE(v == 0 || v == 5);
  }
  const std::vector<int> status = readMap(dir_.file("sphere.off.status.txt"), n);
  ASSERT_EQ(status.size(), static_cast<std::size_t>(n) * n * n);
  for (int v : status) ASSERT_TRUE(v == -1 || v == 2);

  // The projections file opens with a count and then has nine numbers a point: three grid indices,
  // the position and the normal. surf.txt has no count line and repeats the last six numbers in
  // the same order, so the two streams are read in step.
  const std::string projections = readFile(dir_.file("sphere.off.projections.txt"));
  const std::string surf = readFile(dir_.file("surf.txt"));
  ASSERT_FALSE(projections.empty());
  EXPECT_NE(projections.back(), '\n');
  EXPECT_NE(surf.back(), '\n');
  std::istringstream in(projections);
  int count = 0;
  in >> count;
  ASSERT_GT(count, 100);
  std::istringstream surfIn(surf);
  int checked = 0;
  for (int p = 0; p < count; ++p) {
    int i, j, k;
    std::array<double, 3> x, normal, xs, normals;
    ASSERT_TRUE(in >> i >> j >> k >> x[0] >> x[1] >> x[2] >> normal[0] >> normal[1] >> normal[2]);
    ASSERT_TRUE(surfIn >> xs[0] >> xs[1] >> xs[2] >> normals[0] >> normals[1] >> normals[2]);
    // Exact equality is meant: both files have to give text that parses to the same doubles.
    EXPECT_EQ(x, xs);
    EXPECT_EQ(normal, normals);
    ASSERT_GE(i, 2);  // grid index 0 is never a boundary point; the file counts from 1
    ASSERT_LE(i, n);
    EXPECT_NEAR(std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]), 1.0, 1e-5);
    if (p % 5 != 0) continue;  // the distance check is brute force
    // Each checked point is measured against all 20480 triangles, and the nearest one decides.
    double best = 1e100;
    for (const auto& t : mesh_.triangles)
      best = std::min(best, distanceToTriangle(x, mesh_.vertices[t[0]], mesh_.vertices[t[1]], mesh_.vertices[t[2]]));
    EXPECT_LT(best, 1e-5) << "point " << p;
    ++checked;
  }
  // The count is at least 101 by the assertion above, so p = 0, 5, ..., 100 already gives 21
  // checks.
  EXPECT_GT(checked, 20);
}

TEST_F(MeshRun, MapsDoNotDependOnTheThreadCount) {
  std::string reference[3];
  // The single-thread run has to come first, because it fills the reference that the other two are
  // compared with.
  for (int threads : {1, 2, 15}) {
    writeFile(dir_.file("run.prm"), parameters("mesh", "sphere.off", 2, threads));
    const test::RunResult run = runProgram(dir_.path(), {"run.prm"});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    ASSERT_NE(run.output.find("Approximated 0 rays"), std::string::npos) << "a line was re-cast";
    // The three epsilon maps are joined into one string, so file 0 in a failure message stands for
    // any of them.
    const std::string files[3] = {readFile(dir_.file("sphere.off.epsmapx.txt")) + readFile(dir_.file("sphere.off.epsmapy.txt")) +
                                      readFile(dir_.file("sphere.off.epsmapz.txt")),
                                  readFile(dir_.file("sphere.off.status.txt")),
                                  readFile(dir_.file("sphere.off.projections.txt"))};
    for (int f = 0; f < 3; ++f) {
      if (threads == 1)
        reference[f] = files[f];
      else
        EXPECT_EQ(files[f], reference[f]) << "file " << f << ", " << threads << " threads";
    }
  }
}

// MSMS files: "#" header lines, a count line, then records.
void writeMsmsPair(const std::string& base, const test::TriangleMesh& mesh, std::size_t first, std::size_t end) {
  // Maps a vertex of the whole mesh to its place in this file pair, with -1 for one not used yet.
  // Numbering in order of first use makes each pair complete in itself; a vertex on the seam
  // between two triangle ranges is written to both pairs.
  std::vector<int> newIndex(mesh.vertices.size(), -1);
  std::vector<int> order;
  for (std::size_t t = first; t < end; ++t)
    for (int v : mesh.triangles[t])
      if (newIndex[v] < 0) {
        newIndex[v] = static_cast<int>(order.size());
        order.push_back(v);
      }
  std::ofstream vert(base + ".vert"), face(base + ".face");
  vert << "# MSMS solvent excluded surface vertices\n#vertex #sphere density probe_r\n" << order.size()
       << " 0 1.0 1.4\n";
  char line[160];
  for (int v : order) {
    const auto& p = mesh.vertices[v];
    // Dividing by the radius gives a unit normal because the vertices lie on the sphere; another
    // shape would need its own normals.
    const double nx = (p[0] - kCentre[0]) / kRadius, ny = (p[1] - kCentre[1]) / kRadius, nz = (p[2] - kCentre[2]) / kRadius;
    std::snprintf(line, sizeof line, "%9.3f %9.3f %9.3f %9.3f %9.3f %9.3f 0 1 2\n", p[0], p[1], p[2], nx, ny, nz);
    vert << line;
  }
  face << "# MSMS solvent excluded surface faces\n#faces #sphere density probe_r\n" << end - first << " 0 1.0 1.4\n";
  // The range is half open, from first up to but not including end. Indices in the face file count
  // from 1, hence the + 1.
  for (std::size_t t = first; t < end; ++t)
    face << newIndex[mesh.triangles[t][0]] + 1 << " " << newIndex[mesh.triangles[t][1]] + 1 << " "
         << newIndex[mesh.triangles[t][2]] + 1 << " 1 1\n";
}

TEST_F(MeshRun, TwoMsmsFilePairsGiveTheMapsOfTheOffRun) {
  // The same coordinates as the MSMS files hold (three decimals), as OFF.
  test::TriangleMesh rounded = mesh_;
  // Matches the %9.3f of writeMsmsPair, so 1.23456 becomes 1.235 in both runs. With the
  // full-precision mesh the two inputs would differ and the maps could not be expected to be
  // identical.
  for (auto& v : rounded.vertices)
    for (double& c : v) c = std::round(c * 1000) / 1000;
  writeFile(dir_.file("rounded.off"), rounded.toOff());
  writeFile(dir_.file("run.prm"), parameters("mesh", "rounded.off", 2, 2));
  const test::RunResult off = runProgram(dir_.path(), {"run.prm"});
  ASSERT_EQ(off.exitStatus, 0) << off.output;

  // The two halves meet without overlap, so together the pairs hold each triangle once. The first
  // pair uses the bare base name and the second adds "_1"; Surface_File_Name gives just the base.
  const std::size_t half = mesh_.triangles.size() / 2;
  writeMsmsPair(dir_.file("sphere"), mesh_, 0, half);
  writeMsmsPair(dir_.file("sphere_1"), mesh_, half, mesh_.triangles.size());
  writeFile(dir_.file("run.prm"), parameters("msms", "sphere", 2, 2, "Num_MSMS_files = 2\n"));
  const test::RunResult msms = runProgram(dir_.path(), {"run.prm"});
  ASSERT_EQ(msms.exitStatus, 0) << msms.output;
  EXPECT_TRUE(test::fileExists(dir_.file("msms.off")));
  for (const char* axis : {"x", "y", "z"})
    EXPECT_EQ(readFile(dir_.file(std::string("sphere.epsmap") + axis + ".txt")),
              readFile(dir_.file(std::string("rounded.off.epsmap") + axis + ".txt")))
        << axis;
  EXPECT_EQ(readFile(dir_.file("sphere.status.txt")), readFile(dir_.file("rounded.off.status.txt")));
}

TEST_F(MeshRun, BadMeshFilesEndTheRunWithCannotLoad) {
  // In order: a header promising more vertices and faces than follow, an index of 7 where 0 to 2
  // are valid, a negative index, and a vertex that is not numeric. Empty contents mean the file is
  // not created at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"counts.off", "OFF\n4 4 0\n0 0 0\n1 0 0\n0 1 0\n"},
      {"index.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 7\n"},
      {"negative.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 -1 2\n"},
      {"text.off", "OFF\n3 1 0\n0 0 0\nabc def ghi\n0 1 0\n3 0 1 2\n"},
      {"missing.off", ""},
  };
  for (const auto& [name, contents] : cases) {
    if (!contents.empty()) writeFile(dir_.file(name), contents);
    writeFile(dir_.file("run.prm"), parameters("mesh", name, 2, 2));
    const test::RunResult run = runProgram(dir_.path(), {"run.prm"}, 60);
    EXPECT_EQ(run.exitStatus, 255) << name << "\n" << run.output;
    EXPECT_NE(run.output.find(" <<ERROR>> Cannot load " + name), std::string::npos) << name << "\n" << run.output;
  }
  // A truncated MSMS pair.
  writeFile(dir_.file("cut.vert"), "# header\n3 0 1.0 1.4\n0 0 0 0 0 1\n");
  // The face file is consistent in itself: one triangle on vertices 1 to 3. The fault lies in the
  // vertex file, which announces three records and holds one.
  writeFile(dir_.file("cut.face"), "# header\n1 0 1.0 1.4\n1 2 3 1 1\n");
  writeFile(dir_.file("run.prm"), parameters("msms", "cut", 2, 2));
  const test::RunResult run = runProgram(dir_.path(), {"run.prm"}, 60);
  EXPECT_EQ(run.exitStatus, 255) << run.output;
  EXPECT_NE(run.output.find(" <<ERROR>> Cannot load cut"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace varnelo
