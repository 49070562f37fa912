// PLY meshes: the three encodings, the accepted header variations, and malformed files, each of
// which must end the load with a message (never a hang).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mesh/mesh_surface.h"
#include "mesh_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::TriMesh;

// One scalar property written around the used ones: type word and the value stored.
struct Extra {
  // Goes into the header unchanged and also selects the stored width, so it must be a name that
  // PlyWriter::scalar handles. A name not listed there ends in the one-byte branch, which suits
  // uchar, uint8 and char.
  std::string type;
  std::string name;
  double value;
};

struct PlyOptions {
  std::string format = "ascii";
  // Affects the whole ASCII file, but in the binary formats just the header, because their records
  // have no line ends.
  bool crlf = false;
  bool comments = false;
  // Each list is declared in the header and written in every record in the same order, around x y
  // z for vertices and around the index list for faces.
  std::vector<Extra> vertexBefore, vertexAfter, faceBefore, faceAfter;
  bool edgeElement = false;  // a further element after the faces, with its records
};

// Builds the PLY text of a mesh: write() composes the header, then the helpers append each record
// to body_. The order of the property lines and the order of the scalar() calls describe the same
// layout, so a change to one needs the same change in the other.
class PlyWriter {
 public:
  explicit PlyWriter(const PlyOptions& options) : o_(options) {}

  // The header mixes the type spellings float and float32 and uses uint8 and int32 for the list,
  // while the body passes float, uchar and int to scalar(). The widths agree (4, 1 and 4 bytes),
  // so the aliases test the header parser without changing the data.
  std::string write(const TriMesh& mesh) {
    const char* eol = o_.crlf ? "\r\n" : "\n";
    std::string h = std::string("ply") + eol + "format " + o_.format + " 1.0" + eol;
    if (o_.comments) h += std::string("comment made by the test") + eol + "obj_info generated" + eol;
    h += "element vertex " + std::to_string(mesh.vertices.size()) + eol;
    for (const Extra& e : o_.vertexBefore) h += "property " + e.type + " " + e.name + eol;
    h += std::string("property float x") + eol + "property float32 y" + eol + "property float z" + eol;
    for (const Extra& e : o_.vertexAfter) h += "property " + e.type + " " + e.name + eol;
    if (o_.comments) h += std::string("comment between elements") + eol;
    h += "element face " + std::to_string(mesh.triangles.size()) + eol;
    for (const Extra& e : o_.faceBefore) h += "property " + e.type + " " + e.name + eol;
    h += std::string("property list uint8 int32 vertex_indices") + eol;
    for (const Extra& e : o_.faceAfter) h += "property " + e.type + " " + e.name + eol;
    if (o_.edgeElement)
      h += std::string("element edge 2") + eol + "property int vertex1" + eol + "property int vertex2" + eol;
    h += std::string("end_header") + eol;
    // Assigning, not appending, drops the text of an earlier call. It must come before the first
    // scalar(), which looks at the last character of body_ to decide on a separator.
    body_ = h;
    for (const auto& v : mesh.vertices) {
      extras(o_.vertexBefore);
      for (int c = 0; c < 3; ++c) scalar("float", v[c]);
      extras(o_.vertexAfter);
      line();
    }
    // Without extra properties a binary face takes 13 bytes: one for the count 3 and four for each
    // of the three indices.
    for (const auto& f : mesh.triangles) {
      extras(o_.faceBefore);
      scalar("uchar", 3);
      for (int c = 0; c < 3; ++c) scalar("int", f[c]);
      extras(o_.faceAfter);
      line();
    }
    if (o_.edgeElement) {
      // Writes the two records announced by "element edge 2": the vertex pairs 0 1 and 1 2.
      for (int e = 0; e < 2; ++e) {
        scalar("int", e);
        scalar("int", e + 1);
        line();
      }
    }
    return body_;
  }

