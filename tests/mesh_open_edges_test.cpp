// The warning about open edges of an input mesh, whose inside test needs a closed surface.

#include <gtest/gtest.h>

#include <sstream>

#include "mesh/mesh_surface.h"
#include "mesh_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

std::string plyText(const test::TriMesh& mesh) {
  std::ostringstream out;
  out << "ply\nformat ascii 1.0\nelement vertex " << mesh.vertices.size()
      << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << mesh.triangles.size()
      << "\nproperty list uchar int vertex_indices\nend_header\n";
  for (const auto& v : mesh.vertices)
    out << test::floatText(v[0]) << " " << test::floatText(v[1]) << " " << test::floatText(v[2]) << "\n";
  for (const auto& f : mesh.triangles) out << "3 " << f[0] << " " << f[1] << " " << f[2] << "\n";
  return out.str();
}

std::string openEdgesLine(int count) {
  return "\n <<WARNING>> The mesh has " + std::to_string(count) +
         " open edges: the inside test assumes a closed surface";
}

TEST(MeshOpenEdges, CountedOnLoadInEveryFormat) {
  test::ScratchDirectory scratch;
  const test::TriMesh sphere = test::icosphere(2, {0.5, 0, 0}, 2);
  // Triangle 0 shares an edge with exactly one of the triangles 1..; find it.
  int adjacent = -1;
  for (std::size_t t = 1; t < sphere.triangles.size() && adjacent < 0; ++t) {
    int shared = 0;
    for (int a : sphere.triangles[0])
      for (int b : sphere.triangles[t]) shared += a == b;
    if (shared == 2) adjacent = static_cast<int>(t);
  }
  ASSERT_GT(adjacent, 0);
  struct Case {
    const char* name;
    std::vector<int> removed;  // triangles left out
    std::vector<std::array<int, 3>> added;
    int open;
  };
  const std::array<int, 3> first = sphere.triangles[0];
  const Case cases[] = {
      {"closed", {}, {}, 0},
      {"one triangle missing", {0}, {}, 3},
      // The edge the two missing triangles shared is used by none: even, so not open.
      {"two neighbours missing", {0, adjacent}, {}, 4},
      // A flap on an edge: that edge is used three times, the flap's other two once.
      {"flap", {}, {{first[1], first[0], static_cast<int>(sphere.vertices.size()) - 1}}, 3},
      // The same triangle twice, once each way, closes on itself.
      {"doubled face", {}, {{first[0], first[2], first[1]}, first}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TriMesh mesh = sphere;
    mesh.triangles.clear();
    for (std::size_t t = 0; t < sphere.triangles.size(); ++t)
      if (std::find(c.removed.begin(), c.removed.end(), static_cast<int>(t)) == c.removed.end())
        mesh.triangles.push_back(sphere.triangles[t]);
    for (const auto& f : c.added) mesh.triangles.push_back(f);
    test::writeFile("m.off", test::offText(mesh));
    test::writeFile("m.ply", plyText(mesh));
    for (const char* file : {"m.off", "m.ply"}) {
      auto grid = test::gridAround({0.5, 0, 0}, 2.5, 2);
      MeshSurface surface(grid.get());
      testing::internal::CaptureStdout();
      ASSERT_TRUE(surface.loadSurface(file));
      const std::string output = testing::internal::GetCapturedStdout();
      if (c.open == 0) {
        EXPECT_EQ(output.find("open edges"), std::string::npos) << file;
      } else {
        EXPECT_NE(output.find(openEdgesLine(c.open)), std::string::npos) << file << output;
      }
    }
  }
}

}  // namespace
}  // namespace varnelo
