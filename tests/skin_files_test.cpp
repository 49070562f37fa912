// The skin's file operations and its POV-Ray scene.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "skin_support.h"

namespace varnelo {
namespace {

using test::dataFile;
using test::readAtoms;

// The surface receives the address of the caller's grid, so the grid must outlive the returned
// skin. The tests declare the grid first, which destroys it last.
std::unique_ptr<SkinSurface> built(KorvaneShared& grid, bool pov) {
  // Restarting the random sequence keeps a build independent of the tests that ran before it.
  resetRandomUniform();
  auto skin = std::make_unique<SkinSurface>(&grid);
  // The factor and the scene flag are inputs of the build, so both are set before buildSurface.
  skin->setShrinkFactor(0.45);
  skin->savePovRay = pov;
  testing::internal::CaptureStdout();
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void. After a failure the skin is still returned.
  EXPECT_TRUE(skin->buildSurface());
  testing::internal::GetCapturedStdout();
  return skin;
}

TEST(SkinFiles, SaveCreatesAnEmptyFileAndLoadOnlyChecksTheName) {
  test::ScratchDirectory scratch;
  KorvaneShared grid(2, 80, readAtoms(dataFile("tetra4.xyzr")), false, false);
  auto skin = built(grid, false);
  EXPECT_FALSE(test::fileExists("skin.pov"));
  // Taken before the save and load, to show below that loading leaves the built cells in place.
  const int cells = skin->mixedCellCount();
  EXPECT_TRUE(skin->saveSurface("out.skin"));
  EXPECT_TRUE(test::fileExists("out.skin"));
  EXPECT_EQ(test::readFile("out.skin"), "");
  EXPECT_TRUE(skin->loadSurface("out.skin"));
  EXPECT_EQ(skin->mixedCellCount(), cells);
  testing::internal::CaptureStdout();
  // The parent directories were not created, so the file cannot be opened; the save must warn and
  // return false instead of throwing.
  EXPECT_FALSE(skin->saveSurface(scratch.file("missing/dir/out.skin")));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" <<WARNING>> Cannot write file "), std::string::npos);
}

TEST(SkinFiles, SceneHasTheHeaderOneBlockPerCellAndUniqueMeshNames) {
  test::ScratchDirectory scratch;
  KorvaneShared grid(2, 80, readAtoms(dataFile("sphere1.xyzr")), false, false);
  auto skin = built(grid, true);
  const std::string scene = test::readFile("skin.pov");
  // The expected text stops at the opening bracket of the camera location, so the coordinates
  // after it are not compared.
  const std::string header = "#include \"shapes.inc\" \n#include \"colors.inc\" \nglobal_settings {max_trace_level 3}"
                             "\nbackground { color Black }\ncamera {\n\tlocation  <";
  ASSERT_EQ(scene.compare(0, header.size(), header), 0) << scene.substr(0, 300);
  // The only atom cell is the unclipped sphere of atom 0, radius 2.
  const Atom& a = grid.atoms[0];
  char sphere[200];
  // The centre is read from the grid after the build and narrowed to float before printing, so the
  // expected digits follow the stored position rather than the input file.
  std::snprintf(sphere, sizeof sphere, "\n// atom 0\n\n sphere { \n <%f,%f,%f>,%f\n pigment{color Green}}",
                static_cast<float>(a.pos[0]), static_cast<float>(a.pos[1]), static_cast<float>(a.pos[2]), 2.0);
  EXPECT_NE(scene.find(sphere), std::string::npos);
  std::size_t vertexBlocks = 0, blocks = 0;
  // Advancing by one character after each match makes the search move on; without it the loop
  // would find the same match forever.
  for (std::size_t at = 0; (at = scene.find("Delunay point cell", at)) != std::string::npos; ++at) ++vertexBlocks;
  for (std::size_t at = 0; (at = scene.find("\n// ------------- Delunay ", at)) != std::string::npos; ++at) ++blocks;
  EXPECT_EQ(vertexBlocks, 1u);
  // One block for each mixed cell, so no cell may be skipped or written twice.
  EXPECT_EQ(blocks, static_cast<std::size_t>(skin->mixedCellCount()));
  // Every clipped block declares its own mesh, named by its position, with triangles.
  std::set<std::string> names;
  const std::string declare = "#declare ";
  for (std::size_t at = 0; (at = scene.find(declare, at)) != std::string::npos; ++at) {
    const std::size_t equals = scene.find('=', at);
    ASSERT_NE(equals, std::string::npos);
    const std::string name = scene.substr(at + declare.size(), equals - at - declare.size());
    // Calling rfind with position 0 tests for a prefix, since a match can only begin at the start
    // of the name.
    EXPECT_EQ(name.rfind("Clipping_Mesh", 0), 0u) << name;
    // A triangle must follow the opening of the mesh directly, which rules out an empty mesh.
    const std::string opening = "=\n mesh{\n triangle{\n<";
    EXPECT_EQ(scene.compare(equals, opening.size(), opening), 0);
    // The insertion reports false for a name already in the set, which is how a duplicate
    // declaration shows up.
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  // The vertex block is the one without a mesh, because its sphere is unclipped: n blocks must
  // give n - 1 names.
  EXPECT_EQ(names.size(), blocks - vertexBlocks);
}

TEST(SkinFiles, SceneOfAMoleculeClipsEdgeAndFacetPatches) {
  test::ScratchDirectory scratch;
  KorvaneShared grid(2, 80, readAtoms(dataFile("tetra4.xyzr")), false, false);
  auto skin = built(grid, true);
  const std::string scene = test::readFile("skin.pov");
  int edges = 0, facets = 0;
  for (const auto& cell : skin->cells()) {
    edges += cell->patchType == SKIN_EDGE_CELL;
    facets += cell->patchType == SKIN_FACET_CELL;
  }
  // Both kinds must occur, otherwise the comparison of quadric counts below could pass as 0 == 0.
  ASSERT_GT(edges, 0);
  ASSERT_GT(facets, 0);
  std::size_t quadrics = 0;
  for (std::size_t at = 0; (at = scene.find("\n\n quadric { \n <", at)) != std::string::npos; ++at) ++quadrics;
  // Edge and facet patches are the ones written as quadrics, so their sum must match exactly.
  EXPECT_EQ(quadrics, static_cast<std::size_t>(edges + facets));
  EXPECT_NE(scene.find("\n pigment{color Yellow}\n bounded_by { Clipping_Mesh"), std::string::npos);
  EXPECT_NE(scene.find("\n pigment{color Magenta}\n bounded_by { Clipping_Mesh"), std::string::npos);
  // Tetrahedron spheres are clipped to their cell without a (redundant) bound, and the camera,
  // which looks down y, has z as its sky.
  EXPECT_NE(scene.find("\n pigment{color Red}\n clipped_by{ Clipping_Mesh"), std::string::npos);
  // Here the text must be absent: npos is the passing result, unlike in the searches around it.
  EXPECT_EQ(scene.find("pigment{color Red}\n bounded_by"), std::string::npos);
  EXPECT_NE(scene.find(">\n\tsky <0,0,1>\nlook_at  <"), std::string::npos);
}

}  // namespace
}  // namespace varnelo