 private:
  bool ascii() const { return o_.format == "ascii"; }
  // Binary records follow each other without a separator; a line end there would shift every later
  // value by one or two bytes.
  void line() {
    if (ascii()) body_ += o_.crlf ? "\r\n" : "\n";
  }
  void extras(const std::vector<Extra>& list) {
    for (const Extra& e : list) scalar(e.type, e.value);
  }
  // Appends `size` bytes, at most 8, the length of the local buffer. Working on a copy lets the
  // big-endian case reverse them without changing the caller's value.
  void bytes(const void* data, int size) {
    unsigned char raw[8];
    std::memcpy(raw, data, size);
    // The host is little endian; big-endian files hold every value reversed.
    if (o_.format == "binary_big_endian") std::reverse(raw, raw + size);
    body_.append(reinterpret_cast<const char*>(raw), size);
  }
  void scalar(const std::string& type, double value) {
    if (ascii()) {
      // A space goes between values but not at the start of a line. The test also works for CRLF
      // files, since their lines end in '\n' too.
      if (!body_.empty() && body_.back() != '\n') body_ += " ";
      body_ += type == "float" || type == "double" || type == "float64" ? test::floatText(value)
                                                                        : std::to_string(static_cast<long>(value));
      return;
    }
    // Binary values have no marker of their own, so the width chosen here is all that keeps the
    // reader aligned. The value is first converted to the stored type: -3 as short becomes 0xFFFD,
    // written FD FF in a little-endian file and FF FD in a big-endian one.
    if (type == "float") {
      const float f = static_cast<float>(value);
      bytes(&f, 4);
    } else if (type == "double" || type == "float64") {
      bytes(&value, 8);
    } else if (type == "int" || type == "uint" || type == "uint32") {
      const std::int32_t i = static_cast<std::int32_t>(value);
      bytes(&i, 4);
    } else if (type == "short" || type == "ushort" || type == "int16") {
      const std::int16_t i = static_cast<std::int16_t>(value);
      bytes(&i, 2);
    } else {
      const std::uint8_t i = static_cast<std::uint8_t>(value);
      bytes(&i, 1);
    }
  }

  PlyOptions o_;
  std::string body_;
};

// The defaults describe a load that was killed at the time limit: not finished, no result and no
// output.
struct LoadOutcome {
  bool finished = false;  // false: still running after the time limit (killed)
  bool result = false;
  std::string output;
};

// Loads `fileName` in a child process under a time limit, so that a reader stuck on a malformed
// file fails the test instead of blocking the suite.
LoadOutcome loadInChild(const std::vector<std::string>& fileNames, int seconds = 20) {
  const std::string& fileName = fileNames.front();
  const std::string outputFile = fileName + ".out";
  // fork() copies unflushed buffers into the child, whose own flush would then write the parent's
  // pending text into the output file.
  std::fflush(stdout);
  std::cout.flush();
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Redirects the descriptor itself, so text printed through stdio and through std::cout both
    // reach the file.
    dup2(fd, STDOUT_FILENO);
    auto grid = test::gridAround({0, 0, 0}, 2, 2);
    MeshSurface surface(grid.get());
    bool ok = true;
    // loadSurface stands to the left of &&, so each file is loaded even after an earlier one
    // failed. The same surface takes all of them, so a load also has to cope with what the one
    // before left behind.
    for (const std::string& name : fileNames) ok = surface.loadSurface(name) && ok;
    std::cout.flush();
    std::fflush(stdout);
    // _exit skips exit handlers, destructors and buffer flushing, so the child does not go on to
    // run the rest of the test program; this is why both streams are flushed just before. The
    // codes 10 and 11 tell a completed load from other ends, such as an exit with status 1.
    _exit(ok ? 10 : 11);
  }
  LoadOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child is still running, so the loop polls about every
  // 5 ms until the child ends or the deadline passes.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait returns soon. It collects the child's
      // status, without which the child would remain as a zombie.
      waitpid(child, &status, 0);
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal, for example a segmentation fault, makes WIFEXITED false. A crash is
  // therefore reported as not finished, just like a timeout, and not as a load that returned
  // false.
  outcome.finished = WIFEXITED(status) && (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11);
  outcome.result = WIFEXITED(status) && WEXITSTATUS(status) == 10;
  outcome.output = test::readFile(outputFile);
  return outcome;
}

// The vector is spelled out to select the overload above; passing the string itself would call
// this function again.
LoadOutcome loadInChild(const std::string& fileName) { return loadInChild(std::vector<std::string>{fileName}); }

