#ifndef VARNELO_TESTS_MESH_FIXTURE_H
#define VARNELO_TESTS_MESH_FIXTURE_H

// Test meshes for the mesh surface: an outward-oriented icosphere, its files in the text
// formats, and independent geometry (enclosed volume, point-to-triangle distance).

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "grid/korvane_shared.h"

namespace varnelo::test {

struct TriMesh {
  std::vector<std::array<double, 3>> vertices;
  std::vector<std::array<int, 3>> faces;
};

// Rounds to single precision. Through a volatile: GCC 12's SLP vectorizer at -O2 drops a plain
// static_cast<float> inside the vertex initialiser below.
inline double toFloat(double value) {
  volatile float rounded = static_cast<float>(value);
  return rounded;
}

// Icosahedron subdivided `levels` times and pushed onto the sphere; coordinates are rounded to
// single precision so that every text format stores them exactly. 20 * 4^levels faces.
inline TriMesh icosphere(double radius, const std::array<double, 3>& centre, int levels) {
  const double p = (1 + std::sqrt(5.0)) / 2;
  std::vector<std::array<double, 3>> unit = {{-1, p, 0}, {1, p, 0},  {-1, -p, 0}, {1, -p, 0},
                                             {0, -1, p}, {0, 1, p},  {0, -1, -p}, {0, 1, -p},
                                             {p, 0, -1}, {p, 0, 1},  {-p, 0, -1}, {-p, 0, 1}};
  std::vector<std::array<int, 3>> faces = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                           {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                           {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                           {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
  auto normalise = [](std::array<double, 3> v) {
    const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return std::array<double, 3>{v[0] / l, v[1] / l, v[2] / l};
  };
  for (auto& v : unit) v = normalise(v);
  for (int level = 0; level < levels; ++level) {
    std::map<std::pair<int, int>, int> middle;
    auto midpoint = [&](int a, int b) {
      const auto key = std::make_pair(std::min(a, b), std::max(a, b));
      auto found = middle.find(key);
      if (found != middle.end()) return found->second;
      const auto& u = unit[a];
      const auto& w = unit[b];
      unit.push_back(normalise({u[0] + w[0], u[1] + w[1], u[2] + w[2]}));
      const int index = static_cast<int>(unit.size()) - 1;
      middle.emplace(key, index);
      return index;
    };
    std::vector<std::array<int, 3>> finer;
    for (const auto& f : faces) {
      const int ab = midpoint(f[0], f[1]), bc = midpoint(f[1], f[2]), ca = midpoint(f[2], f[0]);
      finer.push_back({f[0], ab, ca});
      finer.push_back({f[1], bc, ab});
      finer.push_back({f[2], ca, bc});
      finer.push_back({ab, bc, ca});
    }
    faces.swap(finer);
  }
  TriMesh mesh;
  for (const auto& v : unit) {
    mesh.vertices.push_back({toFloat(centre[0] + radius * v[0]), toFloat(centre[1] + radius * v[1]),
                             toFloat(centre[2] + radius * v[2])});
  }
  mesh.faces = faces;
  return mesh;
}

// Exact text of a float-valued coordinate (9 significant digits round-trip a float).
inline std::string floatText(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", value);
  return buffer;
}

inline std::string offText(const TriMesh& mesh) {
  std::ostringstream out;
  out << "OFF\n# icosphere\n" << mesh.vertices.size() << " " << mesh.faces.size() << " 0\n";
  for (const auto& v : mesh.vertices)
    out << floatText(v[0]) << " " << floatText(v[1]) << " " << floatText(v[2]) << "\n";
  for (const auto& f : mesh.faces) out << "3 " << f[0] << " " << f[1] << " " << f[2] << "\n";
  return out.str();
}

// Enclosed volume by the divergence theorem (outward orientation gives a positive value).
inline double enclosedVolume(const TriMesh& mesh) {
  double sum = 0;
  for (const auto& f : mesh.faces) {
    const auto& a = mesh.vertices[f[0]];
    const auto& b = mesh.vertices[f[1]];
    const auto& c = mesh.vertices[f[2]];
    sum += a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
           a[2] * (b[0] * c[1] - b[1] * c[0]);
  }
  return sum / 6;
}

// Distance from p to triangle abc by the region classification of the closest-point problem.
inline double pointTriangleDistance(const std::array<double, 3>& p, const std::array<double, 3>& a,
                                    const std::array<double, 3>& b, const std::array<double, 3>& c) {
  auto sub = [](const std::array<double, 3>& u, const std::array<double, 3>& v) {
    return std::array<double, 3>{u[0] - v[0], u[1] - v[1], u[2] - v[2]};
  };
  auto dot = [](const std::array<double, 3>& u, const std::array<double, 3>& v) {
    return u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
  };
  auto at = [&](const std::array<double, 3>& base, const std::array<double, 3>& e1, double s,
                const std::array<double, 3>& e2, double t) {
    return std::array<double, 3>{base[0] + s * e1[0] + t * e2[0], base[1] + s * e1[1] + t * e2[1],
                                 base[2] + s * e1[2] + t * e2[2]};
  };
  const auto ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
  std::array<double, 3> q;
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  const auto bp = sub(p, b);
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  const auto cp = sub(p, c);
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  const double vc = d1 * d4 - d3 * d2, vb = d5 * d2 - d1 * d6, va = d3 * d6 - d5 * d4;
  if (d1 <= 0 && d2 <= 0) {
    q = a;
  } else if (d3 >= 0 && d4 <= d3) {
    q = b;
  } else if (vc <= 0 && d1 >= 0 && d3 <= 0) {
    q = at(a, ab, d1 / (d1 - d3), ac, 0);
  } else if (d6 >= 0 && d5 <= d6) {
    q = c;
  } else if (vb <= 0 && d2 >= 0 && d6 <= 0) {
    q = at(a, ab, 0, ac, d2 / (d2 - d6));
  } else if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
    const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    q = at(b, sub(c, b), w, ab, 0);
  } else {
    const double denom = 1 / (va + vb + vc);
    q = at(a, ab, vb * denom, ac, vc * denom);
  }
  const auto d = sub(p, q);
  return std::sqrt(dot(d, d));
}

inline double distanceToMesh(const TriMesh& mesh, const std::array<double, 3>& p) {
  double best = 1e100;
  for (const auto& f : mesh.faces) {
    best = std::min(best, pointTriangleDistance(p, mesh.vertices[f[0]], mesh.vertices[f[1]], mesh.vertices[f[2]]));
  }
  return best;
}

// A grid whose atoms (four balls of `radius` at `centre`) span the given sphere.
inline std::unique_ptr<KorvaneShared> gridAround(const std::array<double, 3>& centre, double radius, double scale,
                                                 bool epsilonMaps = false) {
  std::vector<Atom> atoms(4);
  for (Atom& atom : atoms) {
    for (int d = 0; d < 3; ++d) atom.pos[d] = centre[d];
    atom.radius = radius;
  }
  return std::make_unique<KorvaneShared>(scale, 80, atoms, epsilonMaps, epsilonMaps);
}

}  // namespace varnelo::test

#endif
