#ifndef VARNELO_TESTS_MESH_FIXTURE_H
#define VARNELO_TESTS_MESH_FIXTURE_H

// Test meshes for the mesh surface: the shared icosphere in single precision, its files in the
// text formats, independent geometry (point-to-triangle distance), and the maps of a mesh file
// computed through the ray-casting engine.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grid/korvane_shared.h"
#include "mesh/mesh_surface.h"
#include "support/icosphere.h"

namespace varnelo::test {

using TriMesh = TriangleMesh;

// Rounds to single precision, the precision every mesh format here stores.
inline double toFloat(double value) { return static_cast<float>(value); }

// The shared icosphere with its coordinates rounded to single precision, so that every mesh
// format (the text ones printed with floatText, binary PLY floats) stores them exactly.
// 20 * 4^levels triangles.
inline TriMesh icosphere(double radius, const std::array<double, 3>& centre, int levels) {
  TriMesh mesh = makeIcosphere(radius, levels, centre);
  for (auto& v : mesh.vertices) {
    for (double& c : v) c = toFloat(c);
  }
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
  out << "OFF\n# icosphere\n" << mesh.vertices.size() << " " << mesh.triangles.size() << " 0\n";
  for (const auto& v : mesh.vertices)
    out << floatText(v[0]) << " " << floatText(v[1]) << " " << floatText(v[2]) << "\n";
  for (const auto& f : mesh.triangles) out << "3 " << f[0] << " " << f[1] << " " << f[2] << "\n";
  return out.str();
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
  for (const auto& f : mesh.triangles) {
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

// Every map computeGridMaps leaves on a grid, for comparing runs entry by entry.
struct GridMaps {
  decltype(KorvaneShared::epsmap) epsmap;
  std::vector<std::int16_t> status;
  decltype(KorvaneShared::idebmap) idebmap;
  decltype(KorvaneShared::ibgp) ibgp;
  decltype(KorvaneShared::scspos) scspos, scsnor;
  double volume = 0;
};

// Loads `fileName` (OFF or PLY) on a fresh grid with epsilon and status maps spanning the sphere
// (centre, radius), runs the ray casting and the boundary points, and returns the maps. The
// console is captured; `loaded` tells whether the file loaded. `threads` as for computeGridMaps.
inline GridMaps mapsOfMeshFile(const std::string& fileName, const std::array<double, 3>& centre, double radius,
                               bool& loaded, int threads = -1) {
  testing::internal::CaptureStdout();
  auto grid = gridAround(centre, radius, 2, true);
  MeshSurface surface(grid.get());
  surface.insideId = 5;
  loaded = surface.loadSurface(fileName);
  GridMaps maps;
  if (loaded) {
    surface.computeGridMaps(false, 0, threads);
    maps.epsmap = grid->epsmap;
    maps.status.assign(grid->status.data(), grid->status.data() + grid->status.size());
    maps.idebmap = grid->idebmap;
    maps.ibgp = grid->ibgp;
    maps.scspos = grid->scspos;
    maps.scsnor = grid->scsnor;
    maps.volume = surface.getVolume();
  }
  testing::internal::GetCapturedStdout();
  return maps;
}

// Expects two runs to agree on every map entry.
inline void expectSameMaps(const GridMaps& a, const GridMaps& b, const std::string& what) {
  EXPECT_TRUE(a.epsmap == b.epsmap) << what << ": epsmap";
  EXPECT_TRUE(a.status == b.status) << what << ": status";
  EXPECT_TRUE(a.idebmap == b.idebmap) << what << ": idebmap";
  EXPECT_TRUE(a.ibgp == b.ibgp) << what << ": ibgp";
  EXPECT_TRUE(a.scspos == b.scspos) << what << ": boundary point projections";
  EXPECT_TRUE(a.scsnor == b.scsnor) << what << ": boundary point normals";
}

}  // namespace varnelo::test

#endif
