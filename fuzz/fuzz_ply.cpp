// PLY mesh file in any of its three encodings: the reader and the mesh built from it.
#include "mesh_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = varnelo::fuzz::writeInput("input.ply", data, size);
  varnelo::fuzz::MeshTarget target;
  if (target.surface.loadSurface(path)) target.castRays();
  return 0;
}
