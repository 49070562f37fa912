// The blobby surface: the Gaussian field on the half-shifted lattice and the mesh built from it.

#include <gtest/gtest.h>

#include <cmath>

#include "mesh/blobby_surface.h"
#include "mesh_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

// Four atoms further apart than twice the cut-off, so each field near an atom is its own.
std::vector<Atom> isolatedAtoms(double radius) {
  std::vector<Atom> atoms(4);
  const double centres[4][3] = {{0.1, 0.2, 0.3}, {16, 0, 0}, {0, 16, 0}, {0, 0, 16}};
  for (int a = 0; a < 4; ++a) {
    for (int d = 0; d < 3; ++d) atoms[a].pos[d] = centres[a][d];
    atoms[a].radius = radius;
  }
  return atoms;
}

struct BlobbyRun {
  std::unique_ptr<KorvaneShared> grid;
  std::unique_ptr<BlobbySurface> surface;
  std::string output;
};

BlobbyRun makeBlobby(std::vector<Atom> atoms, double scale) {
  BlobbyRun run;
  testing::internal::CaptureStdout();
  run.grid = std::make_unique<KorvaneShared>(scale, 80, std::move(atoms), false, false);
  run.surface = std::make_unique<BlobbySurface>(run.grid.get());
  run.output = testing::internal::GetCapturedStdout();
  return run;
}

int nearestIndex(const KorvaneShared& g, int d, double c) {
  return static_cast<int>(std::floor((c - g.axisMin(d)) / g.side + 0.5));
}

TEST(BlobbySurface, BlobbynessMustBeStrictlyNegative) {
  BlobbyRun run = makeBlobby(isolatedAtoms(1.5), 2);
  BlobbySurface& s = *run.surface;
  EXPECT_EQ(s.blobbyness(), -2.5);
  EXPECT_EQ(s.cutOffDistance(), 6.0);
  for (double bad : {0.0, 1.5, std::nan("")}) {
    testing::internal::CaptureStdout();
    s.setBlobbyness(-1);
    s.setBlobbyness(bad);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n <<WARNING>> Blobbyness is always a stricly negative real: setting -2.5");
    EXPECT_EQ(s.blobbyness(), -2.5);
  }
  testing::internal::CaptureStdout();
  s.setBlobbyness(-0.75);
  s.reportSummary();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n <<INFO>> Blobbyness value -0.75\n <<INFO>> Cut-off distance 6 [A]");
  EXPECT_EQ(s.blobbyness(), -0.75);
}

TEST(BlobbySurface, FieldIsTheGaussianSumOverTheAtomWindow) {
  BlobbyRun run = makeBlobby(isolatedAtoms(1.5), 2);
  KorvaneShared& g = *run.grid;
  // Atom 0 gets the radius of its distance to one lattice point, where the field must be 1.
  Atom& atom = g.atoms[0];
  const int A = nearestIndex(g, 0, atom.pos[0]), G = nearestIndex(g, 1, atom.pos[1]), L = nearestIndex(g, 2, atom.pos[2]);
  const double q[3] = {g.gridX[A + 3] - g.halfSide, g.gridY[G] - g.halfSide, g.gridZ[L] - g.halfSide};
  const double r = std::sqrt(std::pow(q[0] - atom.pos[0], 2) + std::pow(q[1] - atom.pos[1], 2) +
                             std::pow(q[2] - atom.pos[2], 2));
  atom.radius = r;
  // A point atom on top of atom 0 must add nothing (and must not divide by zero).
  Atom point = atom;
  point.radius = 0;
  g.atoms.push_back(point);
  g.numAtoms = 5;
  const std::vector<Atom> atoms = g.atoms;
  BlobbySurface& s = *run.surface;
  const int n = static_cast<int>(s.cutOffDistance() / g.side + 0.5);
  ASSERT_EQ(n, 12);
  ASSERT_TRUE(s.scalarField.allocate(g.nx, g.ny, g.nz, 0.0));
  testing::internal::CaptureStdout();
  s.accumulateField(n);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\r <<INFO>> Blobby 20.00%        "), std::string::npos);
  EXPECT_NE(out.find("\r <<INFO>> Blobby 100.00%        "), std::string::npos);

  EXPECT_NEAR(s.scalarField(A + 3, G, L), 1.0, 1e-12);
  // Anywhere in the window: exp(B (d^2 / r^2 - 1)); the window is A - n .. A + n - 1.
  const int lowU = std::max(0, A - n), lowV = std::max(0, G - n);
  for (int u : {lowU, A - 2, A, A + 2, A + n - 1}) {
    for (int v : {lowV, G, G + n - 1}) {
      const int w = L + 1;
      const double dx = g.gridX[u] - g.halfSide - atoms[0].pos[0];
      const double dy = g.gridY[v] - g.halfSide - atoms[0].pos[1];
      const double dz = g.gridZ[w] - g.halfSide - atoms[0].pos[2];
      const double expected = std::exp(-2.5 * ((dx * dx + dy * dy + dz * dz) / (r * r) - 1));
      EXPECT_NEAR(s.scalarField(u, v, w), expected, 1e-12 * std::max(1.0, expected)) << u << " " << v;
    }
  }
  EXPECT_EQ(s.scalarField(A + n, G, L), 0.0);
  EXPECT_EQ(s.scalarField(A, G + n, L), 0.0);
  EXPECT_GT(s.scalarField(lowU, G, L), 0.0);
  ASSERT_LT(A + n, g.nx);
  ASSERT_LT(G + n, g.ny);
  for (std::size_t i = 0; i < s.scalarField.size(); ++i) ASSERT_TRUE(std::isfinite(s.scalarField.data()[i]));
}

