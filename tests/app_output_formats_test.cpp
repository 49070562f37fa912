// Map_Format and Triangulation_File_Name through whole runs of the program.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace varnelo {
namespace {

using test::readFile;
using test::runProgram;
using test::ScratchDirectory;
using test::writeFile;

// Four overlapping balls, one at the origin and one 2 along each axis, keep the grid small and the
// runs short.
const char* kFourAtoms = "0 0 0 1.5\n2 0 0 1.5\n0 2 0 1.5\n0 0 2 1.5\n";

// The extra lines must come before EndConfigFile, which closes the configuration.
std::string parameters(const std::string& extra) {
  return "XYZR_FileName = atoms.xyzr\nSurface = ses\nGrid_scale = 3\nBuild_epsilon_maps = true\n"
         "Build_status_map = true\nSave_eps_maps = true\nSave_Status_map = true\nTriangulation = true\n"
         "Number_thread = 2\n" + extra + "EndConfigFile\n";
}

// Writes both inputs afresh, so a test needs nothing but an empty directory. The exit status is
// left to the caller, since one test expects a refusal.
test::RunResult run(const ScratchDirectory& dir, const std::string& extra) {
  writeFile(dir.file("atoms.xyzr"), kFourAtoms);
  writeFile(dir.file("run.prm"), parameters(extra));
  return runProgram(dir.path(), {"run.prm"});
}

// The two lists run in parallel: entry m names the same map in each format, which the loop over m
// relies on.
const char* const kTextMaps[] = {"ses.epsmapx.txt", "ses.epsmapy.txt", "ses.epsmapz.txt", "ses.status.txt"};
const char* const kDxMaps[] = {"ses.epsmapx.dx", "ses.epsmapy.dx", "ses.epsmapz.dx", "ses.status.dx"};

// The default writes the text maps only; "text,dx" adds the DX fields and leaves the text maps
// byte for byte the same; "dx" alone writes no text map.
TEST(OutputFormats, MapFormatChoosesTheMapFiles) {
  // The runs write files of the same names, so each gets its own directory; sharing one would let
  // a file left by an earlier run satisfy or spoil the existence checks.
  ScratchDirectory text, both, dx;
  const test::RunResult plain = run(text, "");
  ASSERT_EQ(plain.exitStatus, 0) << plain.output;
  const test::RunResult withDx = run(both, "Map_Format = text,dx\n");
  ASSERT_EQ(withDx.exitStatus, 0) << withDx.output;
  const test::RunResult dxOnly = run(dx, "Map_Format = dx\nEpsilon_Inside = 4\nEpsilon_Outside = 80\n");
  ASSERT_EQ(dxOnly.exitStatus, 0) << dxOnly.output;
  for (int m = 0; m < 4; ++m) {
    SCOPED_TRACE(kTextMaps[m]);
    EXPECT_EQ(readFile(both.file(kTextMaps[m])), readFile(text.file(kTextMaps[m])));
    EXPECT_FALSE(test::fileExists(text.file(kDxMaps[m])));
    EXPECT_TRUE(test::fileExists(both.file(kDxMaps[m])));
    EXPECT_FALSE(test::fileExists(dx.file(kTextMaps[m])));
    EXPECT_TRUE(test::fileExists(dx.file(kDxMaps[m])));
  }
  EXPECT_EQ(plain.output.find("OpenDX"), std::string::npos);
  EXPECT_NE(withDx.output.find(" <<INFO>> Saving epsmaps in OpenDX format...ok!"), std::string::npos);
  EXPECT_NE(withDx.output.find(" <<INFO>> Saving statusmap in OpenDX format...ok!"), std::string::npos);
  EXPECT_EQ(dxOnly.output.find("Saving epsmaps...ok!"), std::string::npos);
  // The dielectric values asked for, and no other.
  const std::string x = readFile(dx.file("ses.epsmapx.dx"));
  // The newlines anchor the match to whole tokens: a line starting with the value 4, and a full
  // line of three values of 80. A 4 inside another number would not count.
  EXPECT_NE(x.find("\n4 "), std::string::npos);
  EXPECT_NE(x.find("\n80 80 80\n"), std::string::npos);
  // These two runs differ in the text maps and in the dielectric values, and neither may change
  // the status field.
  EXPECT_EQ(readFile(both.file("ses.status.dx")), readFile(dx.file("ses.status.dx")));
}

TEST(OutputFormats, TriangulationFileNameChoosesTheMeshFile) {
  ScratchDirectory dir;
  const test::RunResult stl = run(dir, "Triangulation_File_Name = surface.stl\n");
  ASSERT_EQ(stl.exitStatus, 0) << stl.output;
  EXPECT_NE(stl.output.find("Writing triangulated surface in STL file format in surface.stl...ok!"),
            std::string::npos);
  EXPECT_TRUE(test::fileExists(dir.file("surface.stl")));
  // The chosen name replaces the default mesh file rather than adding a second one.
  EXPECT_FALSE(test::fileExists(dir.file("triangulatedSurf.off")));

  // A fresh directory, so that the missing map below can be put down to this run alone.
  ScratchDirectory bad;
  const test::RunResult refused = run(bad, "Triangulation_File_Name = surface.vrml\n");
  EXPECT_EQ(refused.exitStatus, 255);
  EXPECT_NE(refused.output.find(" <<ERROR>> Unknown mesh file format: surface.vrml has extension \".vrml\"\n"
                                " <<REMARK>> Please name the triangulation file with .off, .ply, .stl or .obj"),
            std::string::npos)
      << refused.output;
  // Refused before any work: no map was written.
  EXPECT_FALSE(test::fileExists(bad.file("ses.epsmapx.txt")));
}

}  // namespace
}  // namespace varnelo