// googletest creates a new fixture object for each test, so each one starts with its own scratch
// directory, mesh and grid. `scratch` is declared first and is therefore constructed before the
// others and destroyed after them.
class PlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mesh = test::icosphere(5, {0.5, 0.25, -0.5}, 3);
    testing::internal::CaptureStdout();
    grid = test::gridAround({0.5, 0.25, -0.5}, 5.5, 2);
    testing::internal::GetCapturedStdout();
  }

  // Loads in this process and checks the mesh equals `expected`.
  void expectLoadsAs(const std::string& name, const std::string& text, const TriMesh& expected) {
    test::writeFile(name, text);
    MeshSurface surface(grid.get());
    testing::internal::CaptureStdout();
    const bool ok = surface.loadSurface(name);
    // The capture is ended before the first assertion. A failing ASSERT returns at once, and an
    // open capture would then be left for the next CaptureStdout. That return leaves just this
    // helper, so the calling test goes on with its next file.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find("Number of loaded triangles -> " + std::to_string(expected.triangles.size())), std::string::npos);
    ASSERT_EQ(surface.numVertices, static_cast<int>(expected.vertices.size()));
    ASSERT_EQ(surface.numTriangles, static_cast<int>(expected.triangles.size()));
    // The comparison is exact although the binary files hold 4-byte floats, so the coordinates of
    // `expected` must be values that a float represents without rounding.
    for (int i = 0; i < surface.numVertices; ++i)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(surface.vertex(i)[c], expected.vertices[i][c]) << name << " " << i;
    for (int t = 0; t < surface.numTriangles; ++t)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(surface.triangle(t)[c], expected.triangles[t][c]) << name << " " << t;
    // Holds for files with normal properties as well: the normals_after_xyz variant must still end
    // with the vertex normals marked for computation. Each triangle plane takes four numbers, the
    // unit normal and the offset.
    EXPECT_TRUE(surface.computeVertexNormals);
    EXPECT_EQ(surface.trianglePlanes.size(), 4 * expected.triangles.size());
  }

  test::ScratchDirectory scratch;
  TriMesh mesh;
  std::unique_ptr<KorvaneShared> grid;
};

TEST_F(PlyTest, ThreeEncodingsLoadTheSameMesh) {
  for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
    PlyOptions options;
    options.format = format;
    // The upper-case extension is deliberate input: the other tests use .ply, so both spellings
    // have to reach the PLY reader.
    expectLoadsAs(std::string("sphere_") + format + ".PLY", PlyWriter(options).write(mesh), mesh);
  }
}

TEST_F(PlyTest, HeaderVariationsAreAccepted) {
  struct Variant {
    const char* name;
    PlyOptions options;
  };
  std::vector<Variant> variants;
  {
    PlyOptions o;
    o.vertexAfter = {{"float", "nx", 0.5}, {"float", "ny", -0.5}, {"float", "nz", 0.25}};
    variants.push_back({"normals_after_xyz", o});
  }
  {
    PlyOptions o;
    // In binary the reader has to skip each unused property by its exact width. Here 1 + 2 + 1 + 2
    // = 6 bytes precede x, the coordinates take 12, and 8 + 2 + 1 + 4 = 15 follow, so a vertex
    // record has 33 bytes.
    o.vertexBefore = {{"uchar", "flags", 200}, {"short", "id", -3}, {"uint8", "red", 5}, {"int16", "s", 4}};
    o.vertexAfter = {{"double", "quality", 1.5}, {"ushort", "label", 7}, {"char", "c", 9}, {"uint", "u", 12}};
    variants.push_back({"properties_before_and_after", o});
  }
  {
    PlyOptions o;
    // A face record has one byte before the list, 13 for the list and 4 + 4 + 8 + 4 = 20 after it,
    // 34 in all. A wrong width would show up from the second face on.
    o.faceBefore = {{"uchar", "part", 3}};
    o.faceAfter = {{"int", "material", 77}, {"float", "weight", 0.75}, {"float64", "w", 2.5}, {"uint32", "id", 8}};
    variants.push_back({"face_properties", o});
  }
  {
    PlyOptions o;
    o.edgeElement = true;
    o.comments = true;
    variants.push_back({"comments_and_edge_element", o});
  }
  {
    PlyOptions o;
    // In the binary formats the body starts right after the "\r\n" of end_header, so a reader that
    // stopped at the '\r' would take the '\n' as the first data byte.
    o.crlf = true;
    o.comments = true;
    o.vertexAfter = {{"float", "nx", 1}};
    variants.push_back({"crlf", o});
  }
  for (const Variant& v : variants) {
    for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
      PlyOptions options = v.options;
      options.format = format;
      expectLoadsAs(std::string(v.name) + "_" + format + ".ply", PlyWriter(options).write(mesh), mesh);
    }
  }
}

