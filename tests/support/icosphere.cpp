/*
 * Builds a triangulated sphere by repeatedly splitting an icosahedron, and measures or serialises
 * such a mesh. The subdivision works on unit vectors throughout; radius and centre are applied
 * once at the end. Faces refer to vertices by index and keep their winding through each split, so
 * the volume stays positive and the indices can be written out as they are.
 */
#include "support/icosphere.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

namespace varnelo::test {

// Sums the signed volumes of the tetrahedra spanned by the origin and each triangle. In a closed
// mesh the parts outside the body cancel, so its position does not matter.
double TriangleMesh::enclosedVolume() const {
  double volume = 0;
  for (const auto& t : triangles) {
    const auto& a = vertices[t[0]];
    const auto& b = vertices[t[1]];
    const auto& c = vertices[t[2]];
    volume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
               a[2] * (b[0] * c[1] - b[1] * c[0])) / 6.0;
  }
  return volume;
}

std::string TriangleMesh::toOff() const {
  std::string text = "OFF\n" + std::to_string(vertices.size()) + " " + std::to_string(triangles.size()) + " 0\n";
  char line[128];
  for (const auto& v : vertices) {
    std::snprintf(line, sizeof line, "%.7f %.7f %.7f\n", v[0], v[1], v[2]);
    text += line;
  }
  for (const auto& t : triangles) {
    std::snprintf(line, sizeof line, "3 %d %d %d\n", t[0], t[1], t[2]);
    text += line;
  }
  return text;
}

TriangleMesh makeIcosphere(double radius, int levels, const std::array<double, 3>& centre) {
  const double g = (1 + std::sqrt(5.0)) / 2;
  std::vector<std::array<double, 3>> unit = {{-1, g, 0}, {1, g, 0}, {-1, -g, 0}, {1, -g, 0}, {0, -1, g}, {0, 1, g},
                                             {0, -1, -g}, {0, 1, -g}, {g, 0, -1}, {g, 0, 1}, {-g, 0, -1}, {-g, 0, 1}};
  auto normalise = [](std::array<double, 3> p) {
    const double n = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    return std::array<double, 3>{p[0] / n, p[1] / n, p[2] / n};
  };
  for (auto& p : unit) p = normalise(p);
  std::vector<std::array<int, 3>> faces = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                           {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                           {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                           {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
  for (int level = 0; level < levels; ++level) {
    // Each level needs its own table, shared by its faces: a midpoint created once per edge keeps
    // the mesh closed. The first split adds 30 midpoints to the 12 corners.
    std::map<std::pair<int, int>, int> midpoints;
    auto mid = [&](int a, int b) {
      // Neighbouring faces walk their common edge in opposite directions, so the key is ordered to
      // match both.
      const auto key = std::make_pair(std::min(a, b), std::max(a, b));
      const auto it = midpoints.find(key);
      if (it != midpoints.end()) return it->second;
      // The plain average lies inside the sphere; normalising pushes it back onto the surface.
      unit.push_back(normalise({(unit[a][0] + unit[b][0]) / 2, (unit[a][1] + unit[b][1]) / 2,
                                (unit[a][2] + unit[b][2]) / 2}));
      midpoints[key] = static_cast<int>(unit.size()) - 1;
      return static_cast<int>(unit.size()) - 1;
    };
    std::vector<std::array<int, 3>> next;
    for (const auto& f : faces) {
      const int ab = mid(f[0], f[1]), bc = mid(f[1], f[2]), ca = mid(f[2], f[0]);
      // Each child lists its corners in the parent's rotational order, which keeps the normals
      // outward.
      next.push_back({f[0], ab, ca});
      next.push_back({f[1], bc, ab});
      next.push_back({f[2], ca, bc});
      next.push_back({ab, bc, ca});
    }
    faces.swap(next);
  }
  TriangleMesh mesh;
  for (const auto& p : unit)
    mesh.vertices.push_back({centre[0] + radius * p[0], centre[1] + radius * p[1], centre[2] + radius * p[2]});
  mesh.triangles = faces;
  return mesh;
}

}  // namespace varnelo::test
