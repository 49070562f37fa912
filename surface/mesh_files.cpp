/*
 * Turns an in-memory triangle mesh into an OFF, PLY, STL or OBJ file and computes vertex normals
 * for the formats that carry them. A caller can map a file name to a format first and pass that to
 * the dispatcher, which picks the writer. The two text writers cut their lines into numbered
 * blocks that workers format in parallel, while the two binary writers claim room for one
 * fixed-size record at a time and fill it in a plain loop. Each writer ends with a commit, so an
 * exception on the way skips it. No state is shared between calls.
 */
#include "surface/mesh_files.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/ordered_blocks.h"
#include "grid/text_writer.h"

namespace varnelo {

namespace {

// Little-endian bytes of a float32 / int32 / uint32 / uint16, whatever the host order.
char* putFloat(char* cursor, double value) {
  const float f = static_cast<float>(value);
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  // Shifting the integer image puts the lowest byte out first: 1.0 has the bits 0x3f800000 and
  // goes out as 00 00 80 3f.
  for (int b = 0; b < 4; ++b) *cursor++ = static_cast<char>((bits >> (8 * b)) & 0xff);
  return cursor;
}
char* putUint32(char* cursor, std::uint32_t value) {
  for (int b = 0; b < 4; ++b) *cursor++ = static_cast<char>((value >> (8 * b)) & 0xff);
  return cursor;
}

// The corner order sets the direction: (0,0,0), (1,0,0), (0,1,0) gives (0,0,1), and swapping two
// corners flips the sign. The indices are not checked here, so callers must run indicesInRange
// first.
std::array<double, 3> triangleNormal(const MeshVertices& v, const std::array<int, 3>& t) {
  const auto &a = v[t[0]], &b = v[t[1]], &c = v[t[2]];
  const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const double w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  // Twice the triangle's area times its unit normal.
  return {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
}

std::array<double, 3> unit(const std::array<double, 3>& n) {
  const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  // Written as a negated test so that a NaN length also ends up here, as a zero length does,
  // instead of being divided by.
  if (!(length > 0)) return {0, 0, 0};
  return {n[0] / length, n[1] / length, n[2] / length};
}

// A negative index has to be caught before the cast, since it would turn into a huge unsigned
// number. With no vertices, every index is out of range.
bool indicesInRange(const std::array<int, 3>& t, std::size_t vertexCount) {
  for (int c : t)
    if (c < 0 || static_cast<std::size_t>(c) >= vertexCount) return false;
  return true;
}

// An array of the wrong length counts as no normals at all, without an error. This is what makes
// indexing (*normals)[v] with a vertex number valid in the writers.
bool hasNormals(const MeshVertices& vertices, const MeshVertices* normals) {
  return normals && normals->size() == vertices.size();
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

MeshFileFormat meshFileFormat(const std::string& fileName) {
  const std::size_t slash = fileName.find_last_of('/');
  const std::size_t dot = fileName.find_last_of('.');
  // A dot counts only after the last slash: "run.1/mesh" has no extension, although it contains a
  // dot. The missing slash needs its own test because npos is larger than any dot position.
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string extension = hasExtension ? lowerCase(fileName.substr(dot)) : std::string();
  if (extension == ".off") return MeshFileFormat::Off;
  if (extension == ".ply") return MeshFileFormat::Ply;
  if (extension == ".stl") return MeshFileFormat::Stl;
  if (extension == ".obj") return MeshFileFormat::Obj;
  const std::string what = hasExtension ? "extension \"" + fileName.substr(dot) + "\"" : std::string("no extension");
  throw Error("Unknown mesh file format: " + fileName + " has " + what,
              {"Please name the triangulation file with .off, .ply, .stl or .obj"});
}

const char* meshFileFormatName(MeshFileFormat format) {
  switch (format) {
    case MeshFileFormat::Ply: return "PLY";
    case MeshFileFormat::Stl: return "STL";
    case MeshFileFormat::Obj: return "OBJ";
    // Leaves the switch for the return below it, which thus also serves a value outside the
    // enumerators.
    case MeshFileFormat::Off: break;
  }
  return "OFF";
}

// Blocks of vertices and then of triangles, about 1 MB of text each, for writeBlocksInOrder.
struct MeshTextBlocks {
  static constexpr std::size_t kPerBlock = 32768;
  // Both divisions round up, so a last partial block is counted and an empty list has none. For
  // example, 70000 vertices and 10 triangles make 3 + 1 blocks.
  MeshTextBlocks(std::size_t vertices, std::size_t triangles)
      : vertexBlocks((vertices + kPerBlock - 1) / kPerBlock), triangleBlocks((triangles + kPerBlock - 1) / kPerBlock),
        vertexCount(vertices), triangleCount(triangles) {}
  std::size_t count() const { return vertexBlocks + triangleBlocks; }
  // Calls vertex(v) or triangle(t) for the items of `block`, in order.
  template <class Vertex, class Triangle>
  void visit(std::size_t block, Vertex vertex, Triangle triangle) const {
    const bool ofVertices = block < vertexBlocks;
    // Triangle blocks are numbered after the vertex blocks, so the offset is taken off first. With
    // 70000 vertices and 10 triangles, block 2 covers vertices 65536 to 69999 and block 3 covers
    // triangles 0 to 9.
    const std::size_t first = (ofVertices ? block : block - vertexBlocks) * kPerBlock;
    const std::size_t end = std::min(first + kPerBlock, ofVertices ? vertexCount : triangleCount);
    for (std::size_t n = first; n < end; ++n) ofVertices ? vertex(n) : triangle(n);
  }
  std::size_t vertexBlocks, triangleBlocks, vertexCount, triangleCount;
};

void writeOffMesh(const std::string& fileName, const MeshVertices& vertices, const MeshTriangles& triangles,
                  int threads) {
  TextWriter out(fileName);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[64];
  if (!asctime_r(&local, date)) date[0] = '\0';  // asctime text ends with its own line break
  out.put("OFF\n# File created by ");
  out.put(PROGRAM_NAME);
  out.put(" version ");
  out.put(PROGRAM_VERSION);
  out.put(" date ");
  out.put(date);
  // After a date this makes the empty line; if asctime_r failed, it is what ends the comment line,
  // and the counts still start on a line of their own.
  out.put('\n');
  out.putInt(static_cast<long long>(vertices.size()));
  out.put(' ');
  out.putInt(static_cast<long long>(triangles.size()));
  out.put(" 0\n");
  const MeshTextBlocks blocks(vertices.size(), triangles.size());
  // The callback only reads the mesh and writes only to the buffer it is handed, so blocks can be
  // formatted at the same time.
  writeBlocksInOrder({&out}, blocks.count(), threads, [&](std::size_t block, const std::vector<TextBuffer*>& texts) {
    TextBuffer& text = *texts[0];
    blocks.visit(
        block,
        [&](std::size_t v) {
          text.putFixed(vertices[v][0], 3);
          text.put(' ');
          text.putFixed(vertices[v][1], 3);
          text.put(' ');
          text.putFixed(vertices[v][2], 3);
          text.put('\n');
        },
        [&](std::size_t n) {
          const auto& t = triangles[n];
          text.put("3 ");
          text.putInt(t[0]);
          text.put(' ');
          text.putInt(t[1]);
          text.put(' ');
          text.putInt(t[2]);
          text.put('\n');
        });
  });
  out.commit();
}

void writePlyMesh(const std::string& fileName, const MeshVertices& vertices, const MeshTriangles& triangles,
                  const MeshVertices* normals) {
  TextWriter out(fileName);
  // One flag decides both the header's properties and the bytes per vertex. The two must agree,
  // because a reader finds the faces by stepping over vertex records of the declared size.
  const bool withNormals = hasNormals(vertices, normals);
  out.put("ply\nformat binary_little_endian 1.0\ncomment File created by ");
  out.put(PROGRAM_NAME);
  out.put(" version ");
  out.put(PROGRAM_VERSION);
  out.put("\nelement vertex ");
  out.putInt(static_cast<long long>(vertices.size()));
  out.put("\nproperty float x\nproperty float y\nproperty float z\n");
  if (withNormals) out.put("property float nx\nproperty float ny\nproperty float nz\n");
  out.put("element face ");
  out.putInt(static_cast<long long>(triangles.size()));
  out.put("\nproperty list uchar int vertex_indices\nend_header\n");
  for (std::size_t v = 0; v < vertices.size(); ++v) {
    // Room for the larger record, six floats of 4 bytes. Without normals just 12 bytes are filled,
    // and release is given the end actually reached.
    char* cursor = out.claim(24);
    for (int d = 0; d < 3; ++d) cursor = putFloat(cursor, vertices[v][d]);
    if (withNormals)
      for (int d = 0; d < 3; ++d) cursor = putFloat(cursor, (*normals)[v][d]);
    out.release(cursor);
  }
  for (const auto& t : triangles) {
    // One count byte and three 4-byte indices.
    char* cursor = out.claim(13);
    *cursor++ = 3;
    for (int c = 0; c < 3; ++c) cursor = putUint32(cursor, static_cast<std::uint32_t>(t[c]));
    out.release(cursor);
  }
  out.commit();
}

void writeStlMesh(const std::string& fileName, const MeshVertices& vertices, const MeshTriangles& triangles) {
  TextWriter out(fileName);
  // The header must not start with "solid", which marks the text variant of the format.
  char header[80] = {};
  // snprintf cuts the text to 79 characters and a terminator, and the rest of the array stays
  // zero, so the full 80 bytes copied below are defined.
  std::snprintf(header, sizeof header, "binary STL, file created by %s version %s", PROGRAM_NAME, PROGRAM_VERSION);
  char* cursor = out.claim(84);
  std::memcpy(cursor, header, 80);
  cursor = putUint32(cursor + 80, static_cast<std::uint32_t>(triangles.size()));
  out.release(cursor);
  for (const auto& t : triangles) {
    // Twelve floats and the 2-byte attribute count make 50 bytes. A bad triangle still fills its
    // record, which keeps the number of records equal to the count in the header.
    cursor = out.claim(50);
    // STL stores corners, not indices: a triangle with an index out of range (only a corrupt
    // mesh has one) goes out as a zero facet.
    const bool valid = indicesInRange(t, vertices.size());
    // The range check has to come before triangleNormal, which indexes the vertices unchecked.
    const std::array<double, 3> n = valid ? unit(triangleNormal(vertices, t)) : std::array<double, 3>{0, 0, 0};
    for (int d = 0; d < 3; ++d) cursor = putFloat(cursor, n[d]);
    for (int c = 0; c < 3; ++c)
      for (int d = 0; d < 3; ++d) cursor = putFloat(cursor, valid ? vertices[t[c]][d] : 0.0);
    *cursor++ = 0;  // attribute byte count
    *cursor++ = 0;
    out.release(cursor);
  }
  out.commit();
}

void writeObjMesh(const std::string& fileName, const MeshVertices& vertices, const MeshTriangles& triangles,
                  const MeshVertices* normals, int threads) {
  TextWriter out(fileName);
  const bool withNormals = hasNormals(vertices, normals);
  out.put("# File created by ");
  out.put(PROGRAM_NAME);
  out.put(" version ");
  out.put(PROGRAM_VERSION);
  out.put('\n');
  auto putTriple = [](TextBuffer& text, const char* tag, const std::array<double, 3>& p) {
    text.put(tag);
    for (int d = 0; d < 3; ++d) {
      text.put(' ');
      text.putFixed(p[d], 6);
    }
    text.put('\n');
  };
  // The vertex blocks carry the "vn" lines too: all "v" lines come first, then all "vn" lines.
  const MeshTextBlocks blocks(vertices.size(), triangles.size());
  const std::size_t vertexBlocks = blocks.vertexBlocks;
  // With normals the vertex blocks are counted twice, once for "v" and once for "vn" lines.
  const std::size_t total = blocks.count() + (withNormals ? vertexBlocks : 0);
  writeBlocksInOrder({&out}, total, threads, [&](std::size_t block, const std::vector<TextBuffer*>& texts) {
    TextBuffer& text = *texts[0];
    // With 3 vertex blocks, 1 triangle block and normals there are 7 blocks: 0 to 2 write "v", 3
    // to 5 write "vn" and 6 writes faces. The shifted number below is always a vertex block, so
    // the triangle callback can be empty.
    if (withNormals && block >= vertexBlocks && block < 2 * vertexBlocks) {
      blocks.visit(block - vertexBlocks, [&](std::size_t v) { putTriple(text, "vn", (*normals)[v]); }, [](std::size_t) {});
      return;
    }
    // Steps back over the "vn" blocks to the numbering MeshTextBlocks uses: block 6 of the example
    // becomes 3, its first triangle block.
    const std::size_t own = withNormals && block >= 2 * vertexBlocks ? block - vertexBlocks : block;
    blocks.visit(
        own, [&](std::size_t v) { putTriple(text, "v", vertices[v]); },
        [&](std::size_t n) {
          const auto& t = triangles[n];
          text.put('f');
          for (int c = 0; c < 3; ++c) {
            text.put(' ');
            text.putInt(t[c] + 1);
            if (withNormals) {
              text.put("//");
              // The normal has the same number as the vertex because both lists are written in the
              // same order.
              text.putInt(t[c] + 1);
            }
          }
          text.put('\n');
        });
  });
  out.commit();
}

// Normals reach only PLY and OBJ, and the thread count only OBJ and OFF; the other writers do not
// take them.
void writeMeshFile(MeshFileFormat format, const std::string& fileName, const MeshVertices& vertices,
                   const MeshTriangles& triangles, const MeshVertices* normals, int threads) {
  switch (format) {
    case MeshFileFormat::Ply: return writePlyMesh(fileName, vertices, triangles, normals);
    case MeshFileFormat::Stl: return writeStlMesh(fileName, vertices, triangles);
    case MeshFileFormat::Obj: return writeObjMesh(fileName, vertices, triangles, normals, threads);
    case MeshFileFormat::Off: break;
  }
  return writeOffMesh(fileName, vertices, triangles, threads);
}

// Triangles around a vertex should be wound the same way, or their contributions cancel. A
// triangle of area 1 facing z and one of area 3 facing x sum to (6, 0, 2), which becomes about
// (0.949, 0, 0.316).
MeshVertices areaWeightedVertexNormals(const MeshVertices& vertices, const MeshTriangles& triangles) {
  MeshVertices sums(vertices.size(), std::array<double, 3>{0, 0, 0});
  for (const auto& t : triangles) {
    if (!indicesInRange(t, vertices.size())) continue;
    // The cross product is the normal scaled by twice the area: summing it weights by area.
    const std::array<double, 3> n = triangleNormal(vertices, t);
    for (int c = 0; c < 3; ++c)
      for (int d = 0; d < 3; ++d) sums[t[c]][d] += n[d];
  }
  // Scaling waits until all triangles are added, since unit normals summed earlier would lose
  // their area weights.
  for (auto& n : sums) n = unit(n);
  return sums;
}

}  // namespace varnelo
