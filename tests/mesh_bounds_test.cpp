// The vertex bounds of a mesh file, read before the grid exists: OFF (with its header quirks),
// PLY, and sets of MSMS files; unreadable files give no bounds.
#include <gtest/gtest.h>

#include "mesh/mesh_bounds.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::ScratchDirectory;
using test::writeFile;

void expectBounds(const MeshBounds& b, std::array<double, 3> low, std::array<double, 3> high) {
  for (int d = 0; d < 3; ++d) {
    EXPECT_FLOAT_EQ(b.low[d], low[d]) << d;
    EXPECT_FLOAT_EQ(b.high[d], high[d]) << d;
  }
}

TEST(MeshBounds, OffAndPlyFiles) {
  ScratchDirectory dir;
  // Comment and blank lines in the header, blank lines in the body, and faces that are never read.
  writeFile("a.off", "OFF\n# made by hand\n\n4 2 0\n0 0 0\n\n10.5 -1 2\n1 7.25 -3\n-2 1 1\n3 0 1 2\n3 0 2 3\n");
  MeshBounds b;
  ASSERT_TRUE(meshFileBounds("a.off", b));
  expectBounds(b, {-2, -1, -3}, {10.5, 7.25, 2});
  writeFile("a.ply",
            "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
            "element face 1\nproperty list uchar int vertex_indices\nend_header\n1 2 3\n-4 5 6\n7 -8 9\n3 0 1 2\n");
  ASSERT_TRUE(meshFileBounds("a.ply", b));
  expectBounds(b, {-4, -8, 3}, {7, 5, 9});
  // Faults: missing file, truncated vertices, unknown extension.
  writeFile("short.off", "OFF\n3 1 0\n0 0 0\n1 1 1\n");
  writeFile("a.obj", "v 0 0 0\n");
  EXPECT_FALSE(meshFileBounds("missing.off", b));
  EXPECT_FALSE(meshFileBounds("short.off", b));
  EXPECT_FALSE(meshFileBounds("a.obj", b));
}

TEST(MeshBounds, MsmsFileSets) {
  ScratchDirectory dir;
  writeFile("m.vert", "# MSMS\n#faces\n2 1 1.4 1.5\n0 0 0 1 0 0 0 0 1\n1 2 3 0 1 0 0 0 1\n");
  writeFile("m_1.vert", "1 1 1.4 1.5\n-5 0.5 9 0 0 1 0 0 1\n");
  MeshBounds b;
  ASSERT_TRUE(msmsFileBounds("m", 1, b));
  expectBounds(b, {0, 0, 0}, {1, 2, 3});
  ASSERT_TRUE(msmsFileBounds("m", 2, b));
  expectBounds(b, {-5, 0, 0}, {1, 2, 9});
  EXPECT_FALSE(msmsFileBounds("m", 3, b));  // m_2.vert is missing
}

}  // namespace
}  // namespace varnelo
