/*
 * Finds the box around a mesh file's vertices without building the mesh. Each reader turns its
 * format into coordinates and feeds them to a BoundsBuilder, whose result is copied out only when
 * at least one vertex was seen. A failure returns false before that copy, so the caller's bounds
 * stay as they were.
 */
#include "mesh/mesh_bounds.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <vector>

#include "mesh/ply_reader.h"
#include "mesh/text_lines.h"

namespace varnelo {

namespace {

class BoundsBuilder {
 public:
  void add(double x, double y, double z) {
    const double p[3] = {x, y, z};
    for (int d = 0; d < 3; ++d) {
      // The running bound is the first argument, so a NaN coordinate, which compares false, leaves
      // it unchanged.
      low_[d] = std::min(low_[d], p[d]);
      high_[d] = std::max(high_[d], p[d]);
    }
    any_ = true;
  }
  bool result(MeshBounds& bounds) const {
    if (!any_) return false;
    bounds.low = low_;
    bounds.high = high_;
    return true;
  }

 private:
  // The box starts inside out, so the first ordinary point sets both ends.
  std::array<double, 3> low_ = {1e300, 1e300, 1e300};
  std::array<double, 3> high_ = {-1e300, -1e300, -1e300};
  bool any_ = false;
};

std::string lowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The OFF header as the loader reads it: the tag line (starting with 'O'), comment lines, then
// the counts; then one vertex per non-blank line.
bool offBounds(const std::string& fileName, MeshBounds& bounds, int threads) {
  TextLines file(fileName);
  if (!file.isOpen()) return false;
  std::string line;
  bool tagSeen = false;
  bool countsFound = false;
  while (file.next(line)) {
    if (isBlank(line)) continue;
    // Lines before the tag are skipped; once it is seen, the first line that is neither blank nor
    // a comment must hold the counts.
    if (!tagSeen && line[0] == 'O') {
      tagSeen = true;
    } else if (line[0] == '#') {
      continue;
    } else if (tagSeen) {
      countsFound = true;
      break;
    }
  }
  int counts[2] = {0, 0};
  if (!countsFound || !parseInts(line.c_str(), 2, counts) || counts[0] < 1) return false;
  const std::size_t vertexCount = static_cast<std::size_t>(counts[0]);
  std::vector<float> xyz;
  // The first callback makes room for the vertices below end; the second writes three floats at
  // the vertex's own index, so workers never write to the same element.
  const TextLines::Scan scan = file.visitNonBlank(
      vertexCount, threads, [&](std::size_t end) { xyz.resize(3 * end); },
      [&](std::size_t index, const char* text) { return parseFloats(text, 3, &xyz[3 * index]); });
  if (scan.visited < vertexCount) return false;
  BoundsBuilder builder;
  for (std::size_t v = 0; v < xyz.size(); v += 3) builder.add(xyz[v], xyz[v + 1], xyz[v + 2]);
  return builder.result(bounds);
}

bool plyBounds(const std::string& fileName, MeshBounds& bounds) {
  PlyMesh mesh;
  // The reader explains its faults on the console; the loader will say the same right after,
  // so this pass stays quiet.
  std::ostringstream discard;
  // The swapped buffer is a local object, so std::cout must get its own back before this function
  // returns.
  std::streambuf* previous = std::cout.rdbuf(discard.rdbuf());
  const bool read = readPly(fileName, mesh);
  std::cout.rdbuf(previous);
  if (!read) return false;
  BoundsBuilder builder;
  // The v + 2 test keeps an empty or incomplete triple from being read.
  for (std::size_t v = 0; v + 2 < mesh.vertices.size(); v += 3)
    builder.add(mesh.vertices[v], mesh.vertices[v + 1], mesh.vertices[v + 2]);
  return builder.result(bounds);
}

}  // namespace

bool meshFileBounds(const std::string& fileName, MeshBounds& bounds, int threads) {
  const std::string lower = lowerCase(fileName);
  // The match may fall anywhere in the name and .off is tried first: "a.off.ply" is read as OFF.
  if (lower.find(".off") != std::string::npos) return offBounds(fileName, bounds, threads);
  if (lower.find(".ply") != std::string::npos) return plyBounds(fileName, bounds);
  return false;
}

// One builder spans all the files, giving their common box; a single file that cannot be read
// fails the whole call.
bool msmsFileBounds(const std::string& baseName, int numberOfFiles, MeshBounds& bounds) {
  BoundsBuilder builder;
  std::string line;
  for (int k = 0; k < numberOfFiles; ++k) {
    // For base "m" and three files the names are m.vert, m_1.vert and m_2.vert.
    const std::string name = k == 0 ? baseName + ".vert" : baseName + "_" + std::to_string(k) + ".vert";
    TextLines vert(name);
    if (!vert.isOpen()) return false;
    // The count is the first integer of the first line that is neither a comment nor blank.
    int count = -1;
    while (vert.next(line)) {
      if ((!line.empty() && line[0] == '#') || isBlank(line)) continue;
      if (!parseInts(line.c_str(), 1, &count)) return false;
      break;
    }
    // Still -1 when the file ended before a count was found; a count of zero is accepted and adds
    // no vertices.
    if (count < 0) return false;
    for (int i = 0; i < count; ++i) {
      float values[3];
      if (!vert.nextNonBlank(line) || !parseFloats(line.c_str(), 3, values)) return false;
      builder.add(values[0], values[1], values[2]);
    }
  }
  // False here means that no file held a vertex.
  return builder.result(bounds);
}

}  // namespace varnelo