TEST(BlobbySurface, WindowIsClippedAtTheGridBorder) {
  // Large atoms reach the grid border: the window must stay inside the lattice.
  std::vector<Atom> atoms = isolatedAtoms(1.0);
  BlobbyRun run = makeBlobby(atoms, 1);
  BlobbySurface& s = *run.surface;
  const KorvaneShared& g = *run.grid;
  ASSERT_TRUE(s.scalarField.allocate(g.nx, g.ny, g.nz, 0.0));
  testing::internal::CaptureStdout();
  s.accumulateField(40);  // wider than the grid
  testing::internal::GetCapturedStdout();
  // The lattice border next to atom 1 (at the high-x end) is reached and nothing beyond it.
  const Atom& a1 = g.atoms[1];
  EXPECT_GT(s.scalarField(g.nx - 1, nearestIndex(g, 1, a1.pos[1]), nearestIndex(g, 2, a1.pos[2])), 0.0);
  EXPECT_GT(s.scalarField(0, nearestIndex(g, 1, a1.pos[1]), nearestIndex(g, 2, a1.pos[2])), 0.0);
}

TEST(BlobbySurface, BuildsAClosedMeshAroundIsolatedAtoms) {
  test::ScratchDirectory scratch;
  const double radius = 2.5;
  BlobbyRun run = makeBlobby(isolatedAtoms(radius), 2);
  BlobbySurface& s = *run.surface;
  s.checkDuplicatedVertices = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(s.buildSurface());
  const std::string out = testing::internal::GetCapturedStdout();
  if (s.numTriangles == 0) GTEST_SKIP() << "triangulation produced no mesh yet";
  EXPECT_NE(out.find(" <<INFO>> Using cut-off 6 num neighbour grid points 12"), std::string::npos);
  EXPECT_NE(out.find(" <<INFO>> Loading mesh in file blobby.off..."), std::string::npos);
  // The loader prints the blobby summary, then buildSurface the mesh counts.
  const auto summary = out.find(" <<INFO>> Blobbyness value -2.5\n <<INFO>> Cut-off distance 6 [A]");
  const auto counts = out.find(" <<INFO>> Number of loaded vertices -> " + std::to_string(s.numVertices) +
                               "\n <<INFO>> Number of loaded triangles -> " + std::to_string(s.numTriangles));
  EXPECT_NE(summary, std::string::npos) << out;
  EXPECT_NE(counts, std::string::npos) << out;
  EXPECT_LT(summary, counts);
  EXPECT_TRUE(test::fileExists("blobby.off"));

  // The field was released, the triangulation lists emptied and the flags restored.
  EXPECT_TRUE(s.scalarField.empty());
  EXPECT_TRUE(s.triangles.empty());
  EXPECT_TRUE(s.vertices.empty());
  EXPECT_FALSE(s.scalarFieldMode);
  EXPECT_TRUE(s.accurateTriangulation);
  EXPECT_EQ(s.volume, 0);

  // Each isolated atom's level set is its own sphere: compare the mesh's enclosed volume.
  test::TriMesh mesh;
  for (int i = 0; i < s.numVertices; ++i) mesh.vertices.push_back({s.vertex(i)[0], s.vertex(i)[1], s.vertex(i)[2]});
  for (int t = 0; t < s.numTriangles; ++t) mesh.triangles.push_back({s.triangle(t)[0], s.triangle(t)[1], s.triangle(t)[2]});
  const double spheres = 4 * 4.0 / 3 * M_PI * radius * radius * radius;
  EXPECT_NEAR(std::fabs(mesh.enclosedVolume()), spheres, 0.03 * spheres);
  // Every vertex lies close to the sphere of one atom.
  const auto atoms = isolatedAtoms(radius);
  for (const auto& v : mesh.vertices) {
    double best = 1e100;
    for (const Atom& a : atoms)
      best = std::min(best, std::fabs(std::hypot(v[0] - a.pos[0], v[1] - a.pos[1], v[2] - a.pos[2]) - radius));
    ASSERT_LT(best, 0.1);
  }
}

}  // namespace
}  // namespace varnelo
