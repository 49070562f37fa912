// The POV-Ray scene of the solvent-excluded surface, checked by rendering it with POV-Ray itself:
// a tetrahedron of atoms (regular probes and tori) next to a spindle pair and a ring pair (singular
// tori). The scene must parse without warnings about its objects and show the three colours.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
// GCC 12 reports a false "may be used uninitialized" inside libstdc++'s regex compiler at -O1.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ses_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::atomAt;

std::vector<Atom> sceneAtoms() {
  // Four alternate corners of a cube of side 2e form the tetrahedron, with edge e * sqrt(8). The
  // pairs sit at z = 7.5 and z = -8, too far off for a probe of radius 1.4 to touch them and the
  // tetrahedron at once.
  const double e = 2.5 / std::sqrt(8.0);  // regular tetrahedron of edge 2.5
  return {atomAt(e, e, e, 1.6),      atomAt(e, -e, -e, 1.6),    atomAt(-e, e, -e, 1.6), atomAt(-e, -e, e, 1.6),
          atomAt(-2.1, -1, 7.5, 1),  atomAt(2.1, -1, 7.5, 1),   // R^2 = 2.4^2 - 2.1^2 < 1.4^2: spindle
          atomAt(-1.75, -1, -8, 1.5), atomAt(1.75, -1, -8, 1.5)};  // R > 1.4: ring
}

// The surface is built on a raw pointer to the grid. Holding the grid by unique_ptr keeps its
// address when a Scene is moved, and members are destroyed in reverse order, so the surface goes
// before its grid.
struct Scene {
  std::unique_ptr<KorvaneShared> grid;
  std::unique_ptr<ConnollySurface> surface;
  std::string text;
};

// Builds the surface of sceneAtoms and reads back the scene file it wrote. The surface is given no
// path, so the scratch directory has to exist before this call, and the file is looked for there.
Scene buildScene(const test::ScratchDirectory& scratch) {
  Scene scene;
  resetRandomUniform();
  testing::internal::CaptureStdout();
  scene.grid = std::make_unique<KorvaneShared>(2, 80, sceneAtoms(), false, false);
  scene.surface = std::make_unique<ConnollySurface>(scene.grid.get());
  // Must be set before buildSurface, which writes the scene; without it there is no file to read.
  scene.surface->savePovRay = true;
  scene.surface->buildSurface();
  testing::internal::GetCapturedStdout();
  scene.text = test::readFile(scratch.file("connolly.pov"));
  return scene;
}

// Prints four numbers as the scene writer is expected to, since the tests search for exact text.
// Each pattern needs exactly four floating-point conversions, and a result over 255 characters
// would be cut short.
std::string format(const char* pattern, double a, double b, double c, double d) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, pattern, a, b, c, d);
  return buffer;
}

// The scene language measures a plane's distance along the unit normal, so the offset is divided
// by the normal's length while the normal is printed as stored. The plane {0, 0, 2, -6}, which is
// z = 3, gives <0,0,2> and 3. The normal must not be zero.
std::string planeText(const Plane& p) {
  const double length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  return format("\nplane{<%f,%f,%f>,%f}", p[0], p[1], p[2], -p[3] / length);
}

