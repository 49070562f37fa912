/*
 * Checks the writers that save dielectric and status maps as OpenDX text. One test compares whole
 * files of a 3 x 3 x 3 grid with their expected bytes; another fills a larger grid with random
 * values, parses the files back and compares them with the grid's accessors and its plain text
 * maps. In all these files k runs fastest and i slowest, and a dielectric map sits half a step
 * along its own axis. The remaining tests cover exact origins, absent maps, files that cannot be
 * written and the output folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>

#include "grid/dx_maps.h"
#include "grid/error.h"
#include "grid/korvane_shared.h"
#include "grid/output_paths.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::readFile;
using test::ScratchDirectory;

// Atoms spanning an `extent` box from the origin; with scale 2 and perfil 80 a 1 A box gives N = 3.
std::unique_ptr<KorvaneShared> makeGrid(double extent, bool eps, bool status) {
  // One atom is moved along each axis and the first is left alone, so the box has the same extent
  // in all three directions.
  std::vector<Atom> atoms(4);
  atoms[1].pos[0] = extent;
  atoms[2].pos[1] = extent;
  atoms[3].pos[2] = extent;
  // Keeps the constructor's messages out of the test log. GoogleTest allows one stdout capture at
  // a time, so this helper must not be called while a test is capturing.
  testing::internal::CaptureStdout();
  auto grid = std::make_unique<KorvaneShared>(2, 80, atoms, eps, status);
  testing::internal::GetCapturedStdout();
  return grid;
}

// A DX scalar field parsed back: header geometry and the values in file order.
struct DxField {
  int counts[3] = {0, 0, 0};
  double origin[3] = {0, 0, 0};
  // Row r is the step from one grid point to the next along axis r, so a regular grid has the
  // spacing on the diagonal and zeros elsewhere.
  double delta[3][3] = {};
  std::vector<double> values;
  // Collects the lines after the data, and any other line the parser does not recognise.
  std::string footer;
};

// Reads the file line by line and picks the branch from how the line starts. The values are
// consumed inside the array branch, so number lines never reach the outer loop. Format errors are
// reported as test failures here, and the caller still gets what was read.
DxField parseDx(const std::string& text) {
  static const char* const kArrayLine = "object 3 class array type double rank 0 items ";
  std::istringstream in(text);
  std::string line;
  DxField f;
  int deltas = 0;
  std::size_t items = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "origin") {
      words >> f.origin[0] >> f.origin[1] >> f.origin[2];
    } else if (first == "delta") {
      EXPECT_LT(deltas, 3);
      words >> f.delta[deltas][0] >> f.delta[deltas][1] >> f.delta[deltas][2];
      ++deltas;
    } else if (line.rfind("object 1 class gridpositions counts ", 0) == 0) {
      // 36 is the length of the prefix just matched, and 38 that of the gridconnections prefix
      // below; each must change together with its text.
      std::istringstream(line.substr(36)) >> f.counts[0] >> f.counts[1] >> f.counts[2];
    } else if (line.rfind("object 2 class gridconnections counts ", 0) == 0) {
      int c[3];
      std::istringstream(line.substr(38)) >> c[0] >> c[1] >> c[2];
      // Compares with the counts already read, so the gridpositions line has to come first in the
      // file.
      for (int d = 0; d < 3; ++d) EXPECT_EQ(c[d], f.counts[d]);
    } else if (line.rfind(kArrayLine, 0) == 0) {
      std::istringstream(line.substr(std::strlen(kArrayLine))) >> items;
      EXPECT_EQ(line.substr(line.size() - 13), " data follows");
      // The size is tested before getline, so the line after the last value is not swallowed and
      // ends up in the footer. A file that is cut short ends the loop early and fails the count
      // check at the end.
      while (f.values.size() < items && std::getline(in, line)) {
        std::istringstream numbers(line);
        int perLine = 0;
        double v;
        while (numbers >> v) {
          f.values.push_back(v);
          ++perLine;
        }
        // Three per line; only the last line may hold fewer.
        EXPECT_TRUE(perLine == 3 || f.values.size() == items) << "line with " << perLine;
      }
    } else {
      f.footer += line + "\n";
    }
  }
  EXPECT_EQ(deltas, 3);
  EXPECT_EQ(f.values.size(), items);
  return f;
}

// Text map values in file order (blocks = i, lines = j, values = k).
std::vector<int> parseTextMap(const std::string& text) {
  // White space of any kind separates the values, so the blocks and lines of the text map
  // disappear and value n is the point with n = (i * ny + j) * nz + k.
  std::istringstream in(text);
  std::vector<int> values;
  int v;
  while (in >> v) values.push_back(v);
  return values;
}

TEST(DxMaps, ExactBytesOfATinyGrid) {
  ScratchDirectory dir;
  auto grid = makeGrid(1, true, true);
  // The expected texts below are written out for this size and spacing, so nothing after this
  // makes sense if they differ.
  ASSERT_EQ(grid->nx, 3);
  ASSERT_EQ(grid->side, 0.5);
  // Sets one point per map, (1, 2, d). In the z map it is (1, 2, 2), value (1 * 3 + 2) * 3 + 2 =
  // 17 counted from 0, which is the last number of the second block below.
  for (int d = 0; d < 3; ++d)
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) grid->eps(i, j, k, d) = (i == 1 && j == 2 && k == d) ? 5 : 0;
  grid->status(0, 0, 0) = STATUS_INSIDE;
  // Point (2, 1, 0) is value (2 * 3 + 1) * 3 + 0 = 21 counted from 0, so the 12 opens the eighth
  // line of data.
  grid->status(2, 1, 0) = 12;
  saveEpsMapsDx(*grid, "p", 2, 78.54);
  saveStatusDx(*grid, "p");
  const std::string data = "object 2 class gridconnections counts 3 3 3\n"
                           "object 3 class array type double rank 0 items 27 data follows\n";
  const std::string footer = "attribute \"dep\" string \"positions\"\n";
  const std::string components =
      " class field\ncomponent \"positions\" value 1\ncomponent \"connections\" value 2\n"
      "component \"data\" value 3\n";
  // The stored 5 appears as 2 and a stored 0 as 78.54: the writer only asks whether the entry is
  // zero. The origin's z of 0.25 is half the spacing of 0.5.
  const std::string expectedZ =
      "# Dielectric map along z: 2 inside, 78.54 outside, at the grid points moved by half a step along z\n"
      "# File created by Varnelo version 0.3.1\n"
      "object 1 class gridpositions counts 3 3 3\n"
      "origin 0 0 0.25\n"
      "delta 0.5 0 0\ndelta 0 0.5 0\ndelta 0 0 0.5\n" +
      data +
      "78.54 78.54 78.54\n78.54 78.54 78.54\n78.54 78.54 78.54\n"
      "78.54 78.54 78.54\n78.54 78.54 78.54\n78.54 78.54 2\n"
      "78.54 78.54 78.54\n78.54 78.54 78.54\n78.54 78.54 78.54\n" +
      footer + "object \"dielectric z\"" + components;
  EXPECT_EQ(readFile("p.epsmapz.dx"), expectedZ);
  const std::string expectedStatus =
      "# Status map at the grid points: -1 inside, 2 outside (unclassified), 3 bulk solvent, 4 and up cavities\n"
      "# File created by Varnelo version 0.3.1\n"
      "object 1 class gridpositions counts 3 3 3\n"
      "origin 0 0 0\n"
      "delta 0.5 0 0\ndelta 0 0.5 0\ndelta 0 0 0.5\n" +
      data +
      "-1 2 2\n2 2 2\n2 2 2\n"
      "2 2 2\n2 2 2\n2 2 2\n"
      "2 2 2\n12 2 2\n2 2 2\n" +
      footer + "object \"status\"" + components;
  EXPECT_EQ(readFile("p.status.dx"), expectedStatus);
  EXPECT_EQ(readFile("p.epsmapx.dx").find("origin 0.25 0 0\n") != std::string::npos, true);
  EXPECT_EQ(readFile("p.epsmapy.dx").find("origin 0 0.25 0\n") != std::string::npos, true);
}

// A grid wider than the writer's tile of planes, not a multiple of it, with random maps: every
// DX value agrees with the text map and the accessor at its staggered position.
TEST(DxMaps, EveryValueAgreesWithTheTextMapsAtItsPosition) {
  ScratchDirectory dir;
  auto grid = makeGrid(14.3, true, true);
  KorvaneShared& g = *grid;
  // These two checks keep the test meaningful: the grid needs more than one tile of 16 planes and
  // a last tile that is only partly filled.
  ASSERT_GT(g.nx, 16);
  ASSERT_NE(g.nx % 16, 0);
  // A fixed seed gives the same maps on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int d = 0; d < 3; ++d)
    for (int k = 0; k < g.nz; ++k)
      for (int j = 0; j < g.ny; ++j)
        for (int i = 0; i < g.nx; ++i) g.eps(i, j, k, d) = random() % 3 == 0 ? 5 : 0;
  // Includes a negative value and 300, which does not fit in 8 bits, so a writer that narrows the
  // status would be caught.
  const std::int16_t statusValues[] = {-1, 2, 3, 4, 17, 300};
  for (int i = 0; i < g.nx; ++i)
    for (int j = 0; j < g.ny; ++j)
      for (int k = 0; k < g.nz; ++k) g.status(i, j, k) = statusValues[random() % 6];
  testing::internal::CaptureStdout();
  g.saveEpsMaps("m");
  g.saveStatus("m");
  testing::internal::GetCapturedStdout();
  // Both values have exact binary forms and short decimal ones, so they survive the way through
  // text and can be compared without a tolerance.
  const double inside = 4.0, outside = 80.125;
  saveEpsMapsDx(g, "m", inside, outside);
  saveStatusDx(g, "m");

  const char* const axes = "xyz";
  // Runs 0 to 2 are the dielectric maps along x, y and z, and run 3 is the status map. No axis
  // equals 3, so the half-step term below stays zero for the status.
  for (int d = 0; d < 4; ++d) {
    const bool status = d == 3;
    SCOPED_TRACE(status ? 's' : axes[d]);
    const DxField f = parseDx(readFile(status ? std::string("m.status.dx") : std::string("m.epsmap") + axes[d] + ".dx"));
    const std::vector<int> text = parseTextMap(readFile(status ? std::string("m.status.txt") : std::string("m.epsmap") + axes[d] + ".txt"));
    EXPECT_EQ(f.counts[0], g.nx);
    EXPECT_EQ(f.counts[1], g.ny);
    EXPECT_EQ(f.counts[2], g.nz);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(f.delta[r][c], r == c ? g.side : 0.0);
    // Must hold before the loops, which use one index for both lists.
    ASSERT_EQ(text.size(), f.values.size());
    for (int i = 0; i < g.nx; ++i)
      for (int j = 0; j < g.ny; ++j)
        for (int k = 0; k < g.nz; ++k) {
          // The cast comes first so that the products are formed as size_t and not as int.
          const std::size_t n = (static_cast<std::size_t>(i) * g.ny + j) * g.nz + k;
          // The field's point n sits at origin + h (i, j, k): the grid point, moved half a step
          // along the map's axis.
          const int index[3] = {i, j, k};
          for (int a = 0; a < 3; ++a) {
            const double expected = g.gridCoordinate(a, index[a]) + (a == d ? g.halfSide : 0.0);
            // A tolerance is needed only here, because origin plus index times step may round
            // differently from gridCoordinate.
            ASSERT_NEAR(f.origin[a] + index[a] * f.delta[a][a], expected, 1e-12);
          }
          if (status) {
            ASSERT_EQ(f.values[n], g.status(i, j, k));
            ASSERT_EQ(f.values[n], text[n]);
          } else {
            const double expected = g.eps(i, j, k, d) != 0 ? inside : outside;
            ASSERT_EQ(f.values[n], expected);
            // The text map is checked by zero or nonzero, the same rule by which the DX writer
            // chooses between inside and outside.
            ASSERT_EQ(f.values[n], text[n] != 0 ? inside : outside);
          }
        }
  }
}

// Coordinates such as 0.1 and -1/3, and a scale of 3, give numbers without an exact short decimal
// form. Reading back the identical double requires enough digits in the file, which is why the
// comparisons use no tolerance.
TEST(DxMaps, OriginIsWrittenExactly) {
  ScratchDirectory dir;
  std::vector<Atom> atoms(4);
  atoms[0].pos[0] = 0.1;
  atoms[0].pos[1] = -1.0 / 3;
  atoms[1].pos[0] = 3.7;
  atoms[2].pos[1] = 2.9;
  atoms[3].pos[2] = 4.05;
  testing::internal::CaptureStdout();
  KorvaneShared g(3, 80, atoms, true, true);
  testing::internal::GetCapturedStdout();
  saveEpsMapsDx(g, "o", 2, 78.54);
  saveStatusDx(g, "o");
  const DxField status = parseDx(readFile("o.status.dx"));
  EXPECT_EQ(status.origin[0], g.xmin);
  EXPECT_EQ(status.origin[1], g.ymin);
  EXPECT_EQ(status.origin[2], g.zmin);
  EXPECT_EQ(status.delta[0][0], g.side);
  const DxField y = parseDx(readFile("o.epsmapy.dx"));
  EXPECT_EQ(y.origin[1], g.ymin + 0.5 * g.side);
}

TEST(DxMaps, MissingMapsWarnAndUnwritableFilesThrow) {
  ScratchDirectory dir;
  // The grid is built before the capture starts, since makeGrid captures stdout itself.
  auto bare = makeGrid(1, false, false);
  testing::internal::CaptureStdout();
  saveEpsMapsDx(*bare, "b", 2, 78.54);
  saveStatusDx(*bare, "b");
  // The full output is compared: each warning begins with a newline and has none at its end, and
  // saving the three dielectric maps gives a single warning.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n <<WARNING>> Cannot save null epsmap!\n <<WARNING>> Cannot save null status!");
  EXPECT_FALSE(test::fileExists("b.epsmapx.dx"));
  EXPECT_FALSE(test::fileExists("b.status.dx"));

  auto grid = makeGrid(1, true, true);
  EXPECT_THROW(saveEpsMapsDx(*grid, "missing/p", 2, 78.54), Error);
  try {
    saveStatusDx(*grid, "missing/p");
    // Without this line the test would pass silently if nothing were thrown.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write file missing/p.status.dx");
  }
}

TEST(DxMaps, FilesGoToTheOutputFolder) {
  ScratchDirectory dir;
  auto grid = makeGrid(1, true, true);
  std::filesystem::create_directory(dir.file("out"));
  setOutputDirectory("out");
  saveEpsMapsDx(*grid, "q", 2, 78.54);
  saveStatusDx(*grid, "q");
  // The folder setting outlives the calls that use it, so it is replaced before the test ends;
  // otherwise later tests in the same process would write into out.
  setOutputDirectory("");
  for (const char* name : {"q.epsmapx.dx", "q.epsmapy.dx", "q.epsmapz.dx", "q.status.dx"}) {
    // Looks in both places, so a file written to the working directory as well as to the folder
    // also fails.
    EXPECT_TRUE(test::fileExists(std::string("out/") + name)) << name;
    EXPECT_FALSE(test::fileExists(name)) << name;
  }
}

}  // namespace
}  // namespace varnelo
