/*
 * Builds tiny grids from four atoms, fills their maps by hand and compares the text files they
 * save byte for byte, then checks the number formatting and commit rule of TextWriter against
 * printf. Tests that write files create a ScratchDirectory first, because the relative names used
 * for saving and reading resolve inside it. Grid tests then call smallGrid, overwrite public
 * members, save, and read the result back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include "grid/korvane_shared.h"
#include "grid/text_writer.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::readFile;
using test::ScratchDirectory;

// Atoms spanning a 1 A box: with scale 2 and perfil 80, floor(1 * 2 * 100 / 80) = 2, so N = 3.
std::unique_ptr<KorvaneShared> smallGrid(bool eps, bool status) {
  std::vector<Atom> atoms(4);
  // Three atoms lie one unit out, one along each axis, and the first is left as constructed, so
  // the box centre expected below is 0.5 on every axis.
  atoms[1].pos[0] = 1;
  atoms[2].pos[1] = 1;
  atoms[3].pos[2] = 1;
  // GoogleTest allows one stdout capture at a time, so a test must finish calling smallGrid before
  // it starts a capture of its own.
  testing::internal::CaptureStdout();
  auto grid = std::make_unique<KorvaneShared>(2, 80, atoms, eps, status);
  testing::internal::GetCapturedStdout();
  return grid;
}

TEST(GridSetUp, SizesAndCentresTheGrid) {
  const auto grid = smallGrid(true, true);
  EXPECT_EQ(grid->nx, 3);
  EXPECT_DOUBLE_EQ(grid->side, 0.5);
  // Three points at spacing 0.5 span 1, so the grid reaches 0.5 to each side of the centre: 0 to
  // 1.
  EXPECT_DOUBLE_EQ(grid->xmin, 0.5 - 0.5);
  EXPECT_DOUBLE_EQ(grid->xmax, 0.5 + 0.5);
  EXPECT_DOUBLE_EQ(grid->gridY[2], grid->ymin + 2 * grid->side);
  EXPECT_DOUBLE_EQ(grid->rayArea, 0.25);
  // Three entries for each of the 27 points, one per direction d, whereas idebmap holds one per
  // point.
  EXPECT_EQ(grid->epsmap.size(), 81u);
  EXPECT_EQ(grid->idebmap.size(), 27u);
  EXPECT_EQ(grid->status(2, 2, 2), STATUS_UNCLASSIFIED);
  const auto bare = smallGrid(false, false);
  EXPECT_TRUE(bare->epsmap.empty());
  EXPECT_TRUE(bare->status.empty());
  EXPECT_TRUE(bare->idebmap.empty());
}

TEST(MapFiles, EpsilonMapLayout) {
  ScratchDirectory dir;
  auto grid = smallGrid(true, false);
  // Each direction gets a single 5 at i = 1, j = 2, k = d, so swapped axes or mixed-up directions
  // would move it in the text.
  for (int d = 0; d < 3; ++d)
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) grid->eps(i, j, k, d) = (i == 1 && j == 2 && k == d) ? 5 : 0;
  grid->saveEpsMaps("p");
  // Blocks over i, lines over j, values over k.
  EXPECT_EQ(readFile("p.epsmapx.txt"), "0 0 0 \n0 0 0 \n0 0 0 \n\n0 0 0 \n0 0 0 \n5 0 0 \n\n0 0 0 \n0 0 0 \n0 0 0 \n\n");
  // For d = 2 the 5 is still in the second block's third line, but now in the last column because
  // k is 2.
  EXPECT_EQ(readFile("p.epsmapz.txt"), "0 0 0 \n0 0 0 \n0 0 0 \n\n0 0 0 \n0 0 0 \n0 0 5 \n\n0 0 0 \n0 0 0 \n0 0 0 \n\n");
}

TEST(MapFiles, StatusAndCavityFiles) {
  ScratchDirectory dir;
  auto grid = smallGrid(false, true);
  grid->status.fill(3);
  grid->status(1, 1, 1) = 4;
  grid->status(0, 0, 0) = -1;
  // One cavity holding one grid point: index 1 on each axis gives 0 + 1 * 0.5 = 0.5, the
  // coordinates expected in both cavity files.
  grid->cavityPoints = {{{1, 1, 1}}};
  grid->cavityVolumes = {0.125};
  grid->cavityFilled = {true};
  grid->saveStatus("s");
  EXPECT_EQ(readFile("s.status.txt"),
            "-1 3 3 \n3 3 3 \n3 3 3 \n\n3 3 3 \n3 4 3 \n3 3 3 \n\n3 3 3 \n3 3 3 \n3 3 3 \n\n");
  EXPECT_EQ(readFile("cavities.txt"), "\n 0.500000 0.500000 0.500000");
  // The cavity count comes first, printed as a float; the cavity's line ends with its volume and
  // its filled flag as 1.
  EXPECT_EQ(readFile("cavitiesSize.txt"), "1.000000\n0.500000 0.500000 0.500000 0.125000 1\n");

  // Values beyond the common ones (many cavities' labels, the extremes of the type) are written
  // as printf writes them.
  grid->status(0, 0, 1) = -32768;
  grid->status(0, 0, 2) = 111;
  grid->status(0, 1, 0) = 112;
  grid->status(0, 1, 1) = 32767;
  grid->status(0, 1, 2) = -17;
  grid->saveStatus("s");
  // Both lines take 15 characters including the trailing space and line end, so 30 covers exactly
  // the six values with i = 0 and j = 0 or 1.
  EXPECT_EQ(readFile("s.status.txt").substr(0, 30), "-1 -32768 111 \n112 32767 -17 \n");
}

TEST(MapFiles, NoCavitiesGiveAFloatZeroAndAnEmptyFile) {
  ScratchDirectory dir;
  auto grid = smallGrid(false, true);
  grid->saveStatus("s");
  EXPECT_EQ(readFile("cavities.txt"), "");
  EXPECT_EQ(readFile("cavitiesSize.txt"), "0.000000\n");
}

TEST(MapFiles, BoundaryPointsAreOneBasedWithoutFinalLineEnd) {
  ScratchDirectory dir;
  auto grid = smallGrid(true, false);
  testing::internal::CaptureStdout();
  grid->saveBGP("b");
  EXPECT_NE(testing::internal::GetCapturedStdout().find(" <<WARNING>> Cannot save null scspos or scsnor!"),
            std::string::npos);
  EXPECT_FALSE(test::fileExists("b.projections.txt"));

  // This flag, not the content of the vectors, decides whether saveBGP writes; with no points it
  // still writes the count.
  grid->boundaryPointsAllocated = true;
  grid->saveBGP("b");
  EXPECT_EQ(readFile("b.projections.txt"), "0\n");
  EXPECT_EQ(readFile("surf.txt"), "");

  grid->nbgp = 2;
  // Three consecutive entries belong to one point. Indices are zero-based here and gain one on
  // output, so 10 20 30 becomes 11 21 31; surf.txt carries neither indices nor count.
  grid->ibgp = {10, 20, 30, 0, 1, 2};
  grid->scspos = {1.5, -2.25, 3, 0.1234567, 0, 0};
  grid->scsnor = {0, 0, 1, -1, 0, 0};
  grid->saveBGP("b");
  EXPECT_EQ(readFile("b.projections.txt"),
            "2\n11 21 31 1.500000 -2.250000 3.000000 0.000000 0.000000 1.000000\n"
            "1 2 3 0.123457 0.000000 0.000000 -1.000000 0.000000 0.000000");
  EXPECT_EQ(readFile("surf.txt"),
            "1.500000 -2.250000 3.000000 0.000000 0.000000 1.000000\n"
            "0.123457 0.000000 0.000000 -1.000000 0.000000 0.000000");
}

TEST(MapFiles, AbsentMapsWarnAndWriteNothing) {
  ScratchDirectory dir;
  auto grid = smallGrid(false, false);
  testing::internal::CaptureStdout();
  grid->saveEpsMaps("x");
  grid->saveStatus("x");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" <<WARNING>> Cannot save null epsmap!"), std::string::npos);
  EXPECT_NE(out.find(" <<WARNING>> Cannot save null status!"), std::string::npos);
  EXPECT_FALSE(test::fileExists("x.epsmapx.txt"));
  EXPECT_FALSE(test::fileExists("cavities.txt"));
}

TEST(TextWriter, NumbersMatchPrintf) {
  ScratchDirectory dir;
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> magnitude(-12, 12);
  std::string expected;
  {
    TextWriter out("numbers.txt", 4096);  // small buffer: exercises the flushes
    char text[512];
    for (int n = 0; n < 20000; ++n) {
      // Drawing the exponent uniformly gives every size from 1e-12 to 1e12 equal weight, including
      // values that round to a signed zero.
      const double v = (random() % 2 ? 1 : -1) * std::pow(10.0, magnitude(random));
      const long long i = static_cast<long long>(random() % 2000001) - 1000000;
      out.putFixed(v);
      out.put(' ');
      out.putFixed(v, 3);
      out.put(' ');
      out.putInt(i);
      out.put('\n');
      std::snprintf(text, sizeof text, "%f %.3f %lld\n", v, v, i);
      expected += text;
    }
    // Cases the random draw would hardly hit: both zeros, values near a half in the sixth decimal,
    // where the exact binary value decides the rounding, and one above the random range.
    for (double v : {0.0, -0.0, 0.5e-6, -0.5e-6, 2.5e-6, 1e15, 123.4565}) {
      out.putFixed(v);
      std::snprintf(text, sizeof text, "%f", v);
      expected += text;
    }
    // Must run before the writer leaves scope, otherwise numbers.txt would not exist for the
    // comparison.
    out.commit();
  }
  EXPECT_EQ(readFile("numbers.txt"), expected);
}

TEST(TextWriter, UncommittedFileNeverAppears) {
  ScratchDirectory dir;
  {
    TextWriter out("half.txt");
    out.put("partial");
  }
  EXPECT_FALSE(test::fileExists("half.txt"));
  // An empty folder shows that the temporary file is gone too, not just that the final name is
  // absent.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace varnelo