// Text from the declaration of `name` up to the next declaration or comment block.
std::string declaration(const std::string& text, const std::string& name) {
  // The closing " =" keeps Clip1 from matching the declaration of Clip12.
  const std::size_t at = text.find("#declare " + name + " =");
  if (at == std::string::npos) return "";
  std::size_t end = text.find("#declare", at + 1);
  // npos is the largest size_t, so the minimum picks whichever marker exists, and npos survives
  // only when the block runs to the end of the text.
  end = std::min(end, text.find("\n//", at));
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(SesPovRayScene, NamesAndBlocksFollowTheCells) {
  test::ScratchDirectory scratch;
  const Scene scene = buildScene(scratch);
  const ConnollySurface& s = *scene.surface;
  const std::string& text = scene.text;
  // One facet per face and one edge per side of the tetrahedron, plus one singular edge for each
  // of the two separate pairs.
  ASSERT_EQ(s.regularDelFacetCount, 4);
  ASSERT_EQ(s.regularDelEdgeCount, 6);
  ASSERT_EQ(s.singularDelEdgeCount, 2);

  // Every declared name is unique.
  std::map<std::string, int> declared;
  // The space before the equals sign is optional because the Mesh_CS names are declared without
  // one.
  const std::regex declare("#declare ([A-Za-z_0-9]+) ?=");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), declare); it != std::sregex_iterator(); ++it)
    ++declared[(*it)[1]];
  for (const auto& entry : declared) EXPECT_EQ(entry.second, 1) << entry.first;

  // Torus blocks in edge order, numbered with the count of cells built so far (own index + 1),
  // each after the comment naming its atom pair.
  const std::regex torusHeader("// pair (\\d+),(\\d+)\n\n(\n\n #declare Clipping_Planes(\\d+) =)?");
  // The matches hold iterators into the scene text, which has to outlive them. Group 3 takes part
  // only where a block of clipping planes follows the pair comment, and group 4 is its number.
  std::vector<std::smatch> blocks;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), torusHeader); it != std::sregex_iterator(); ++it)
    blocks.push_back(*it);
  // Edge cells in the order they are stored; the k-th one is compared with the k-th block, so a
  // block out of order fails on its atom pair.
  std::vector<int> edges;
  for (std::size_t c = 0; c < s.cells.size(); ++c)
    if (s.cells[c]->patchType == REGULAR_EDGE_CELL || s.cells[c]->patchType == SINGULAR_EDGE_CELL)
      edges.push_back(static_cast<int>(c));
  // Has to stop the test on a mismatch, as the loop indexes both lists with k.
  ASSERT_EQ(blocks.size(), edges.size());
  int spindles = 0;
  for (std::size_t k = 0; k < edges.size(); ++k) {
    const auto& edge = static_cast<const EdgeCell&>(*s.cells[edges[k]]);
    // The cell at index 6 is written as Clip7, unlike the probe blocks further down, which use the
    // bare index.
    const std::string number = std::to_string(edges[k] + 1);
    EXPECT_EQ(std::stoi(blocks[k][1]), edge.atomIds[0]);
    EXPECT_EQ(std::stoi(blocks[k][2]), edge.atomIds[1]);
    const bool regular = edge.patchType == REGULAR_EDGE_CELL;
    EXPECT_EQ(blocks[k][3].matched, regular) << k;
    if (regular) {
      EXPECT_EQ(blocks[k][4], number);
    }
    const std::string clip = declaration(text, "Clip" + number);
    ASSERT_FALSE(clip.empty()) << number;
    const std::string clipSphere =
        format("sphere {  <%lf,%lf,%lf>,%lf }", edge.clipCentre[0], edge.clipCentre[1], edge.clipCentre[2], edge.clipRadius);
    EXPECT_NE(clip.find(clipSphere), std::string::npos) << clip;
    if (edge.selfIntersecting) {
      // Spindle: the clipping sphere minus the sphere that holds the spindle.
      ++spindles;
      // When R is below the probe radius, the tube circle crosses the axis at sqrt(rp^2 - R^2)
      // from the centre. The subtracted sphere passes through both crossing points: with R^2 =
      // 1.35 and rp = 1.4 its radius is sqrt(0.61), about 0.78.
      const double rp = s.probeRadius(), R = edge.torusRadius;
      EXPECT_NE(clip.find("difference { \n " + clipSphere + "  \n " +
                          format("sphere {  <%lf,%lf,%lf>,%lf } }", edge.centre[0], edge.centre[1], edge.centre[2],
                                 std::sqrt(rp * rp - R * R))),
                std::string::npos)
          << clip;
    } else {
      EXPECT_EQ(clip.find("difference"), std::string::npos) << clip;
    }
    const std::string object = declaration(text, "Clipping_Object" + number);
    // A regular edge is cut by its planes and its sphere together, a singular one by the sphere
    // alone, as it has no planes.
    EXPECT_NE(object.find(regular ? "object{Clipping_Planes" + number + "}\nobject{Clip" + number + "}}"
                                  : "\n\nobject{Clip" + number + "}"),
              std::string::npos)
        << object;
    EXPECT_NE(text.find("\n clipped_by{ object{Clipping_Object" + number + "} }}"), std::string::npos) << number;
  }
  // The tetrahedron's edges have R^2 = 3^2 - 1.25^2, so R is about 2.73 and, like the ring pair,
  // they do not cross themselves.
  EXPECT_EQ(spindles, 1);

  // Probe blocks use the cell's own index; a regular facet writes its far base plane too.
  int probes = 0;
  for (std::size_t c = 0; c < s.cells.size(); ++c) {
    if (s.cells[c]->patchType != REGULAR_FACET_CELL) continue;
    ++probes;
    const auto& facet = static_cast<const FacetCell&>(*s.cells[c]);
    const std::string name = "Mesh_CS" + std::to_string(c);
    std::string planes = "\n\n\n intersection { \n ";
    // The planes are joined in stored order and matched as one string, so a missing, extra or
    // reordered plane fails the search.
    for (const Plane& p : facet.planes) planes += planeText(p);
    EXPECT_NE(text.find("#declare " + name + "=" + planes + "\n}"), std::string::npos) << name;
    const std::string sphere = format("\n\n sphere { \n <%lf,%lf,%lf>,%lf", facet.probeCentre[0], facet.probeCentre[1],
                                      facet.probeCentre[2], s.probeRadius());
    EXPECT_NE(text.find(sphere + "\n pigment{ color Red}\n clipped_by{ object{" + name + "} }}"), std::string::npos)
        << name;
  }
  EXPECT_EQ(probes, 4);

  // Atom blocks use the atom index; every atom here has clipping spheres.
  for (const auto& cell : s.cells) {
    if (cell->patchType != POINT_CELL) continue;
    const auto& point = static_cast<const PointCell&>(*cell);
    const std::string index = std::to_string(point.atomId);
    EXPECT_NE(text.find("\n// -------------- ATOM " + index + "-------------------\n\n #declare AtomClip" + index + " ="),
              std::string::npos)
        << index;
    const Atom& a = scene.grid->atoms[point.atomId];
    EXPECT_NE(text.find(format("\n\n sphere { \n <%lf,%lf,%lf>,%lf  pigment{color Green}}", a.pos[0], a.pos[1], a.pos[2],
                               a.radius) +
                        "\nobject{AtomClip" + index + "}}"),
              std::string::npos)
        << index;
  }
}