TEST_F(PlyTest, RepeatedIndexFaceIsDroppedWithAWarning) {
  TriMesh withBad = mesh;
  // The bad face becomes number 2, counted from 0, which is the number expected in the warning.
  // Once it is dropped, the later faces move back to their old places and the result equals the
  // original mesh.
  withBad.triangles.insert(withBad.triangles.begin() + 2, {5, 5, 6});
  for (const char* format : {"ascii", "binary_big_endian"}) {
    PlyOptions options;
    options.format = format;
    const std::string name = std::string("bad_") + format + ".ply";
    test::writeFile(name, PlyWriter(options).write(withBad));
    MeshSurface surface(grid.get());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(surface.loadSurface(name));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n <<WARNING>> 2\n"), std::string::npos) << out;
    ASSERT_EQ(surface.numTriangles, static_cast<int>(mesh.triangles.size()));
    for (int t = 0; t < surface.numTriangles; ++t)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(surface.triangle(t)[c], mesh.triangles[t][c]);
  }
}

TEST_F(PlyTest, LongCommentLineIsTruncatedAndSkipped) {
  PlyOptions options;
  std::string text = PlyWriter(options).write(mesh);
  // The tail " element vertex 1" is bait. If the rest of the cut line were read as a new line,
  // text from the comment would stand where the header expects a definition.
  const std::string comment = "comment " + std::string(3000, 'y') + " element vertex 1\n";
  text.insert(text.find("element vertex"), comment);
  test::writeFile("long.ply", text);
  MeshSurface surface(grid.get());
  testing::internal::CaptureStdout();
  const bool ok = surface.loadSurface("long.ply");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << out;
  EXPECT_NE(out.find("readLineFromFile: Line is too long. Truncated !"), std::string::npos);
  EXPECT_EQ(surface.numVertices, static_cast<int>(mesh.vertices.size()));
}

// The same mesh stored as OFF and in the three PLY encodings gives the same maps, entry by entry,
// through the ray casting and the boundary-point projection.
TEST_F(PlyTest, PlyAndOffGiveIdenticalMaps) {
  // Centred off the grid lines, so that rays cross triangles at general positions.
  const std::array<double, 3> centre = {0.37, -0.21, 0.13};
  const TriMesh sphere = test::icosphere(4, centre, 3);
  test::writeFile("sphere.off", test::offText(sphere));
  bool loaded = false;
  const test::GridMaps off = test::mapsOfMeshFile("sphere.off", centre, 4.5, loaded);
  ASSERT_TRUE(loaded);
  // The maps are not trivially equal: the sphere fills part of the grid and has boundary points.
  ASSERT_NEAR(off.volume, sphere.enclosedVolume(), 0.02 * sphere.enclosedVolume());
  ASSERT_GT(std::count(off.epsmap.begin(), off.epsmap.end(), 5), 0);
  ASSERT_GT(std::count(off.epsmap.begin(), off.epsmap.end(), 0), 0);
  ASSERT_GT(off.ibgp.size(), 0u);
  for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
    PlyOptions options;
    options.format = format;
    // The additional property makes the PLY vertex records differ from plain x y z, so the maps
    // also depend on its being skipped correctly.
    options.vertexAfter = {{"float", "nx", 0.5}};
    const std::string name = std::string("sphere_") + format + ".ply";
    test::writeFile(name, PlyWriter(options).write(sphere));
    const test::GridMaps ply = test::mapsOfMeshFile(name, centre, 4.5, loaded);
    ASSERT_TRUE(loaded) << format;
    test::expectSameMaps(off, ply, format);
    EXPECT_EQ(off.volume, ply.volume) << format;
  }
}

