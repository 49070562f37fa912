// Mesh loading (OFF, MSMS), saving, duplicate check, planes and vertex normals.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "grid/error.h"
#include "mesh/mesh_surface.h"
#include "mesh_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::ScratchDirectory;
using test::TriMesh;
using test::writeFile;

// All three coordinates differ and none is zero, so a mix-up of axes or a forgotten centre shows
// in the results. Each value is exact in binary, so the centre itself adds no rounding.
const std::array<double, 3> kCentre = {1.5, -2.0, 0.25};

// Gives each test its own sphere, grid and surface with no mesh loaded yet. Tests load through
// load(), which captures the console, and then inspect the surface's public arrays directly.
class MeshSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Five levels give 20 * 4^5 = 20480 triangles and 10 * 4^5 + 2 = 10242 vertices, the counts
    // the tests below expect.
    mesh = test::icosphere(5, kCentre, 5);
    grid = test::gridAround(kCentre, 5.5, 2);
    // The surface is given a raw pointer to the grid, so the grid has to be made first.
    surface = std::make_unique<MeshSurface>(grid.get());
  }

  // Loads `text` as file `name` and returns the console output.
  std::string load(const std::string& name, const std::string& text, bool& result) {
    writeFile(name, text);
    // Only one stdout capture can be active at a time in gtest. Each capture must be closed before
    // load() is called again, which is why the tests take the output before they go on.
    testing::internal::CaptureStdout();
    result = surface->loadSurface(name);
    return testing::internal::GetCapturedStdout();
  }

  // Coordinates are compared with ==, so the expected mesh must hold values that come back
  // unchanged from text and float. A failed ASSERT here leaves only this helper; the calling test
  // goes on.
  void expectSameMesh(const MeshSurface& loaded, const TriMesh& expected) {
    // The counts are checked first because the loops below run to the loaded counts while indexing
    // the expected arrays.
    ASSERT_EQ(loaded.numVertices, static_cast<int>(expected.vertices.size()));
    ASSERT_EQ(loaded.numTriangles, static_cast<int>(expected.triangles.size()));
    for (int i = 0; i < loaded.numVertices; ++i)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(loaded.vertex(i)[c], expected.vertices[i][c]) << i << " " << test::floatText(expected.vertices[i][c]) << " " << test::floatText(loaded.vertex(i)[c]);
    for (int t = 0; t < loaded.numTriangles; ++t)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(loaded.triangle(t)[c], expected.triangles[t][c]) << t;
  }

  // Members are destroyed in reverse order, so the surface goes before the grid it was given a
  // pointer to, and the scratch directory goes last.
  ScratchDirectory scratch;
  TriMesh mesh;
  std::unique_ptr<KorvaneShared> grid;
  std::unique_ptr<MeshSurface> surface;
};

