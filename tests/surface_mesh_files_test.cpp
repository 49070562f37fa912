/*
 * Writes small meshes in the OFF, PLY, STL and OBJ formats, decodes the files with readers of its
 * own and compares the result with the mesh that went in. Each reader returns a ReadMesh, so one
 * loop can check the four formats against the same source, by indices, coordinates and enclosed
 * volume. Further tests pin the exact bytes of a PLY file, the choice of format from a file name,
 * output that does not depend on the number of threads, and the error for a path that cannot be
 * written. Tests that touch files create their ScratchDirectory before the first write.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "grid/error.h"
#include "support/icosphere.h"
#include "support/test_support.h"
#include "surface/mesh_files.h"

namespace varnelo {
namespace {

// A mesh read back from one of the files, decoded independently of the writers.
struct ReadMesh {
  MeshVertices vertices;
  MeshTriangles triangles;
  MeshVertices normals;  // per vertex, when the file carries them
  MeshVertices facetNormals;  // STL only
};

// Sums the signed volumes a . (b x c) / 6 of the tetrahedra from the origin to each triangle. For
// a closed mesh the parts outside cancel, so the origin need not lie inside; turning the triangles
// round flips the sign, which makes this a check of orientation too. Corners (1,0,0), (0,1,0),
// (0,0,1) add 1/6.
double enclosedVolume(const MeshVertices& v, const MeshTriangles& triangles) {
  double volume = 0;
  for (const auto& t : triangles) {
    const auto &a = v[t[0]], &b = v[t[1]], &c = v[t[2]];
    volume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
               a[2] * (b[0] * c[1] - b[1] * c[0])) / 6;
  }
  return volume;
}

std::uint32_t littleUint32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Starts at the highest byte, so 00 00 80 3f gives 0x3f800000 on any host. The cast keeps bytes
  // from 0x80 up from being sign-extended over the others, and at() throws if the file is cut
  // short.
  for (int b = 3; b >= 0; --b) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + b));
  return value;
}
double littleFloat(const std::string& bytes, std::size_t at) {
  const std::uint32_t bits = littleUint32(bytes, at);
  float f;
  // Copies the bit pattern rather than converting the number: 0x3f800000 becomes 1.0f, not
  // 1065353216.
  std::memcpy(&f, &bits, 4);
  return f;
}

ReadMesh readOff(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "OFF");
  std::size_t nv = 0, nt = 0, edges = 0;
  // Skips comments and blank lines and stops with the counts in `line`, leaving the stream at the
  // first vertex.
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') break;
  std::istringstream(line) >> nv >> nt >> edges;
  ReadMesh m;
  m.vertices.resize(nv);
  for (auto& v : m.vertices) in >> v[0] >> v[1] >> v[2];
  m.triangles.resize(nt);
  for (auto& t : m.triangles) {
    // Stays 0 if nothing could be read, so a missing face fails the check below.
    int count = 0;
    in >> count >> t[0] >> t[1] >> t[2];
    EXPECT_EQ(count, 3);
  }
  // A failed extraction leaves the stream failed, so this one check covers all the numbers read
  // above.
  EXPECT_FALSE(in.fail());
  return m;
}

ReadMesh readPly(const std::string& bytes) {
  const std::string end = "end_header\n";
  const std::size_t body = bytes.find(end);
  EXPECT_NE(body, std::string::npos);
  std::istringstream header(bytes.substr(0, body));
  std::string line;
  std::size_t nv = 0, nt = 0;
  // Counts 3 for bare positions and 6 with normals. The face property has "list" as its second
  // word and is not counted.
  int vertexProperties = 0;
  while (std::getline(header, line)) {
    std::istringstream words(line);
    std::string a, b, c;
    words >> a >> b >> c;
    if (a == "element" && b == "vertex") nv = std::stoul(c);
    if (a == "element" && b == "face") nt = std::stoul(c);
    if (a == "property" && b == "float") ++vertexProperties;
  }
  ReadMesh m;
  // The binary body begins right after the newline that ends the header; from here `at` moves by
  // exactly the bytes decoded.
  std::size_t at = body + end.size();
  for (std::size_t v = 0; v < nv; ++v) {
    std::array<double, 3> p, n;
    for (int d = 0; d < 3; ++d, at += 4) p[d] = littleFloat(bytes, at);
    m.vertices.push_back(p);
    if (vertexProperties == 6) {
      for (int d = 0; d < 3; ++d, at += 4) n[d] = littleFloat(bytes, at);
      m.normals.push_back(n);
    }
  }
  for (std::size_t t = 0; t < nt; ++t) {
    // A face takes 13 bytes: a one-byte corner count, then three 4-byte indices.
    EXPECT_EQ(bytes.at(at), 3);
    ++at;
    std::array<int, 3> f;
    for (int c = 0; c < 3; ++c, at += 4) f[c] = static_cast<int>(littleUint32(bytes, at));
    m.triangles.push_back(f);
  }
  // Fails if bytes are left over after the last face.
  EXPECT_EQ(at, bytes.size());
  return m;
}

// STL has no shared vertices: the corners are matched back to indices by exact float equality.
ReadMesh readStl(const std::string& bytes, const MeshVertices& reference) {
  EXPECT_NE(bytes.compare(0, 5, "solid"), 0);  // would mark the text variant
  const std::uint32_t nt = littleUint32(bytes, 80);
  // An 80-byte header and a 4-byte count come first, then 50 bytes per triangle: twelve floats
  // (normal and three corners) and two attribute bytes.
  EXPECT_EQ(bytes.size(), 84u + 50u * nt);
  ReadMesh m;
  // The vertices are the reference rounded to float as in the file, since a double such as 0.1
  // would never equal its stored float. What the file says about the corners therefore shows in
  // the triangle indices and not in these vertices.
  m.vertices = reference;
  for (auto& v : m.vertices)
    for (double& c : v) c = static_cast<float>(c);
  std::size_t at = 84;
  for (std::uint32_t t = 0; t < nt; ++t) {
    std::array<double, 3> n;
    for (int d = 0; d < 3; ++d, at += 4) n[d] = littleFloat(bytes, at);
    m.facetNormals.push_back(n);
    // A corner that matches no vertex keeps -1, which makes the later comparison of triangles
    // fail.
    std::array<int, 3> f{-1, -1, -1};
    for (int c = 0; c < 3; ++c) {
      std::array<double, 3> p;
      for (int d = 0; d < 3; ++d, at += 4) p[d] = littleFloat(bytes, at);
      // The last match wins, so the original indices come back only if the reference vertices stay
      // distinct as floats.
      for (std::size_t v = 0; v < m.vertices.size(); ++v)
        if (m.vertices[v] == p) f[c] = static_cast<int>(v);
    }
    m.triangles.push_back(f);
    EXPECT_EQ(bytes.substr(at, 2), std::string(2, '\0'));  // attribute byte count
    at += 2;
  }
  return m;
}

ReadMesh readObj(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  ReadMesh m;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    std::array<double, 3> p;
    if (tag == "v" || tag == "vn") {
      words >> p[0] >> p[1] >> p[2];
      (tag == "v" ? m.vertices : m.normals).push_back(p);
    } else if (tag == "f") {
      std::array<int, 3> f;
      for (int c = 0; c < 3; ++c) {
        std::string corner;
        words >> corner;
        // OBJ counts from 1. stoi stops at the first slash, so "12//12" gives 12 and index 11.
        f[c] = std::stoi(corner) - 1;
        const std::size_t slashes = corner.find("//");
        if (slashes != std::string::npos) {
          // Each corner must name the normal with the same number as its vertex.
          EXPECT_EQ(corner.substr(slashes + 2), corner.substr(0, slashes));
        }
      }
      m.triangles.push_back(f);
    }
  }
  return m;
}

// An off-centre icosphere: every format must carry the same triangles, in order and orientation,
// with each vertex within the format's rounding, and so the same enclosed volume.
TEST(MeshFiles, FourFormatsCarryTheSameTrianglesAndVolume) {
  test::ScratchDirectory scratch;
  const test::TriangleMesh sphere = test::makeIcosphere(3.0, 3, {1.25, -2.5, 0.75});
  const MeshVertices normals = areaWeightedVertexNormals(sphere.vertices, sphere.triangles);
  writeOffMesh("m.off", sphere.vertices, sphere.triangles);
  writePlyMesh("m.ply", sphere.vertices, sphere.triangles, &normals);
  writeStlMesh("m.stl", sphere.vertices, sphere.triangles);
  writeObjMesh("m.obj", sphere.vertices, sphere.triangles, &normals);
  struct Case {
    const char* name;
    ReadMesh mesh;
    double rounding;
  };
  // 5e-4 and 5e-7 are half a unit in the third and sixth decimal. For the binary formats,
  // coordinates reach 5.5 in size, where rounding to float moves them by at most about 2.4e-7.
  const Case cases[] = {{"off", readOff(test::readFile("m.off")), 5e-4},
                        {"ply", readPly(test::readFile("m.ply")), 1e-6},
                        {"stl", readStl(test::readFile("m.stl"), sphere.vertices), 1e-6},
                        {"obj", readObj(test::readFile("m.obj")), 5e-7}};
  const double volume = sphere.enclosedVolume();
  // Area of the sphere of radius 3, about 113.1; for OFF the volume may then differ by about 0.11.
  const double kArea = 4 * 3.14159265358979 * 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops here on a mismatch, because the loops below index both meshes together.
    ASSERT_EQ(c.mesh.vertices.size(), sphere.vertices.size());
    EXPECT_EQ(c.mesh.triangles, sphere.triangles);
    for (std::size_t v = 0; v < sphere.vertices.size(); ++v)
      for (int d = 0; d < 3; ++d) EXPECT_NEAR(c.mesh.vertices[v][d], sphere.vertices[v][d], c.rounding);
    // Each coordinate moves by at most the rounding, so the volume by at most about
    // area * rounding * sqrt 3.
    EXPECT_NEAR(enclosedVolume(c.mesh.vertices, c.mesh.triangles), volume, kArea * c.rounding * 2);
  }
  // PLY and OBJ carry the unit vertex normals, pointing out of the sphere.
  for (const ReadMesh* m : {&cases[1].mesh, &cases[3].mesh}) {
    ASSERT_EQ(m->normals.size(), sphere.vertices.size());
    for (std::size_t v = 0; v < m->normals.size(); ++v) {
      const auto& n = m->normals[v];
      EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0, 1e-5);
      const double radial[3] = {sphere.vertices[v][0] - 1.25, sphere.vertices[v][1] + 2.5, sphere.vertices[v][2] - 0.75};
      // The cosine between the normal and the radius of length 3: above 0.99 means within about 8
      // degrees, and a normal pointing inwards would be negative.
      EXPECT_GT((n[0] * radial[0] + n[1] * radial[1] + n[2] * radial[2]) / 3.0, 0.99);
    }
  }
  // STL facet normals are the unit normals of the triangles as oriented.
  const ReadMesh& stl = cases[2].mesh;
  for (std::size_t t = 0; t < sphere.triangles.size(); ++t) {
    const auto &a = sphere.vertices[sphere.triangles[t][0]], &b = sphere.vertices[sphere.triangles[t][1]],
               &c = sphere.vertices[sphere.triangles[t][2]];
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    // (b - a) x (c - a), so a triangle written with two corners swapped would show the opposite
    // sign.
    double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(stl.facetNormals[t][d], n[d] / length, 1e-6);
  }
}

TEST(MeshFiles, PlyHeaderAndBodyBytes) {
  test::ScratchDirectory scratch;
  const MeshVertices vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const MeshTriangles triangles = {{0, 1, 2}};
  // Without normals the header must list x, y and z only.
  writePlyMesh("t.ply", vertices, triangles);
  const std::string header =
      "ply\nformat binary_little_endian 1.0\ncomment File created by Varnelo version 0.3.1\n"
      "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
      "element face 1\nproperty list uchar int vertex_indices\nend_header\n";
  const std::string bytes = test::readFile("t.ply");
  ASSERT_EQ(bytes.substr(0, header.size()), header);
  // Three vertices of 12 bytes; only x of the second, at byte 12, and y of the third, at byte 28,
  // are not zero.
  std::string body(36, '\0');
  body[12 + 2] = '\x80';  // 1.0f = 0x3f800000, little-endian
  body[12 + 3] = '\x3f';
  body[24 + 4 + 2] = '\x80';
  body[24 + 4 + 3] = '\x3f';
  // The length is given because the literal holds zero bytes, at the first of which the string
  // would otherwise end.
  body += std::string("\x03\0\0\0\0\x01\0\0\0\x02\0\0\0", 13);
  EXPECT_EQ(bytes.substr(header.size()), body);
}

TEST(MeshFiles, FormatFollowsTheExtension) {
  // Letter case is ignored, and only what follows the last dot counts.
  const std::pair<const char*, MeshFileFormat> known[] = {
      {"triangulatedSurf.off", MeshFileFormat::Off}, {"out/mesh.PLY", MeshFileFormat::Ply},
      {"a.b.stl", MeshFileFormat::Stl},              {"surface.Obj", MeshFileFormat::Obj}};
  for (const auto& [name, format] : known) EXPECT_EQ(meshFileFormat(name), format) << name;
  // A dot in a directory name is no extension, and "mesh.off.gz" is judged by its last one.
  for (const char* name : {"mesh.vrml", "mesh", "dir.off/mesh", "mesh.off.gz"}) {
    try {
      meshFileFormat(name);
      ADD_FAILURE() << name << " accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      ASSERT_EQ(e.remarks().size(), 1u);
    }
  }
  try {
    // The loop above already demands that this name throws; here only the exact text is compared.
    meshFileFormat("mesh.vrml");
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown mesh file format: mesh.vrml has extension \".vrml\"");
  }
}

// The text formats are formatted in blocks of 32768 items on the workers: a mesh of several
// blocks of vertices and triangles (and normals) gives the same bytes for any worker count.
TEST(MeshFiles, TextFormatsAreTheSameForAnyWorkerCount) {
  test::ScratchDirectory scratch;
  MeshVertices vertices, normals;
  MeshTriangles triangles;
  // 70001 vertices fill two blocks and part of a third; the 100001 triangles below reach a fourth.
  for (int n = 0; n < 70001; ++n) {
    vertices.push_back({std::sin(n * 0.37) * 40, std::cos(n * 0.11) * 40, n * 1e-3});
    normals.push_back({std::cos(n * 0.5), 0, std::sin(n * 0.5)});
  }
  for (int n = 0; n + 2 < 100003; ++n) triangles.push_back({n % 70001, (n * 7 + 1) % 70001, (n * 13 + 2) % 70001});
  const auto withoutDate = [](std::string text) {  // the comment line carries the time of writing
    const std::size_t date = text.find(" date ");
    return text.erase(date, text.find('\n', date) - date);
  };
  std::string off, obj;
  for (int threads : {1, 2, 7}) {
    writeOffMesh("m.off", vertices, triangles, threads);
    writeObjMesh("m.obj", vertices, triangles, &normals, threads);
    // The single-threaded run has to come first, as its text is what the other runs are compared
    // with.
    if (threads == 1) {
      off = withoutDate(test::readFile("m.off"));
      obj = test::readFile("m.obj");
      ASSERT_EQ(readOff(test::readFile("m.off")).triangles, triangles);
      continue;
    }
    EXPECT_EQ(withoutDate(test::readFile("m.off")), off) << threads;
    EXPECT_EQ(test::readFile("m.obj"), obj) << threads;
  }
  const ReadMesh read = readObj(obj);
  EXPECT_EQ(read.triangles, triangles);
  ASSERT_EQ(read.normals.size(), normals.size());
  // Item 40000 lies in the second block, so a normal from beyond the first block is checked by
  // value.
  EXPECT_NEAR(read.normals[40000][2], normals[40000][2], 1e-6);
}

TEST(MeshFiles, UnwritableFileThrowsNamingIt) {
  test::ScratchDirectory scratch;
  const MeshVertices vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const MeshTriangles triangles = {{0, 1, 2}};
  for (MeshFileFormat format : {MeshFileFormat::Off, MeshFileFormat::Ply, MeshFileFormat::Stl, MeshFileFormat::Obj}) {
    try {
      // The format is passed explicitly, so the extension .x does not matter; the write fails
      // because the directory does not exist.
      writeMeshFile(format, "missing/mesh.x", vertices, triangles);
      ADD_FAILURE() << "no error for " << meshFileFormatName(format);
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), "Cannot write file missing/mesh.x");
    }
    // The failed write must not have created the directory either.
    EXPECT_FALSE(test::fileExists("missing"));
  }
}

}  // namespace
}  // namespace varnelo
