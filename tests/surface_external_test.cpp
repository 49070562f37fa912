/*
 * Checks a surface that takes its maps from text files instead of casting rays. The files come
 * either from a sphere shell cast and saved through another grid, or from writeMap and
 * writeAllMaps, which produce small or deliberately damaged sets. They have to be in place before
 * computeGridMaps runs, because that call reads them into the grid the test passed by pointer. The
 * checks then look at that grid, at the captured output and at any Error thrown. The saving and
 * the loading grid must have the same dimensions, since a map with too few numbers for the grid is
 * refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>

#include "support/test_support.h"
#include "grid/error.h"
#include "surface/external_surface.h"
#include "support/spheres_surface.h"

namespace varnelo {
namespace {

using test::Ball;
using test::SpheresSurface;

using test::quiet;

void copyFile(const std::string& from, const std::string& to) {
  // Without overwrite_existing, copy_file reports an error when the target already exists.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// Shared by the saving and the loading grids. With the same scale and fill arguments it gives both
// the same dimensions, so the entries in the files line up.
std::vector<Atom> shellAtoms() { return test::boxAtoms(-4.0, 4.3); }

// A shell with a small void, ray cast with boundary points and cavity labels, its maps saved
// under the fixed names the external surface reads.
void saveShellMaps(double hollowRadius) {
  KorvaneShared g(2, 80, shellAtoms(), true, true);
  SpheresSurface s(&g, {Ball{{0, 0, 0}, 4.0, false}, Ball{{0.21, -0.13, 0.07}, hollowRadius, true}});
  s.insideId = 5;
  s.accurateTriangulation = false;
  quiet([&] {
    test::castRays(s);  // no cavity labels: the loader detects them
    g.saveEpsMaps("t");
    g.saveStatus("t");
    g.saveBGP("t");
  });
  // The save calls put "t." in front of each name, while a loader without a prefix reads the bare
  // names, hence the copies.
  for (const char* name : {"epsmapx.txt", "epsmapy.txt", "epsmapz.txt", "status.txt", "projections.txt"})
    copyFile(std::string("t.") + name, name);
}

// Writes a map file holding `value` everywhere except at the listed entries.
void writeMap(const std::string& name, const KorvaneShared& g, int value,
              const std::function<int(int, int, int)>& entry = nullptr) {
  // The x index varies slowest and z fastest, with one text line per z row and an empty line after
  // each x slab. An empty std::function tests false, so without an entry function every position
  // gets the plain value.
  std::ostringstream text;
  for (int i = 0; i < g.nx; ++i) {
    for (int j = 0; j < g.ny; ++j) {
      for (int k = 0; k < g.nz; ++k) text << (entry ? entry(i, j, k) : value) << ' ';
      text << '\n';
    }
    text << '\n';
  }
  test::writeFile(name, text.str());
}

// The default point list is a count followed by one record: three indices counted from one, three
// position coordinates and three normal components. The record 2 2 2 0 0 0 1 0 0 therefore loads
// as grid point (1, 1, 1), at the origin, with its normal along x.
void writeAllMaps(const KorvaneShared& g, const std::string& projections = "1\n2 2 2 0 0 0 1 0 0") {
  for (const char* name : {"epsmapx.txt", "epsmapy.txt", "epsmapz.txt", "status.txt"}) writeMap(name, g, 0);
  test::writeFile("projections.txt", projections);
}

TEST(ExternalSurface, SavedMapsLoadBackUnchanged) {
  test::ScratchDirectory scratch;
  KorvaneShared reference(2, 80, shellAtoms(), true, true);
  {
    SpheresSurface s(&reference, {Ball{{0, 0, 0}, 4.0, false}, Ball{{0.21, -0.13, 0.07}, 1.6, true}});
    s.insideId = 5;
    s.accurateTriangulation = false;
    quiet([&] {
      // Unlike saveShellMaps, this cast also detects cavities, so the saved status map carries
      // region labels. The threshold of 0 leaves the void unfilled.
      test::castRays(s, true, 0.0);
      reference.saveEpsMaps("t");
      reference.saveStatus("t");
      reference.saveBGP("t");
    });
  }
  for (const char* name : {"epsmapx.txt", "epsmapy.txt", "epsmapz.txt", "status.txt", "projections.txt"})
    copyFile(std::string("t.") + name, name);

  KorvaneShared g(2, 80, shellAtoms(), true, true);
  ExternalSurface external(&g);
  bool loaded = false;
  // With false as the first argument the loader does no cavity detection, so the saved labels must
  // arrive as they are and the 11.4 threshold plays no part.
  const std::string output = quiet([&] { loaded = external.computeGridMaps(false, 11.4, 1); });
  ASSERT_TRUE(loaded) << output;
  // Nothing assigned this id to the loader; it has to come from the nonzero entries of the epsilon
  // files.
  EXPECT_EQ(external.insideId, 5);
  EXPECT_EQ(g.epsmap, reference.epsmap);
  ASSERT_GT(reference.nbgp, 0);
  EXPECT_EQ(g.nbgp, reference.nbgp);
  EXPECT_EQ(g.ibgp, reference.ibgp);
  EXPECT_TRUE(g.boundaryPointsAllocated);
  ASSERT_EQ(g.scspos.size(), reference.scspos.size());
  for (std::size_t n = 0; n < g.scspos.size(); ++n) {
    // Rounding to six decimals is off by at most 5e-7, and the remaining 1e-8 leaves room for
    // floating-point error.
    EXPECT_NEAR(g.scspos[n], reference.scspos[n], 5.1e-7);  // saved with six decimals
    EXPECT_NEAR(g.scsnor[n], reference.scsnor[n], 5.1e-7);
  }
  bool sameStatus = true, anyCavity = false;
  for (int i = 0; i < g.nx; ++i)
    for (int j = 0; j < g.ny; ++j)
      for (int k = 0; k < g.nz; ++k) {
        sameStatus = sameStatus && g.status(i, j, k) == reference.status(i, j, k);
        // Guards the comparison above from being trivial: the labels must include the cavity, not
        // just inside and bulk points.
        anyCavity = anyCavity || g.status(i, j, k) == STATUS_FIRST_CAVITY;
      }
  EXPECT_TRUE(sameStatus);
  EXPECT_TRUE(anyCavity);
  // writeIdebmap would put 1 at every point outside the body, so zeros throughout show that a load
  // without cavity detection does not derive this map from the status.
  for (std::uint8_t v : g.idebmap) ASSERT_EQ(v, 0);
  std::ostringstream count;
  count << "\n <<INFO>> Loading external surface...\n <<INFO>> Number bgps..." << g.nbgp;
  // The whole output is compared, so a cavity or threshold message would fail here as well.
  EXPECT_EQ(output, count.str());

  // Saving the loaded surface writes the same files again.
  quiet([&] { external.saveSurface("again"); });
  // Positions already rounded to six decimals print as the same digits again, so even the
  // projections file can be compared as text.
  for (const char* name : {"epsmapx.txt", "epsmapy.txt", "epsmapz.txt", "status.txt", "projections.txt"})
    EXPECT_EQ(test::readFile(std::string("again.") + name), test::readFile(std::string("t.") + name)) << name;

  // Volume: the points whose six half-steps are inside, counted independently.
  double expected = 0;
  // Starts at 1 because each point also reads the entries of its lower neighbours at i - 1, j - 1
  // and k - 1.
  for (int k = 1; k < g.nz; ++k)
    for (int j = 1; j < g.ny; ++j)
      for (int i = 1; i < g.nx; ++i) {
        // An entry belongs to the half step in the positive direction from its point, so the half
        // step towards negative x is stored at (i - 1, j, k).
        const bool all = reference.eps(i, j, k, 0) && reference.eps(i, j, k, 1) && reference.eps(i, j, k, 2) &&
                         reference.eps(i - 1, j, k, 0) && reference.eps(i, j - 1, k, 1) && reference.eps(i, j, k - 1, 2);
        // Scale 2 means a grid side of 0.5, and 0.5 cubed is 0.125. That is exact in binary, so
        // the sum gathers no rounding error.
        expected += all ? 0.125 : 0.0;
      }
  EXPECT_DOUBLE_EQ(external.getVolume(), expected);
  EXPECT_DOUBLE_EQ(external.getVolume(), expected);  // asking twice does not accumulate
  // Only points a half step or more inside count: between the shell eroded by one step and the shell.
  auto shell = [](double outer, double inner) { return 4.0 / 3.0 * 3.14159265358979323846 * (outer * outer * outer - inner * inner * inner); };
  // The lower bound uses radii 3.5 and 2.1, about 140.8, and the upper one radii 4 and 1.6, about
  // 250.9.
  EXPECT_GT(expected, shell(4.0 - 0.5, 1.6 + 0.5));
  EXPECT_LT(expected, shell(4.0, 1.6));
}

// Maps saved after a cavity detection hold region labels instead of unclassified points; the
// loader detects the same cavity again.
TEST(ExternalSurface, LabelledStatusMapIsDetectedAgain) {
  test::ScratchDirectory scratch;
  {
    KorvaneShared g(2, 80, shellAtoms(), true, true);
    SpheresSurface s(&g, {Ball{{0, 0, 0}, 4.0, false}, Ball{{0.21, -0.13, 0.07}, 1.6, true}});
    s.insideId = 5;
    s.accurateTriangulation = false;
    quiet([&] {
      test::castRays(s, true, 0.0);
      g.saveEpsMaps("t");
      g.saveStatus("t");
      g.saveBGP("t");
    });
    // Makes sure the saved status map really holds a cavity label; otherwise this would repeat the
    // unlabelled case.
    ASSERT_EQ(g.cavityPoints.size(), 1u);
  }
  for (const char* name : {"epsmapx.txt", "epsmapy.txt", "epsmapz.txt", "status.txt", "projections.txt"})
    copyFile(std::string("t.") + name, name);
  KorvaneShared g(2, 80, shellAtoms(), true, true);
  ExternalSurface external(&g);
  const std::string output = quiet([&] { ASSERT_TRUE(external.computeGridMaps(true, 0.0, 1)); });
  // Detection starts regions only from unclassified points, so finding the void again shows that
  // the loader did not take the saved labels as final.
  EXPECT_NE(output.find("Detected 1 cavitiy[ies]"), std::string::npos) << output;
  ASSERT_EQ(g.cavityPoints.size(), 1u);
  // The grid corner comes first in scan order, so its region takes the bulk label and the void
  // becomes the first cavity.
  EXPECT_EQ(g.status(0, 0, 0), STATUS_BULK);
}

// Filling the void while loading turns its boundary points into inside points; the filtered
// list keeps exactly the points that are still on the boundary, in order.
TEST(ExternalSurface, CavityFillingFiltersBoundaryPoints) {
  test::ScratchDirectory scratch;
  saveShellMaps(1.6);
  KorvaneShared g(2, 80, shellAtoms(), true, true);
  ExternalSurface external(&g);
  int before = 0;
  std::string output = quiet([&] {
    // The void of radius 1.6 has a volume of about 17, far below the threshold of 1000, so it is
    // filled.
    ASSERT_TRUE(external.computeGridMaps(true, 1000.0, 1));
  });
  {
    // Loads the same files without filling, which gives the complete point list to filter by hand.
    KorvaneShared plain(2, 80, shellAtoms(), true, true);
    ExternalSurface unfiltered(&plain);
    quiet([&] { unfiltered.computeGridMaps(false, 0.0, 1); });
    before = plain.nbgp;
    // Expected survivors: the loaded points that are boundary points of the filled maps.
    std::vector<int> kept;
    for (int n = 0; n < plain.nbgp; ++n) {
      const int i = plain.ibgp[3 * n], j = plain.ibgp[3 * n + 1], k = plain.ibgp[3 * n + 2];
      // The indices come from the unfiltered list but the entries from the filled maps in g.
      // Around the void all six half steps now hold the inside id, so those points drop out, while
      // points on the outer sphere still see two different values.
      const int v = g.eps(i, j, k, 0);
      if (g.eps(i, j, k, 1) != v || g.eps(i, j, k, 2) != v || g.eps(i - 1, j, k, 0) != v ||
          g.eps(i, j - 1, k, 1) != v || g.eps(i, j, k - 1, 2) != v)
        kept.insert(kept.end(), {i, j, k});
    }
    EXPECT_EQ(std::vector<int>(g.ibgp.begin(), g.ibgp.end()), kept);
  }
  EXPECT_LT(g.nbgp, before);
  // Positions and normals run parallel to the indices, three numbers per point, so filtering has
  // to shorten all three arrays together.
  EXPECT_EQ(g.scspos.size(), 3u * g.nbgp);
  EXPECT_EQ(g.scsnor.size(), 3u * g.nbgp);
  ASSERT_EQ(g.cavityFilled.size(), 1u);
  EXPECT_TRUE(g.cavityFilled[0]);
  std::ostringstream lines;
  // The count printed first is the one before filtering, and the detection message must follow it
  // directly.
  lines << "\n <<INFO>> Number bgps..." << before << "\n <<INFO>> Detected 1 cavitiy[ies]";
  EXPECT_NE(output.find(lines.str()), std::string::npos) << output;
  std::ostringstream after;
  after << "\n <<INFO>> Filtering bgps...\n <<INFO>> Number bgps after conditional filling..." << g.nbgp;
  EXPECT_NE(output.find(after.str()), std::string::npos) << output;
}

TEST(ExternalSurface, InsideIdAndStatusBits) {
  test::ScratchDirectory scratch;
  KorvaneShared g(2, 80, test::boxAtoms(-1, 1), true, true);
  writeAllMaps(g);
  // Only the x map holds a nonzero value, and only in one slab, which is enough to set the inside
  // id to 7.
  writeMap("epsmapx.txt", g, 0, [](int i, int, int) { return i == 1 ? 7 : 0; });
  writeMap("status.txt", g, 0, [](int i, int j, int k) { return i == 0 && j == 0 ? (k == 0 ? 200 : -1) : 2; });
  ExternalSurface external(&g);
  quiet([&] { ASSERT_TRUE(external.computeGridMaps(false, 11.4, 1)); });
  EXPECT_EQ(external.insideId, 7);
  // A status value is folded into a signed byte although the map's entries have 16 bits: 200 - 256
  // = -56. The values -1 and 2 fit and stay as they are.
  EXPECT_EQ(g.status(0, 0, 0), -56);
  EXPECT_EQ(g.status(0, 0, 1), -1);
  EXPECT_EQ(g.status(1, 1, 1), 2);
  EXPECT_EQ(g.nbgp, 1);
  EXPECT_EQ(g.ibgp, (MapVector<int>{1, 1, 1}));
  EXPECT_EQ(g.scsnor, (MapVector<double>{1, 0, 0}));
}

TEST(ExternalSurface, VolumeNeedsAllSixHalfSteps) {
  test::ScratchDirectory scratch;
  KorvaneShared g(2, 80, test::boxAtoms(-1, 1), true, true);
  // No files are loaded here; getVolume works directly on the epsilon entries set by hand below.
  ExternalSurface external(&g);
  // Point (2, 2, 2) has all six half-steps inside; (3, 2, 2) shares one of them and has four more.
  for (int d = 0; d < 3; ++d) g.eps(2, 2, 2, d) = 5;
  g.eps(1, 2, 2, 0) = 5;
  g.eps(2, 1, 2, 1) = 5;
  g.eps(2, 2, 1, 2) = 5;
  g.eps(3, 2, 2, 0) = g.eps(3, 2, 2, 1) = g.eps(3, 2, 2, 2) = 5;
  g.eps(3, 1, 2, 1) = 5;  // (3, 2, 2) now has five nonzero entries; its z entry below stays 0
  // One cube of side 0.5. Counting (3, 2, 2) as well would give 0.25.
  EXPECT_DOUBLE_EQ(external.getVolume(), 0.125);
}

TEST(ExternalSurface, FailuresWarnAndReturnFalse) {
  struct Case {
    const char* name;
    std::function<void(const KorvaneShared&)> prepare;
    const char* warning;
  };
  const Case cases[] = {
      {"no points", [](const KorvaneShared& g) { writeAllMaps(g, "0\n"); }, "\n <<WARNING>> Null number of bgps!"},
      {"negative count", [](const KorvaneShared& g) { writeAllMaps(g, "-3\n"); }, "\n <<WARNING>> Null number of bgps!"},
      {"index below one", [](const KorvaneShared& g) {
         // The first record is valid and the second has a y index of 0, which is below the first
         // index in a file that counts from one.
         writeAllMaps(g, "2\n2 2 2 0 0 0 1 0 0\n2 0 2 0 0 0 1 0 0");
       }, "\n <<WARNING>> Wrong bgp indexing!"},
      {"index beyond the grid", [](const KorvaneShared& g) {
         writeAllMaps(g, "1\n2 2 999 0 0 0 1 0 0");
       }, "\n <<WARNING>> Wrong bgp indexing!"},
      {"short epsilon map", [](const KorvaneShared& g) {
         writeAllMaps(g);
         test::writeFile("epsmapy.txt", "0 0 0 5\n");
       }, "shorter than the grid"},
      {"short status map", [](const KorvaneShared& g) {
         writeAllMaps(g);
         test::writeFile("status.txt", "2 2 2");
       }, "shorter than the grid"},
      {"truncated point list", [](const KorvaneShared& g) {
         // The second of three promised records stops after two of its nine numbers.
         writeAllMaps(g, "3\n2 2 2 0 0 0 1 0 0\n3 3");
       }, "shorter than the grid"},
      // A damaged count must not reserve room for billions of points before any is read.
      {"count far beyond the records", [](const KorvaneShared& g) {
         // This count is the largest 32-bit int, so it still parses as a number and the load fails
         // only when the second record is missing.
         writeAllMaps(g, "2147483647\n2 2 2 0 0 0 1 0 0");
       }, "shorter than the grid"},
      {"text in a map", [](const KorvaneShared& g) {
         writeAllMaps(g);
         test::writeFile("epsmapx.txt", "0 0 x 0");
       }, "non-numeric"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDirectory scratch;
    KorvaneShared g(2, 80, test::boxAtoms(-1, 1), true, true);
    c.prepare(g);
    ExternalSurface external(&g);
    bool loaded = true;
    const std::string output = quiet([&] { loaded = external.computeGridMaps(false, 11.4, 1); });
    EXPECT_FALSE(loaded);
    EXPECT_NE(output.find(c.warning), std::string::npos) << output;
    // Also after a failed load, the arrays must hold exactly the points that nbgp counts, with no
    // half-read record left behind.
    EXPECT_EQ(g.ibgp.size(), 3u * g.nbgp);
    EXPECT_EQ(g.scspos.size(), 3u * g.nbgp);
    // Capacity is checked rather than size, because a reservation made from the damaged count
    // would not show in the size.
    EXPECT_LT(g.ibgp.capacity() + g.scspos.capacity() + g.scsnor.capacity(), 1000u);
  }
  // The point read before a bad index stays.
  test::ScratchDirectory scratch;
  KorvaneShared g(2, 80, test::boxAtoms(-1, 1), true, true);
  // Three different indices, 2 3 4, load as 1 2 3, so swapped axes would show up too.
  writeAllMaps(g, "2\n2 3 4 0.5 0 0 1 0 0\n2 0 2 0 0 0 1 0 0");
  ExternalSurface external(&g);
  quiet([&] { external.computeGridMaps(false, 11.4, 1); });
  EXPECT_EQ(g.nbgp, 1);
  EXPECT_EQ(g.ibgp, (MapVector<int>{1, 2, 3}));
  EXPECT_EQ(g.scspos, (MapVector<double>{0.5, 0, 0}));
}

// The set read: "P.name" for the prefix P as soon as one of those files exists, the unprefixed
// names when none does (or without a prefix). A file of the set that cannot be opened is an
// error naming it, never a silent switch to the other set.
TEST(ExternalSurface, PrefixPicksTheSetAndMissingFilesAreErrors) {
  const char* const names[5] = {"epsmapx.txt", "epsmapy.txt", "epsmapz.txt", "projections.txt", "status.txt"};
  // The second prefix contains a dot itself, so it must be joined whole and not cut as if it ended
  // in an extension.
  for (const std::string prefix : {"", "run.1"}) {
    for (int missing = 0; missing < 5; ++missing) {
      SCOPED_TRACE(prefix + " without " + names[missing]);
      test::ScratchDirectory scratch;
      KorvaneShared g(2, 80, test::boxAtoms(-1, 1), true, true);
      writeAllMaps(g);
      if (!prefix.empty())
        for (const char* name : names) std::filesystem::rename(name, prefix + "." + name);
      const std::string lost = (prefix.empty() ? "" : prefix + ".") + names[missing];
      std::remove(lost.c_str());
      // Written after the removal, so the only gap is in the prefixed set and falling back to the
      // bare names would succeed unnoticed.
      if (!prefix.empty()) writeAllMaps(g);  // a complete unprefixed set must not stand in
      ExternalSurface external(&g);
      external.filePrefix = prefix;
      try {
        quiet([&] { external.computeGridMaps(false, 11.4, 1); });
        // Reached only when the load throws nothing, which the catch block alone could not detect.
        ADD_FAILURE() << "no error";
      } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot open the external surface file " + lost);
        ASSERT_FALSE(error.remarks().empty());
        EXPECT_NE(error.remarks()[0].find(lost), std::string::npos) << error.remarks()[0];
      }
      // Holds even when only status.txt is missing and the point list itself is readable.
      EXPECT_EQ(g.nbgp, 0);
    }
  }

  // Maps saved under a prefix load back under it; with no file of the prefix, or without a
  // prefix, the unprefixed set is read.
  test::ScratchDirectory scratch;
  KorvaneShared g(2, 80, test::boxAtoms(-1, 1), true, true);
  writeAllMaps(g, "1\n2 3 4 0 0 0 0 1 0");
  for (const char* name : names) copyFile(name, std::string("saved.") + name);
  // The two sets differ in their single point, so the loaded indices tell which was read: {1, 2,
  // 3} for the prefixed set and {3, 2, 1} for the bare one.
  writeAllMaps(g, "1\n4 3 2 0 0 0 1 0 0");
  struct Case {
    std::string prefix;
    std::vector<int> indices;
  };
  for (const Case& c : {Case{"saved", {1, 2, 3}}, Case{"absent", {3, 2, 1}}, Case{"", {3, 2, 1}}}) {
    SCOPED_TRACE(c.prefix);
    KorvaneShared loaded(2, 80, test::boxAtoms(-1, 1), true, true);
    ExternalSurface external(&loaded);
    external.filePrefix = c.prefix;
    EXPECT_EQ(external.mapFileNames()[3], (c.prefix == "saved" ? "saved." : "") + std::string("projections.txt"));
    quiet([&] { ASSERT_TRUE(external.computeGridMaps(false, 11.4, 1)); });
    EXPECT_EQ(std::vector<int>(loaded.ibgp.begin(), loaded.ibgp.end()), c.indices);
  }

  // Neither set exists: the prefixed name is reported, with the unprefixed ones in a remark.
  for (const char* name : names) std::remove(name);
  // The files under "saved." still exist, but they belong to another prefix and must not be used.
  ExternalSurface external(&g);
  external.filePrefix = "absent";
  try {
    quiet([&] { external.computeGridMaps(false, 11.4, 1); });
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open the external surface file absent.epsmapx.txt");
    ASSERT_EQ(error.remarks().size(), 2u);
    EXPECT_NE(error.remarks()[1].find("unprefixed names epsmapx.txt"), std::string::npos) << error.remarks()[1];
  }
}

TEST(ExternalSurface, AbsentMapsAreRefused) {
  for (bool epsilon : {false, true}) {
    SCOPED_TRACE(epsilon);
    test::ScratchDirectory scratch;
    // Each round creates only one of the two kinds of map, epsilon or status. The files are
    // complete, so the refusal can only come from the grid.
    KorvaneShared g(2, 80, test::boxAtoms(-1, 1), epsilon, !epsilon);
    writeAllMaps(g);
    ExternalSurface external(&g);
    bool loaded = true;
    const std::string output = quiet([&] { loaded = external.computeGridMaps(true, 11.4, 1); });
    EXPECT_FALSE(loaded);
    EXPECT_NE(output.find("<<WARNING>> Cannot load an external surface without"), std::string::npos);
    // In the round that has epsilon maps, 0 also shows that the refused load put no complete
    // inside point into them.
    EXPECT_DOUBLE_EQ(external.getVolume(), 0);
  }
}

TEST(ExternalSurface, HasNoGeometry) {
  test::ScratchDirectory scratch;
  KorvaneShared g(2, 80, test::boxAtoms(-1, 1), true, true);
  ExternalSurface external(&g);
  // Starts with a leftover entry, so the empty list checked below shows that intersectRay clears
  // it and does not merely add nothing.
  IntersectionList list = {{0.5, nullptr}};
  const double a[3] = {0, 0, 0}, b[3] = {1, 1, 1};
  double projected[3], normal[3];
  bool projectedOk = true;
  const std::string output = quiet([&] {
    external.intersectRay(a, b, list, 0);
    projectedOk = external.getProjection(a, projected, normal);
  });
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(projectedOk);
  EXPECT_EQ(output,
            "\n <<WARNING>> Cannot perform ray intersection with an externally loaded surface"
            "\n <<WARNING>> Cannot perform projection with an externally loaded surface");
  // Both calls report success although this test writes no file named "anything", since the maps
  // are read in computeGridMaps.
  EXPECT_TRUE(external.buildSurface());
  EXPECT_TRUE(external.loadSurface("anything"));
}

}  // namespace
}  // namespace varnelo
