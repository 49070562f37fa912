// OFF mesh file: the mesh loader, the triangle planes and vertex normals computed after it.
#include "mesh_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = varnelo::fuzz::writeInput("input.off", data, size);
  varnelo::fuzz::MeshTarget target;
  if (target.surface.loadSurface(path)) target.castRays();
  return 0;
}