// A small valid mesh to damage in the failure cases.
const TriMesh& tetra() {
  // The failure cases search for these faces as text, such as "3 0 1 3", and the order gives the
  // face numbers 0 to 3 in the expected messages. Changing vertices or faces here means updating
  // those cases.
  static const TriMesh mesh = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}};
  return mesh;
}

// Changes just the first occurrence. If the pattern is absent it records a failure and returns the
// text unchanged, so a case whose damage was not applied is reported by name of the pattern.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "no " << from;
  else text.replace(at, from.size(), to);
  return text;
}

TEST_F(PlyTest, MalformedFilesFailWithTheirMessage) {
  PlyOptions ascii;
  PlyOptions little;
  little.format = "binary_little_endian";
  const std::string a = PlyWriter(ascii).write(tetra());
  const std::string b = PlyWriter(little).write(tetra());
  const std::string header = a.substr(0, a.find("end_header"));
  // `message` is a fragment to be found anywhere in the child's output, so other lines around it
  // do not matter.
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Faces are counted from 0: "3 0 4 2" is face 2, and its index 4 is outside the range 0 to 3.
  // The cuts end inside a record: 12 characters off the ASCII text leave "3 0 " of face 2, 5 bytes
  // off the binary one leave 8 of the last face's 13, and 20 bytes of vertex data are one vertex
  // of 12 and two coordinates of the next.
  const std::vector<Case> cases = {
      {"empty", "", "Unexpected end of file!"},
      {"not_ply", "plx\n" + a.substr(4), "Input doesn't seem a valid ply file."},
      {"short_format", replaced(a, "format ascii 1.0", "format ascii"), "Unexpected token or end of file!"},
      {"format_word", replaced(a, "format ascii 1.0", "fmt ascii 1.0"), "format definition expected!"},
      {"unknown_format", replaced(a, "format ascii 1.0", "format binary_middle_endian 1.0"),
       " <<ERROR>> binary_middle_endian"},
      {"header_cut", header, "Unexpected end of file!"},
      {"header_cut_in_comment", "ply\nformat ascii 1.0\ncomment no end", "Unexpected end of file!"},
      {"header_cut_after_vertex", "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\n",
       "Unexpected end of file!"},
      {"no_element", replaced(a, "element vertex 4", "elements vertex 4"), "element definition expected!"},
      {"face_first", replaced(a, "element vertex 4", "element face 4"), " <<ERROR>> face"},
      {"empty_vertex_list", replaced(a, "element vertex 4", "element vertex 0"), "Unexpected empty element list!"},
      {"bad_count", replaced(a, "element vertex 4", "element vertex four"), "Unexpected token or end of file!"},
      {"double_x", replaced(a, "property float x", "property double x"), "float property expected!"},
      {"y_missing", replaced(a, "property float32 y", "property float32 w"), "'y' float property expected!"},
      {"unknown_type", replaced(a, "property float x", "property int64 id\nproperty float x"),
       "Unrecognized property type!"},
      {"vertex_list", replaced(a, "property float x", "property list uchar int ids\nproperty float x"),
       "list properties other than face indices are not supported!"},
      {"second_face_list",
       replaced(a, "property list uint8 int32 vertex_indices",
                "property list uint8 int32 vertex_indices\nproperty list uchar float texcoord"),
       "list properties other than face indices are not supported!"},
      {"index_name", replaced(a, "vertex_indices", "vertex_index"), "vertex_indices property expected!"},
      {"count_type", replaced(a, "list uint8 int32", "list uint int32"), "uchar property expected!"},
      {"index_type", replaced(a, "list uint8 int32", "list uint8 float"), "int property expected!"},
      {"ascii_body_cut", a.substr(0, a.size() - 12), "Unexpected token or end of file!"},
      {"ascii_vertex_cut", a.substr(0, a.find("end_header") + 20), "Unexpected token or end of file!"},
      {"ascii_not_number", replaced(a, "3 0 1 3", "3 0 one 3"), "Unexpected token or end of file!"},
      {"ascii_nan", replaced(a, "end_header\n0 0 0", "end_header\nnan 0 0"), "Unexpected token or end of file!"},
      {"binary_faces_cut", b.substr(0, b.size() - 5), "Unexpected end of file!"},
      {"binary_vertices_cut", b.substr(0, b.find("end_header") + 11 + 20), "Unexpected end of file!"},
      {"quad_face", replaced(a, "3 0 1 3", "4 0 1 3 2"), "\n <<ERROR>> 1"},
      {"index_too_large", replaced(a, "3 0 3 2", "3 0 4 2"), "\n <<ERROR>> 2"},
      {"negative_index", replaced(a, "3 1 2 3", "3 1 -2 3"), "\n <<ERROR>> 3"},
      {"only_degenerate", replaced(replaced(replaced(replaced(a, "3 0 2 1", "3 0 0 1"), "3 0 1 3", "3 1 1 3"),
                                            "3 0 3 2", "3 2 3 2"),
                                   "3 1 2 3", "3 3 3 3"),
       "Number of triangles or vertices <=0 !"},
      {"missing_file", "", "Can't open input ply file"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.name) + ".ply";
    // Skipping the write makes the open itself fail, unlike the "empty" case, where a file of zero
    // length exists.
    if (std::string(c.name) != "missing_file") test::writeFile(name, c.text);
    const LoadOutcome outcome = loadInChild(name);
    ASSERT_TRUE(outcome.finished) << c.name << ": the load did not end";
    EXPECT_FALSE(outcome.result) << c.name;
    EXPECT_NE(outcome.output.find(c.message), std::string::npos) << c.name << ":\n" << outcome.output;
  }
  // The damaged copies really differ only where intended: the originals load.
  EXPECT_TRUE(loadInChild((test::writeFile("ok_a.ply", a), "ok_a.ply")).result);
  // The comma operator writes the file first and then yields its name as the argument.
  EXPECT_TRUE(loadInChild((test::writeFile("ok_b.ply", b), "ok_b.ply")).result);
}

