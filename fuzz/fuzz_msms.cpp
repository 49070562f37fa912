// MSMS vertex and face files. The input holds both: the vertex file up to the first NUL byte and
// the face file after it, or, without a NUL byte, the first and the second half.
#include <cstring>

#include "mesh_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const void* nul = std::memchr(data, 0, size);
  const std::size_t split = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) : size / 2;
  const std::size_t faceStart = nul ? split + 1 : split;
  varnelo::fuzz::writeInput("input.vert", data, split);
  varnelo::fuzz::writeInput("input.face", data + faceStart, size - faceStart);
  varnelo::fuzz::MeshTarget target;
  if (target.surface.loadMSMS("input", 1)) target.castRays();
  return 0;
}
