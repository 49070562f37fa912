#ifndef VARNELO_MESH_MESH_BOUNDS_H
#define VARNELO_MESH_MESH_BOUNDS_H

// The bounding box of a mesh file's vertices, read before the grid exists so that the grid can
// be sized to hold the mesh as well as the atoms.

#include <array>
#include <string>

namespace varnelo {

struct MeshBounds {
  std::array<double, 3> low = {0, 0, 0};
  std::array<double, 3> high = {0, 0, 0};
};

// Bounds of the vertices of an OFF or PLY file (chosen by extension, as the loader does).
// False, silently, when the file cannot be read as such: the loader reports the fault. An OFF
// file's vertices are read on `threads` workers.
bool meshFileBounds(const std::string& fileName, MeshBounds& bounds, int threads = 1);
// Bounds of the vertices of the MSMS files "<base>.vert" and "<base>_<k>.vert", k < numberOfFiles.
bool msmsFileBounds(const std::string& baseName, int numberOfFiles, MeshBounds& bounds);

}  // namespace varnelo

#endif