// Damaged copies of valid files (bytes overwritten, files cut short) in every format: each load
// must end, with success or a message, and never crash (the sanitizer builds check the memory).
TEST_F(PlyTest, RandomlyDamagedFilesEndTheLoad) {
  const TriMesh small = test::icosphere(2, {0, 0, 0}, 1);
  std::vector<std::string> originals;
  for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
    PlyOptions options;
    options.format = format;
    options.vertexAfter = {{"float", "nx", 1}};
    options.faceAfter = {{"uchar", "flag", 1}};
    originals.push_back(PlyWriter(options).write(small));
  }
  // The fixed seed repeats the same damage on each run of a build, so a failure can be reproduced.
  std::mt19937 random(11);
  std::vector<std::string> names;
  // Digits, signs, separators, line ends and the bytes 0 and 0xff, which can alter counts, join or
  // split tokens and lines, or spoil binary values. As an array of char its sizeof is the number
  // of entries, 12, with the '\0' included.
  const char noise[] = {'0', '9', '-', ' ', '\n', '\r', 'e', '.', 'x', '\0', '\xff', '4'};
  for (int n = 0; n < 150; ++n) {
    std::string text = originals[n % originals.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) text[random() % text.size()] = noise[random() % sizeof noise];
    // The cut comes after the edits because the new length can be 0, and `random() % text.size()`
    // needs a text that is not empty. Every fifth file is cut; with the formats taking turns in
    // threes, that is 10 of the 50 files of each format.
    if (n % 5 == 0) text.resize(random() % text.size());
    const std::string name = "damaged" + std::to_string(n) + ".ply";
    test::writeFile(name, text);
    names.push_back(name);
  }
  std::string off = test::offText(small);
  for (int n = 0; n < 50; ++n) {
    std::string text = off;
    for (int e = 0; e < 3; ++e) text[random() % text.size()] = noise[random() % sizeof noise];
    if (n % 4 == 0) text.resize(random() % text.size());
    const std::string name = "damaged" + std::to_string(n) + ".off";
    test::writeFile(name, text);
    names.push_back(name);
  }
  // One child loads all 200 files into one surface within a shared limit of 60 seconds. `result`
  // is not checked, since some damaged copies may still be valid meshes.
  const LoadOutcome outcome = loadInChild(names, 60);
  EXPECT_TRUE(outcome.finished) << "a load crashed or did not end";
}

}  // namespace
}  // namespace varnelo
