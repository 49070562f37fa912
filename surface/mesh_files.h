#ifndef VARNELO_SURFACE_MESH_FILES_H
#define VARNELO_SURFACE_MESH_FILES_H

// Writers of triangle meshes in the formats viewers and 3D tools exchange: OFF (the default),
// binary little-endian PLY, binary STL and Wavefront OBJ. All of them write the same vertices and
// the same triangles in the same order and orientation; only the encoding differs.
//
// Every writer goes through TextWriter (temporary file renamed on success); a file that cannot be
// written throws Error naming it, and the mesh in memory is untouched.

#include <array>
#include <string>
#include <vector>

namespace varnelo {

enum class MeshFileFormat { Off, Ply, Stl, Obj };

using MeshVertices = std::vector<std::array<double, 3>>;
using MeshTriangles = std::vector<std::array<int, 3>>;

// The format chosen by the extension of `fileName` (".off", ".ply", ".stl", ".obj", in any case).
// Throws Error naming the extension (or its absence) otherwise.
MeshFileFormat meshFileFormat(const std::string& fileName);
// "OFF", "PLY", "STL" or "OBJ".
const char* meshFileFormatName(MeshFileFormat format);

// OFF: "OFF", a comment line with the program, its version and the asctime date (so an empty line
// follows), "nv nt 0", vertices with three decimals, faces "3 a b c". The text formats are
// formatted in blocks on `threads` workers; the bytes do not depend on it.
void writeOffMesh(const std::string& fileName, const MeshVertices& vertices, const MeshTriangles& triangles,
                  int threads = 1);
// PLY, binary_little_endian 1.0: float x y z (and float nx ny nz when `normals` holds one per
// vertex), faces as "list uchar int vertex_indices".
void writePlyMesh(const std::string& fileName, const MeshVertices& vertices, const MeshTriangles& triangles,
                  const MeshVertices* normals = nullptr);
// Binary STL: 80-byte header, uint32 triangle count, per triangle the unit facet normal (zero for
// a degenerate triangle) and the three corners as float32, then a zero uint16. A triangle with an
// index out of range is written as a zero facet.
void writeStlMesh(const std::string& fileName, const MeshVertices& vertices, const MeshTriangles& triangles);
// OBJ: "v x y z" with six decimals, "vn" lines when `normals` holds one per vertex, faces with
// 1-based indices ("f a b c", or "f a//a b//b c//c" with normals).
void writeObjMesh(const std::string& fileName, const MeshVertices& vertices, const MeshTriangles& triangles,
                  const MeshVertices* normals = nullptr, int threads = 1);

// The writer of `format`; `normals` is used by the formats that carry them.
void writeMeshFile(MeshFileFormat format, const std::string& fileName, const MeshVertices& vertices,
                   const MeshTriangles& triangles, const MeshVertices* normals = nullptr, int threads = 1);

// Unit vertex normals of a closed mesh, each the area-weighted mean of the normals of the
// triangles around the vertex (a vertex in no non-degenerate triangle gets (0, 0, 0); triangles
// with an index out of range are skipped).
MeshVertices areaWeightedVertexNormals(const MeshVertices& vertices, const MeshTriangles& triangles);

}  // namespace varnelo

#endif