TEST(SesPovRayScene, AtomsWithFewClippingSpheresNeedNoUnion) {
  test::ScratchDirectory scratch;
  resetRandomUniform();
  testing::internal::CaptureStdout();
  // An isolated atom (no clipping sphere) and a ring pair (one clipping sphere each).
  KorvaneShared grid(2, 80, {atomAt(0, 0, 0, 2), atomAt(12, 0, 0, 1.5), atomAt(15.5, 0, 0, 1.5), atomAt(0, 0, 0, 0)},
                     false, false);
  ConnollySurface s(&grid);
  s.savePovRay = true;
  s.buildSurface();
  testing::internal::GetCapturedStdout();
  const std::string text = test::readFile(scratch.file("connolly.pov"));
  const Atom& lone = grid.atoms[0];
  // The next atom's header is part of the search text, which proves that nothing stands between
  // the lone sphere and the following block.
  EXPECT_NE(text.find("\n// -------------- ATOM 0-------------------" +
                      format("\n\n sphere { \n <%lf,%lf,%lf>,%lf  pigment{color Green}}", lone.pos[0], lone.pos[1],
                             lone.pos[2], lone.radius) +
                      "\n// -------------- ATOM 1"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("AtomClip0"), std::string::npos);
  EXPECT_EQ(text.find("union {"), std::string::npos);
  // With a single clipping sphere the declaration goes straight to that sphere.
  EXPECT_NE(text.find("\n\n #declare AtomClip1 =\n\n sphere { \n <"), std::string::npos);
  EXPECT_NE(text.find("\n\n #declare AtomClip2 =\n\n sphere { \n <"), std::string::npos);
}

// The surface is still built in full; neither the file nor a message about it may appear.
TEST(SesPovRayScene, NoSceneWithoutTheSetting) {
  test::ScratchDirectory scratch;
  resetRandomUniform();
  testing::internal::CaptureStdout();
  KorvaneShared grid(2, 80, sceneAtoms(), false, false);
  ConnollySurface s(&grid);
  s.buildSurface();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(test::fileExists(scratch.file("connolly.pov")));
  EXPECT_EQ(out.find("Pov-Ray"), std::string::npos);
}

// Pixels of a binary PPM (P6, maxval 255), three bytes each.
struct Image {
  int width = 0, height = 0;
  std::string pixels;
};

// Reads four header fields separated by white space (format, width, height, largest value), then
// takes the rest as pixels. Returns false for another format or depth, or when the pixel bytes do
// not fit the stated size.
bool readPpm(const std::string& data, Image& image) {
  std::size_t i = 0;
  std::vector<std::string> fields;
  while (fields.size() < 4 && i < data.size()) {
    // The cast matters because isspace is undefined for negative values, which a signed char can
    // hold.
    if (std::isspace(static_cast<unsigned char>(data[i]))) {
      ++i;
    } else if (data[i] == '#') {
      // Stops on the newline itself, which the next pass skips as white space.
      i = data.find('\n', i);
      if (i == std::string::npos) return false;
    } else {
      std::size_t j = i;
      while (j < data.size() && !std::isspace(static_cast<unsigned char>(data[j]))) ++j;
      fields.push_back(data.substr(i, j - i));
      i = j;
    }
  }
  if (fields.size() < 4 || fields[0] != "P6" || fields[3] != "255") return false;
  image.width = std::stoi(fields[1]);
  image.height = std::stoi(fields[2]);
  // Exactly one white space byte ends the header. Skipping more could swallow pixels whose value
  // happens to be that of a space or newline.
  image.pixels = data.substr(i + 1);
  return image.pixels.size() == static_cast<std::size_t>(image.width) * image.height * 3;
}

TEST(SesPovRayRender, SceneRendersCleanlyInItsColours) {
  // A missing renderer fails the test rather than skipping it.
  ASSERT_EQ(std::system("command -v povray > /dev/null 2>&1"), 0)
      << "povray is not installed: this test renders connolly.pov with it (Debian package povray)";
  test::ScratchDirectory scratch;
  // Only the file left in the scratch directory is used, so the returned scene can be dropped.
  buildScene(scratch);
  // Renders 160 by 120 pixels without a display window into a PPM file. Both output streams go to
  // the log, and a render stopped by the time limit gives a nonzero exit status.
  const std::string command = "cd '" + scratch.path() +
                              "' && timeout 120 povray +W160 +H120 -D +A0.0 -Iconnolly.pov +FP -Oout.ppm > log.txt 2>&1";
  const int status = std::system(command.c_str());
  const std::string log = test::readFile(scratch.file("log.txt"));
  // The exit code means something only if the shell ended normally, so this comes first.
  ASSERT_TRUE(WIFEXITED(status)) << log;
  ASSERT_EQ(WEXITSTATUS(status), 0) << log;

  // Only the header's missing #version and assumed_gamma may be mentioned.
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("Warning Stream") != std::string::npos) continue;  // the options listing
    const bool expected = line.find("assumed_gamma") != std::string::npos || line.find("#version") != std::string::npos;
    if (line.find("Warning") != std::string::npos || line.find("Error") != std::string::npos) {
      EXPECT_TRUE(expected) << line << "\n" << log;
    }
  }

  Image image;
  ASSERT_TRUE(readPpm(test::readFile(scratch.file("out.ppm")), image));
  ASSERT_EQ(image.width, 160);
  ASSERT_EQ(image.height, 120);
  int green = 0, red = 0, white = 0;
  for (std::size_t p = 0; p + 2 < image.pixels.size(); p += 3) {
    // Where char is signed, a brightness of 200 would otherwise read as -56 and miss every
    // threshold.
    const int r = static_cast<unsigned char>(image.pixels[p]);
    const int g = static_cast<unsigned char>(image.pixels[p + 1]);
    const int b = static_cast<unsigned char>(image.pixels[p + 2]);
    // Comparing channels by ratio finds the hue in shaded areas as well: (30, 90, 35) counts as
    // green, while (90, 90, 85) is near enough to grey to count as white. Pixels that fit none of
    // the three tests are ignored.
    if (g > 40 && g > 2 * r && g > 2 * b) ++green;                                              // atoms
    if (r > 40 && r > 2 * g && r > 2 * b) ++red;                                                // probes
    if (std::min({r, g, b}) > 60 && std::max({r, g, b}) - std::min({r, g, b}) < 30) ++white;  // tori
  }
  // Lower limits out of 19200 pixels: each colour has to be visible, but its exact area is left
  // open.
  EXPECT_GT(green, 100);
  EXPECT_GT(red, 20);
  EXPECT_GT(white, 100);
}

}  // namespace
}  // namespace varnelo