TEST_F(MeshSurfaceTest, IcosphereLoadsFromOffWithOutwardPlanesAndUnitVertexNormals) {
  ASSERT_EQ(mesh.triangles.size(), 20480u);
  // A positive volume shows that the triangles are wound outward. The outward plane normals
  // checked further down rest on this.
  ASSERT_GT(mesh.enclosedVolume(), 0);
  bool ok = false;
  // The upper-case extension also checks that the file format is chosen without regard to case.
  const std::string out = load("sphere.OFF", test::offText(mesh), ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_NE(out.find(" <<INFO>> Loading mesh in file sphere.OFF..."), std::string::npos);
  EXPECT_NE(out.find(" <<INFO>> Mesh comment line: # icosphere"), std::string::npos);
  EXPECT_NE(out.find(" <<INFO>> Number of loaded vertices -> 10242"), std::string::npos);
  EXPECT_NE(out.find(" <<INFO>> Number of loaded triangles -> 20480"), std::string::npos);
  expectSameMesh(*surface, mesh);

  // Four values per triangle: the unit normal, then the offset d in n.v + d = 0.
  ASSERT_EQ(surface->trianglePlanes.size(), 4u * 20480);
  for (int t = 0; t < surface->numTriangles; ++t) {
    const double* plane = surface->trianglePlane(t);
    EXPECT_NEAR(std::hypot(plane[0], plane[1], plane[2]), 1, 1e-12);
    // Every corner lies on the plane, and the normal points away from the centre.
    for (int c = 0; c < 3; ++c) {
      const double* v = surface->vertex(surface->triangle(t)[c]);
      ASSERT_NEAR(plane[0] * v[0] + plane[1] * v[1] + plane[2] * v[2] + plane[3], 0, 1e-9);
    }
    const double* v = surface->vertex(surface->triangle(t)[0]);
    // This is the distance of the plane from the centre along its normal. The corners lie at
    // radius 5 and the triangles are small, so it falls just short of 5; a normal pointing inward
    // would give about -5.
    ASSERT_GT(plane[0] * (v[0] - kCentre[0]) + plane[1] * (v[1] - kCentre[1]) + plane[2] * (v[2] - kCentre[2]), 4.9);
  }
  for (int i = 0; i < surface->numVertices; ++i) {
    const double* n = &surface->vertexNormals[3 * i];
    const double* v = surface->vertex(i);
    ASSERT_NEAR(std::hypot(n[0], n[1], n[2]), 1, 1e-12);
    // On a sphere the averaged normal is close to the radial direction.
    const double radial = (n[0] * (v[0] - kCentre[0]) + n[1] * (v[1] - kCentre[1]) + n[2] * (v[2] - kCentre[2])) / 5;
    // Both vectors have length close to 1 after the division by the radius, so this is the cosine
    // of the angle between them. 0.999 allows about 2.6 degrees.
    ASSERT_GT(radial, 0.999);
  }
}

TEST_F(MeshSurfaceTest, SaveWritesExactOffAndRoundTrips) {
  // Small mesh: exact bytes.
  bool ok = false;
  // The 1.25 makes one coordinate print with decimals while the others must print as plain
  // integers.
  load("tetra.off", "OFF\n4 4 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1.25\n3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n", ok);
  ASSERT_TRUE(ok);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(surface->saveSurface("saved.off"));
  EXPECT_NE(testing::internal::GetCapturedStdout().find(" <<INFO>> Writing mesh in OFF file format in saved.off..."),
            std::string::npos);
  // The whole file is compared, so the comment line, the blank line before the counts and the lack
  // of trailing spaces are all part of the expected format.
  EXPECT_EQ(test::readFile("saved.off"),
            "OFF\n# File created by Surface module of Korvane\n\n4 4 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1.25\n"
            "3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n");

  // The icosphere: counts, six significant digits, and the saved file loads back.
  load("sphere.off", test::offText(mesh), ok);
  ASSERT_TRUE(ok);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(surface->saveSurface("again.off"));
  testing::internal::GetCapturedStdout();
  std::istringstream saved(test::readFile("again.off"));
  std::string line;
  std::getline(saved, line);
  EXPECT_EQ(line, "OFF");
  std::getline(saved, line);
  // The second line, the comment, is read and overwritten unchecked; the blank third line is the
  // one compared.
  std::getline(saved, line);
  EXPECT_EQ(line, "");
  std::getline(saved, line);
  EXPECT_EQ(line, "10242 20480 0");
  std::getline(saved, line);
  // A default stream prints six significant digits, which is the precision expected of the saved
  // file.
  std::ostringstream first;
  first << mesh.vertices[0][0] << " " << mesh.vertices[0][1] << " " << mesh.vertices[0][2];
  EXPECT_EQ(line, first.str());
  // Five lines are already consumed: tag, comment, blank, counts and the first vertex. The total
  // is therefore four header lines plus one line per vertex and triangle.
  int lines = 5;
  while (std::getline(saved, line)) ++lines;
  EXPECT_EQ(lines, 4 + 10242 + 20480);

  MeshSurface reloaded(grid.get());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(reloaded.loadSurface("again.off"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Mesh comment line: # File created by Surface module of Korvane"), std::string::npos);
  ASSERT_EQ(reloaded.numVertices, surface->numVertices);
  // Indices are integers and must match exactly. Coordinates were cut to six digits: the largest
  // is about 7 in size, so rounding moves them by about 5e-6 at most, well within 1e-4.
  ASSERT_EQ(reloaded.meshTriangles, surface->meshTriangles);
  for (int i = 0; i < reloaded.numVertices; ++i)
    for (int c = 0; c < 3; ++c) ASSERT_NEAR(reloaded.vertex(i)[c], surface->vertex(i)[c], 1e-4);
}

TEST_F(MeshSurfaceTest, SaveWithoutMeshOrFolderFails) {
  testing::internal::CaptureStdout();
  // The two failures differ in kind: with no mesh the call warns, returns false and creates no
  // file, while a path that cannot be opened throws.
  EXPECT_FALSE(surface->saveSurface("none.off"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" <<WARNING>> Cannot write null mesh!"), std::string::npos);
  EXPECT_FALSE(test::fileExists("none.off"));

  bool ok = false;
  load("sphere.off", test::offText(mesh), ok);
  ASSERT_TRUE(ok);
  testing::internal::CaptureStdout();
  EXPECT_THROW(surface->saveSurface(scratch.file("missing-dir/x.off")), Error);
  // The capture is still open after the exception, so it has to be closed here even though its
  // text is not used.
  testing::internal::GetCapturedStdout();
}

TEST_F(MeshSurfaceTest, OffLayoutVariantsAreRead) {
  bool ok = false;
  // Blank and CRLF lines between records do not consume an index; extra face values are ignored.
  std::string out = load("a.Off", "OFF\r\n\r\n# c1\r\n3 1 0\r\n\r\n0 0 0\r\n1 0 0\r\n   \r\n0 1 0\r\n\r\n3 0 1 2 255 0 0\r\n", ok);
  ASSERT_TRUE(ok) << out;
  // The comment stands between the tag and the counts, after a blank line, and is reported without
  // its carriage return getting in the way of the match.
  EXPECT_NE(out.find("Mesh comment line: # c1"), std::string::npos);
  EXPECT_EQ(surface->numVertices, 3);
  EXPECT_EQ(surface->meshTriangles, (std::vector<int>{0, 1, 2}));
  // More digits than a float holds come back as the nearest float.
  load("b.off", "OFF\n3 1 0\n0.1234567890123 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", ok);
  ASSERT_TRUE(ok);
  // The expected value is a float literal widened to double. A coordinate kept at full double
  // precision would not compare equal.
  EXPECT_EQ(surface->vertex(0)[0], static_cast<double>(0.1234567890123f));
  // Counts on the tag line are not read: the next line is taken as the counts line.
  out = load("c.off", "OFF 3 1 0\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", ok);
  EXPECT_TRUE(ok) << out;
}

TEST_F(MeshSurfaceTest, VertexInNoTriangleGetsADefinedUnitNormal) {
  bool ok = false;
  // The vertex at 7 7 7 has index 3 and no face uses it. The sum of its triangle normals is empty
  // and has no direction, so a fixed normal has to stand in.
  load("d.off", "OFF\n4 1 0\n0 0 0\n1 0 0\n0 1 0\n7 7 7\n3 0 1 2\n", ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(surface->vertexNormals.size(), 12u);
  // Entries 9 to 11 belong to vertex 3 (3 * 3 = 9), which gets the z axis.
  EXPECT_EQ(surface->vertexNormals[9], 0);
  EXPECT_EQ(surface->vertexNormals[10], 0);
  EXPECT_EQ(surface->vertexNormals[11], 1);
  // Vertex 0 takes the normal of the only triangle, (1,0,0) x (0,1,0) = (0,0,1).
  for (int c = 0; c < 3; ++c) EXPECT_EQ(surface->vertexNormals[c], c == 2 ? 1 : 0);
}

// One malformed input and the warning it must cause. Failures are matched by a part of the console
// output, so a message may span the end of one warning and the start of the next.
struct LoaderFailure {
  // Becomes the suffix of the test's name, so it must be unique and made only of letters, digits
  // and underscores.
  const char* name;
  const char* file;
  // Null means that the file is not written, which is how the missing-file case is made.
  const char* text;
  const char* message;
};

// The fixture derives from plain Test, so the parameter comes in through WithParamInterface
// instead of TestWithParam.
class OffFailureTest : public MeshSurfaceTest, public ::testing::WithParamInterface<LoaderFailure> {};

TEST_P(OffFailureTest, FailsWithItsMessage) {
  const LoaderFailure& c = GetParam();
  if (c.text) writeFile(c.file, c.text);
  testing::internal::CaptureStdout();
  const bool ok = surface->loadSurface(c.file);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find(c.message), std::string::npos) << out;
}

// Some expected numbers follow from how lines are consumed. With 30 vertices announced, the three
// vertex lines and then the face line "3 0 1 2" are taken as vertices, hence "read 4 of 30". In
// the truncated face list the trailing blank lines do not count, hence "read 1 of 2". "Tag 1
// Header 0" means that the tag was found but no counts line.
INSTANTIATE_TEST_SUITE_P(
    Cases, OffFailureTest,
    ::testing::Values(
        LoaderFailure{"NoCountsLine", "e.off", "OFF\n# only a comment\n",
                      "Cannot read OFF header or number of vertices/triangles, stop reading\n <<WARNING>> Tag 1 Header 0"},
        LoaderFailure{"NoTag", "e.off", "3 1 0\n0 0 0\n", "Tag 0 Header 0"},
        LoaderFailure{"ZeroCount", "e.off", "OFF\n0 1 0\n", "Number of triangles or vertices <=0 !"},
        LoaderFailure{"CountsNotNumbers", "e.off", "OFF\nthree one zero\n", "Cannot read the number of vertices"},
        LoaderFailure{"TruncatedVertices", "e.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n",
                      "Unexpected end of file e.off: read 2 of 3 vertices"},
        LoaderFailure{"TruncatedFaces", "e.off", "OFF\n3 2 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n\n\n",
                      "Unexpected end of file e.off: read 1 of 2 faces"},
        LoaderFailure{"CountsLargerThanBody", "e.off", "OFF\n30 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
                      "read 4 of 30 vertices"},
        LoaderFailure{"NonNumericVertex", "e.off", "OFF\n3 1 0\n0 0 0\n1 zero 0\n0 1 0\n3 0 1 2\n",
                      "Cannot read vertex 1 in e.off"},
        LoaderFailure{"ShortVertex", "e.off", "OFF\n3 1 0\n0 0 0\n1 0\n0 1 0\n3 0 1 2\n", "Cannot read vertex 1"},
        LoaderFailure{"NonFiniteVertex", "e.off", "OFF\n3 1 0\n0 0 0\n1 nan 0\n0 1 0\n3 0 1 2\n",
                      "Cannot read vertex 1"},
        LoaderFailure{"NonNumericFace", "e.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 one 2\n",
                      "Cannot read face 0 in e.off"},
        LoaderFailure{"FaceIndexTooLarge", "e.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n",
                      "Face 0 refers to vertex 3, outside [0, 3)"},
        LoaderFailure{"FaceIndexNegative", "e.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 -1 1 2\n",
                      "Face 0 refers to vertex -1"},
        LoaderFailure{"QuadFace", "e.off", "OFF\n4 1 0\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n4 0 1 2 3\n",
                      "Non triangular mesh, stop reading"},
        LoaderFailure{"MissingFile", "absent.off", nullptr, "Cannot read file absent.off"},
        LoaderFailure{"UnknownExtension", "mesh.stl", "solid\n", "Unknown mesh file format"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MeshSurfaceTest, EmptyNameIsRefused) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(surface->loadSurface(""));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Cannot load with empty file name!"), std::string::npos);
}

TEST_F(MeshSurfaceTest, FailedLoadKeepsThePreviousMesh) {
  bool ok = false;
  load("good.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", ok);
  ASSERT_TRUE(ok);
  // Header and vertices are valid here, so the load fails only at the face, after the vertices
  // have been read. The old mesh must survive even such a late failure.
  load("bad.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 9\n", ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(surface->numTriangles, 1);
  EXPECT_EQ(surface->meshTriangles, (std::vector<int>{0, 1, 2}));
}

TEST_F(MeshSurfaceTest, DuplicatesAreReportedButKept) {
  bool ok = false;
  // Must be set before the load, since the warnings are looked for in the load's own output.
  surface->checkDuplicatedVertices = true;
  const std::string out =
      load("dup.off", "OFF\n4 4 0\n0 0 0\n1 0 0\n0 1 0\n1 0 0\n3 0 1 2\n3 1 2 0\n3 0 1 2\n3 0 3 2\n", ok);
  // Duplicates do not make the load fail, although checkDuplicates() returns false for the same
  // mesh below.
  ASSERT_TRUE(ok);
  // Vertex 3 repeats the position of vertex 1, and triangle 2 repeats the index triple of triangle
  // 0.
  EXPECT_NE(out.find(" <<WARNING>> Duplicated vertex detected! 1 0 0"), std::string::npos);
  EXPECT_NE(out.find(" <<WARNING>> Duplicated triangle detected! 0 1 2"), std::string::npos);
  // A rotation of a triangle is a different triple; the vertex is named once.
  EXPECT_EQ(out.find("Duplicated triangle detected! 1 2 0"), std::string::npos);
  // First and last occurrence are the same, so the warning appears once.
  EXPECT_EQ(out.find("Duplicated vertex"), out.rfind("Duplicated vertex"));
  EXPECT_EQ(surface->numVertices, 4);
  EXPECT_EQ(surface->numTriangles, 4);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(surface->checkDuplicates());
  MeshSurface empty(grid.get());
  // False here has another cause than above: there is no mesh to check, and the warning says so.
  EXPECT_FALSE(empty.checkDuplicates());
  empty.reportSummary();
  const std::string more = testing::internal::GetCapturedStdout();
  EXPECT_NE(more.find("Cannot check mesh without a loaded mesh!"), std::string::npos);
  EXPECT_NE(more.find(" <<WARNING>> Mesh not loaded!"), std::string::npos);
}

// MSMS: vertex files carry positions and normals, face files 1-based indices.
void writeMSMSPair(const std::string& base, const TriMesh& mesh, int firstVertex, int endVertex, int firstFace,
                   int endFace) {
  // Both ranges are half-open. The faces written must refer only to vertices in the given range,
  // or the file gets indices outside its own vertex list.
  std::ostringstream vert, face;
  // Two comment lines come first, then the count line, whose further fields are not record counts.
  vert << "# MSMS solvent excluded surface vertices\n#vertex #sphere density probe_r\n"
       << endVertex - firstVertex << " 20 1.0 1.5\n";
  for (int i = firstVertex; i < endVertex; ++i) {
    const auto& v = mesh.vertices[i];
    // The normal is the same (0, 0, 1) for each vertex, unlike the sphere's real normals, so a
    // test can tell normals kept from the file from computed ones.
    vert << "   " << test::floatText(v[0]) << " " << test::floatText(v[1]) << " " << test::floatText(v[2])
         << "  0.0 0.0 1.0 0 1 2\n";
  }
  face << "# MSMS solvent excluded surface faces\n#faces #sphere density probe_r\n" << endFace - firstFace
       << " 20 1.0 1.5\n";
  for (int t = firstFace; t < endFace; ++t) {
    const auto& f = mesh.triangles[t];
    // Indices are made local to the file and 1-based: in the second pair firstVertex is 10242, so
    // mesh vertex 10242 is written as 1.
    face << f[0] - firstVertex + 1 << " " << f[1] - firstVertex + 1 << " " << f[2] - firstVertex + 1 << " 1 1\n";
  }
  writeFile(base + ".vert", vert.str());
  writeFile(base + ".face", face.str());
}

// Two copies of the sphere, the second moved: each file pair indexes its own vertices.
TriMesh twoSpheres(const TriMesh& mesh) {
  TriMesh both = mesh;
  const int n = static_cast<int>(mesh.vertices.size());
  // The sum is rounded back to float so that it equals what the loader reads from the text. A
  // shift of 20 keeps the spheres of radius 5 apart.
  for (const auto& v : mesh.vertices) both.vertices.push_back({test::toFloat(v[0] + 20), v[1], v[2]});
  for (const auto& f : mesh.triangles) both.triangles.push_back({f[0] + n, f[1] + n, f[2] + n});
  return both;
}

TEST_F(MeshSurfaceTest, MsmsPairsLoadWithOffsetIndices) {
  const TriMesh both = twoSpheres(mesh);
  const int nv = static_cast<int>(mesh.vertices.size()), nf = static_cast<int>(mesh.triangles.size());
  writeMSMSPair("surf", both, 0, nv, 0, nf);
  // Pairs after the first carry a numbered suffix, so two pairs for "surf" are surf and surf_1.
  writeMSMSPair("surf_1", both, nv, 2 * nv, nf, 2 * nf);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(surface->loadMSMS("surf", 2));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" <<INFO>> Getting num vertices and triangles in MSMS mesh files surf_1.face,surf_1.vert..."),
            std::string::npos);
  EXPECT_NE(out.find(" <<INFO>> Total number of triangles 40960\n <<INFO>> Total number of vertices 20484"),
            std::string::npos);
  EXPECT_NE(out.find(" <<INFO>> Loading MSMS mesh files surf.face,surf.vert..."), std::string::npos);
  // Holds only if the second pair's indices are raised by the 10242 vertices of the first.
  expectSameMesh(*surface, both);
  // The file normals are kept, and planes are computed.
  EXPECT_FALSE(surface->computeVertexNormals);
  // Vertex 20000 comes from the second pair, as 20000 >= 10242, and offset 2 is its z component,
  // written as 1.0.
  EXPECT_EQ(surface->vertexNormals[3 * 20000 + 2], 1.0);
  EXPECT_EQ(surface->trianglePlanes.size(), 4u * 40960);

  // The same set in one pair loads to the same triangles.
  writeMSMSPair("whole", both, 0, 2 * nv, 0, 2 * nf);
  MeshSurface single(grid.get());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(single.loadMSMS("whole", 1));
  testing::internal::GetCapturedStdout();
  // Splitting the mesh over files must leave no trace, so the arrays are compared exactly.
  EXPECT_EQ(single.meshTriangles, surface->meshTriangles);
  EXPECT_EQ(single.meshVertices, surface->meshVertices);
}

TEST_F(MeshSurfaceTest, MsmsFailures) {
  struct Case {
    const char* vert;
    const char* face;
    const char* message;
  };
  // Only the first number of a count line matters, as "3 0 0 0" still asks for 3 vertices. A
  // vertex needs its normal as well, so "0 1 0" alone is refused. Indices run from 1, so both 0
  // and 4 are out of range for three vertices.
  const Case cases[] = {
      {"# v\n3 0 0 0\n0 0 0 0 0 1\n1 0 0 0 0 1\n", "# f\n1\n1 2 3 1 1\n", "read 2 of 3 vertices"},
      {"# v\n3\n0 0 0 0 0 1\n1 0 0 0 0 1\n0 1 0 0 0 1\n", "# f\n2\n1 2 3 1 1\n\n", "read 1 of 2 faces"},
      {"# v\n3\n0 0 0 0 0 1\n1 x 0 0 0 1\n0 1 0 0 0 1\n", "# f\n1\n1 2 3\n", "Cannot read vertex 1 in m.vert"},
      {"# v\n3\n0 0 0 0 0 1\n1 0 0 0 0 1\n0 1 0\n", "# f\n1\n1 2 3\n", "Cannot read vertex 2"},
      {"# v\n3\n0 0 0 0 0 1\n1 0 0 0 0 1\n0 1 0 0 0 1\n", "# f\n1\n1 2 a\n", "Cannot read face 0 in m.face"},
      {"# v\n3\n0 0 0 0 0 1\n1 0 0 0 0 1\n0 1 0 0 0 1\n", "# f\n1\n1 2 4\n", "refers to vertex 4, outside [1, 3]"},
      {"# v\n3\n0 0 0 0 0 1\n1 0 0 0 0 1\n0 1 0 0 0 1\n", "# f\n1\n0 1 2\n", "refers to vertex 0"},
      {"# v\n# only comments\n", "# f\n1\n1 2 3\n", "Missing number of records in MSMS file m.vert"},
      {"# v\nmany\n", "# f\n1\n1 2 3\n", "Cannot read the number of records in MSMS file m.vert"},
      {"# v\n0\n", "# f\n0\n", "Number of triangles or vertices <=0 !"},
  };
  for (const Case& c : cases) {
    writeFile("m.vert", c.vert);
    writeFile("m.face", c.face);
    // A new surface for each case, so nothing left by an earlier case can affect the result.
    MeshSurface msms(grid.get());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(msms.loadMSMS("m", 1)) << c.message;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  // A missing face file: the warning continues the announcing line.
  std::remove("m.face");
  // The vertex file of the last case is still there, so a single missing file is enough to refuse
  // the pair.
  MeshSurface msms(grid.get());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(msms.loadMSMS("m", 1));
  // The full output is compared because the layout matters: a newline leads the announcement, and
  // the warning follows on the same line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n <<INFO>> Getting num vertices and triangles in MSMS mesh files m.face,m.vert... <<WARNING>> One or "
            "both MSMS files don't exist");
}

}  // namespace
}  // namespace varnelo
