// Boundary grid points of a protein projected on the skin: on a patch of their own cell, with
// unit normals pointing out of the body.

#include <gtest/gtest.h>

#include <cmath>

#include "skin_support.h"

namespace varnelo {
namespace {

using test::dataFile;
using test::makeSkin;
using test::readAtoms;

// The mixed cells partition space; inside its cell the body is q < 0 (q > 0 for the concave
// tetrahedron spheres). Tetrahedra without patch lie wholly in the body; no cell means far out.
class BodyTest {
 public:
  explicit BodyTest(const SkinSurface& skin) : skin_(skin) {}
  bool inside(const double p[3]) const {
    for (const auto& cell : skin_.cells()) {
      if (!skin_.isInsideMixedCell(*cell, p)) continue;
      const double q = skinQuadricValue(cell->quadric.data(), p);
      return cell->patchType == SKIN_TETRAHEDRON_CELL ? q > 0 : q < 0;
    }
    for (const auto& cell : skin_.unpatched())
      if (skin_.isInsideMixedCell(*cell, p)) return true;
    return false;
  }

 private:
  const SkinSurface& skin_;
};

TEST(SkinProjection, BoundaryPointsLandOnTheirPatchesWithOutwardNormals) {
  const test::SkinRun run = makeSkin(readAtoms(dataFile("helix0.xyzr")), 2, true, true);
  const KorvaneShared& g = *run.grid;
  const SkinSurface& skin = *run.skin;
  ASSERT_GT(g.nbgp, 1000);
  const CellBins& bins = skin.projectionBins();
  const AuxLattice& lattice = skin.projectionLattice();
  const BodyTest body(skin);
  int fallbacks = 0, offPatch = 0, wrongSide = 0;
  for (int n = 0; n < g.nbgp; ++n) {
    const double P[3] = {g.gridX[g.ibgp[3 * n]], g.gridY[g.ibgp[3 * n + 1]], g.gridZ[g.ibgp[3 * n + 2]]};
    const double* X = &g.scspos[3 * n];
    const double* normal = &g.scsnor[3 * n];
    if (X[0] == P[0] && X[1] == P[1] && X[2] == P[2]) {
      ++fallbacks;
      continue;
    }
    // On the patch of a cell of P's auxiliary cell that contains X.
    const std::size_t b = bins.bin(lattice.index(0, P[0]), lattice.index(1, P[1]), lattice.index(2, P[2]));
    bool onPatch = false;
    for (int k = 0; k < bins.count(b) && !onPatch; ++k) {
      const MixedCell& cell = *skin.cells()[bins.begin(b)[k]];
      onPatch = skin.isInsideMixedCell(cell, X) && std::fabs(skinQuadricValue(cell.quadric.data(), X)) <= 0.001;
    }
    offPatch += !onPatch;
    EXPECT_NEAR(std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]), 1, 1e-9);
    const double delta = 0.01;
    const double out[3] = {X[0] + delta * normal[0], X[1] + delta * normal[1], X[2] + delta * normal[2]};
    const double in[3] = {X[0] - delta * normal[0], X[1] - delta * normal[1], X[2] - delta * normal[2]};
    wrongSide += body.inside(out) || !body.inside(in);
  }
  std::cout << "\nboundary points " << g.nbgp << " fallbacks " << fallbacks << " off patch " << offPatch
            << " wrong side " << wrongSide << "\n";
  EXPECT_LT(fallbacks, 0.001 * g.nbgp);
  EXPECT_EQ(offPatch, 0);
  EXPECT_LT(wrongSide, 0.001 * g.nbgp);
}

TEST(SkinProjection, PrunedSearchFindsWhatTheFullScanFinds) {
  // The projection skips candidates that provably cannot win; the plain scan of every candidate in
  // index order, keeping the strictly nearest accepted one, must give the same points and normals.
  const test::SkinRun run = makeSkin(readAtoms(dataFile("1ajj.xyzr")), 2, true, true);
  const KorvaneShared& g = *run.grid;
  const SkinSurface& skin = *run.skin;
  const CellBins& bins = skin.projectionBins();
  const AuxLattice& lattice = skin.projectionLattice();
  ASSERT_GT(g.nbgp, 1000);
  int differences = 0;
  for (int n = 0; n < g.nbgp; ++n) {
    const double P[3] = {g.gridX[g.ibgp[3 * n]], g.gridY[g.ibgp[3 * n + 1]], g.gridZ[g.ibgp[3 * n + 2]]};
    const std::size_t b = bins.bin(lattice.index(0, P[0]), lattice.index(1, P[1]), lattice.index(2, P[2]));
    double best = SkinSurface::NO_PROJECTION, X[3] = {P[0], P[1], P[2]}, normal[3] = {0, 0, 0};
    for (int k = 0; k < bins.count(b); ++k) {
      const MixedCell& cell = *skin.cells()[bins.begin(b)[k]];
      const SkinSurface::Projection c = SkinSurface::projectOnQuadric(P, cell.quadric.data(), cell.patchType);
      if (c.distance != SkinSurface::NO_PROJECTION && skin.isInsideMixedCell(cell, c.point) && c.distance < best) {
        best = c.distance;
        std::copy(c.point, c.point + 3, X);
        std::copy(c.normal, c.normal + 3, normal);
      }
    }
    for (int d = 0; d < 3; ++d)
      differences += X[d] != g.scspos[3 * n + d] || (best != SkinSurface::NO_PROJECTION && normal[d] != g.scsnor[3 * n + d]);
  }
  EXPECT_EQ(differences, 0);
}

}  // namespace
}  // namespace varnelo
