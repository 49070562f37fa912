#ifndef VARNELO_MESH_PLY_READER_H
#define VARNELO_MESH_PLY_READER_H

// Reader of triangle meshes in the PLY format (ascii, binary_little_endian, binary_big_endian),
// restricted to a vertex element with float x, y, z and a face element with a
// "list uchar int vertex_indices" property; other scalar properties of those two elements are
// skipped and further elements after the faces are ignored.

#include <string>
#include <vector>

namespace varnelo {

struct PlyMesh {
  std::vector<double> vertices;  // x, y, z per vertex
  std::vector<int> triangles;    // 3 indices per stored face; faces with a repeated index are dropped
};

// Reads `fileName` into `mesh`. On any fault (unreadable file, header outside the accepted layout,
// truncated or malformed body, invalid face) prints the reason and returns false.
bool readPly(const std::string& fileName, PlyMesh& mesh);

}  // namespace varnelo

#endif
