// The skin model's flat storage: every cell view points into the store's arrays in listing order,
// the corners and clipping planes reference what they should, a rebuild relinks everything, and
// the whole model stays a few kilobytes per atom.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "skin_support.h"

namespace varnelo {
namespace {

using test::dataFile;
using test::makeSkin;
using test::readAtoms;

class SkinStore : public testing::Test {
 protected:
  static void SetUpTestSuite() { run_ = new test::SkinRun(makeSkin(readAtoms(dataFile("1a63.xyzr")), 2, false)); }
  static void TearDownTestSuite() {
    delete run_;
    run_ = nullptr;
  }
  static const SkinSurface& skin() { return *run_->skin; }
  static test::SkinRun* run_;
};
test::SkinRun* SkinStore::run_ = nullptr;

template <class T, class A>
bool within(const T* p, const std::vector<T, A>& array) {
  return p >= array.data() && p < array.data() + array.size();
}

// Tetrahedra, vertices, edges, facets, each kind in its own array; quadric k and the corner runs
// follow the listing, so the quadric array can be read directly as the cells' coefficients.
TEST_F(SkinStore, CellsFollowTheListingOrderInFlatArrays) {
  ASSERT_TRUE(run_->built);
  const SkinCellStore& store = skin().store();
  const auto& cells = skin().cells();
  ASSERT_EQ(cells.size(), store.tetrahedra.size() + store.vertices.size() + store.edges.size() + store.facets.size());
  EXPECT_EQ(static_cast<int>(store.vertices.size()), skin().delPointCount);
  EXPECT_EQ(static_cast<int>(store.edges.size()), skin().delEdgeCount);
  EXPECT_EQ(static_cast<int>(store.facets.size()), skin().delFacetCount);
  EXPECT_EQ(static_cast<int>(store.tetrahedra.size() + store.unpatched.size()), skin().delCellCount);
  ASSERT_GT(store.unpatched.size(), 0u);
  ASSERT_EQ(store.quadrics.size(), QUADRIC_SIZE * cells.size());

  const int kinds[] = {SKIN_TETRAHEDRON_CELL, SKIN_VERTEX_CELL, SKIN_EDGE_CELL, SKIN_FACET_CELL};
  const std::size_t ends[] = {store.tetrahedra.size(), store.tetrahedra.size() + store.vertices.size(),
                              store.tetrahedra.size() + store.vertices.size() + store.edges.size(), cells.size()};
  const std::uint32_t* corner = store.cornerIndices.data();
  const std::size_t shrunkCorners = store.shrunkVertices.size() / 3;
  for (std::size_t k = 0, kind = 0; k < cells.size(); ++k) {
    while (k >= ends[kind]) ++kind;
    const MixedCell& cell = *cells[k];
    ASSERT_EQ(cell.patchType, kinds[kind]) << k;
    ASSERT_TRUE(cell.hasPatch());
    ASSERT_EQ(cell.quadric.data(), store.quadrics.data() + QUADRIC_SIZE * k) << k;
    ASSERT_EQ(cell.quadric.size(), static_cast<std::size_t>(QUADRIC_SIZE));
    ASSERT_EQ(cell.corners.index, corner) << k;
    corner += cell.corners.size();
    const std::size_t expected = kinds[kind] == SKIN_TETRAHEDRON_CELL ? 4 : kinds[kind] == SKIN_FACET_CELL ? 6 : 0;
    if (kinds[kind] == SKIN_EDGE_CELL) {
      // Two corners per tetrahedron around the edge, at least three of those.
      ASSERT_GE(cell.corners.size(), 6u);
      ASSERT_EQ(cell.corners.size() % 2, 0u);
    } else {
      ASSERT_EQ(cell.corners.size(), expected) << k;
    }
    std::size_t n = 0;
    for (const double* p : cell.corners) {
      ASSERT_EQ(p, cell.corners[n]);
      ASSERT_LT(cell.corners.index[n], shrunkCorners);
      ASSERT_TRUE(within(p, store.shrunkVertices));
      ++n;
    }
    ASSERT_EQ(n, cell.corners.size());
  }
  EXPECT_EQ(corner, store.cornerIndices.data() + store.cornerIndices.size());
  // A tetrahedron's corners are its own four shrunk vertices; they lie on its face planes.
  for (const Del3Cell& t : store.tetrahedra) {
    for (int l = 1; l < 4; ++l) ASSERT_EQ(t.corners.index[l], t.corners.index[0] + l);
    for (int f = 0; f < 4; ++f) {
      int onPlane = 0;
      for (const double* p : t.corners) onPlane += std::fabs(skinPlaneValue(t.facePlanes[f], p)) < 1e-9;
      EXPECT_EQ(onPlane, 3);
    }
  }
}

// Each edge's two caps are clipping planes of its atoms' vertex cells, in edge order, and a
// vertex cell holds nothing else; the lateral lists tile the lateral array.
TEST_F(SkinStore, PlaneListsReferenceTheirOwners) {
  const SkinCellStore& store = skin().store();
  std::map<int, const Del0Cell*> vertexOf;
  for (const Del0Cell& v : store.vertices) vertexOf[v.atomId] = &v;
  std::map<int, std::vector<const double*>> expected;
  const SkinPlane* lateral = store.lateralPlanes.data();
  for (const Del1Cell& e : store.edges) {
    ASSERT_EQ(e.lateralPlanes.begin(), lateral);
    lateral += e.lateralPlanes.size();
    ASSERT_GE(e.lateralPlanes.size(), 3u);
    for (int end = 0; end < 2; ++end)
      if (vertexOf.count(e.atomIds[end])) expected[e.atomIds[end]].push_back(e.capPlanes[end]);
  }
  EXPECT_EQ(lateral, store.lateralPlanes.data() + store.lateralPlanes.size());
  std::size_t total = 0;
  for (const Del0Cell& v : store.vertices) {
    const auto& planes = expected[v.atomId];
    ASSERT_EQ(v.clippingPlanes.size(), planes.size()) << v.atomId;
    for (std::size_t k = 0; k < planes.size(); ++k) ASSERT_EQ(v.clippingPlanes[k], planes[k]);
    total += planes.size();
  }
  EXPECT_EQ(total, store.clippingPlanes.size());
}

// What is kept of a tetrahedron without patch comes back as a cell without quadric or corners.
TEST_F(SkinStore, UnpatchedTetrahedraComeBackAsCells) {
  const SkinCellStore& store = skin().store();
  const auto& cells = skin().unpatched();
  ASSERT_EQ(cells.size(), store.unpatched.size());
  for (std::size_t k = 0; k < cells.size(); ++k) {
    EXPECT_EQ(cells[k]->patchType, SKIN_TETRAHEDRON_CELL);
    EXPECT_FALSE(cells[k]->hasPatch());
    EXPECT_TRUE(cells[k]->corners.empty());
    for (int l = 0; l < 4; ++l) EXPECT_EQ(cells[k]->atomIds[l], store.unpatched[k].atomIds[l]);
  }
  EXPECT_EQ(&skin().unpatched(), &cells);  // made once
}

// Rebuilding replaces the store: the new views point into the new arrays, none into the old.
TEST(SkinStoreRebuild, ARebuildRelinksEveryView) {
  KorvaneShared grid(2, 80, readAtoms(dataFile("1ajj.xyzr")), true, true);
  SkinSurface skin(&grid);
  skin.setShrinkFactor(0.45);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(skin.buildSurface());
  const std::size_t cells = skin.cells().size();
  ASSERT_TRUE(skin.buildSurface());
  testing::internal::GetCapturedStdout();
  const SkinCellStore& store = skin.store();
  // The jitter of the second build moves the atoms again, but not the size of the complex much.
  ASSERT_GT(skin.cells().size(), cells / 2);
  for (const MixedCell* cell : skin.cells()) {
    ASSERT_TRUE(within(cell->quadric.data(), store.quadrics));
    for (const double* p : cell->corners) ASSERT_TRUE(within(p, store.shrunkVertices));
  }
  for (const Del1Cell& e : store.edges)
    ASSERT_TRUE(e.lateralPlanes.empty() || within(e.lateralPlanes.begin(), store.lateralPlanes));
  for (const Del0Cell& v : store.vertices)
    ASSERT_TRUE(v.clippingPlanes.empty() || within(v.clippingPlanes.begin(), store.clippingPlanes));
  EXPECT_FALSE(skin.unpatched().empty());
  EXPECT_EQ(skin.unpatched().size(), store.unpatched.size());
}

// The rays and the projection put the store's quadrics in their own order and gather planes of
// their own for a while: the cells' views must keep their coefficients, and a second run on the
// same model (which makes those again) must give the same maps and projections.
TEST(SkinStoreRuns, CastingKeepsEveryViewAndASecondRunTheMaps) {
  test::SkinRun run = makeSkin(readAtoms(dataFile("1ajj.xyzr")), 2, false, true);
  ASSERT_TRUE(run.built);
  const SkinSurface& skin = *run.skin;
  std::vector<std::vector<double>> before;
  for (const MixedCell* cell : skin.cells()) before.emplace_back(cell->quadric.begin(), cell->quadric.end());
  testing::internal::CaptureStdout();
  run.skin->computeGridMaps(false, 11.4, 2);
  const auto eps = run.grid->epsmap;
  const auto position = run.grid->scspos, normal = run.grid->scsnor;
  run.skin->computeGridMaps(false, 11.4, 3);
  testing::internal::GetCapturedStdout();
  ASSERT_GT(position.size(), 0u);
  EXPECT_EQ(run.grid->epsmap, eps);
  EXPECT_EQ(run.grid->scspos, position);
  EXPECT_EQ(run.grid->scsnor, normal);

  const SkinCellStore& store = skin.store();
  ASSERT_EQ(skin.cells().size(), before.size());
  std::set<const double*> views;
  for (std::size_t k = 0; k < before.size(); ++k) {
    const MixedCell& cell = *skin.cells()[k];
    ASSERT_EQ(std::vector<double>(cell.quadric.begin(), cell.quadric.end()), before[k]) << k;
    if (cell.quadric.empty()) continue;
    ASSERT_TRUE(within(cell.quadric.data(), store.quadrics)) << k;
    ASSERT_EQ((cell.quadric.data() - store.quadrics.data()) % QUADRIC_SIZE, 0) << k;
    ASSERT_TRUE(views.insert(cell.quadric.data()).second) << k;
  }
}

// The whole model of a protein, cells and every array, in bytes per atom: the flat layout keeps
// it under 8 KB (one heap object per cell with vectors inside took about 1.5 times as much).
TEST_F(SkinStore, ModelTakesAFewKilobytesPerAtom) {
  const double perAtom = static_cast<double>(skin().store().bytes()) / run_->grid->numAtoms;
  std::cout << "skin model: " << perAtom << " bytes per atom, " << skin().cells().size() << " cells\n";
  EXPECT_LT(perAtom, 8000);
}

}  // namespace
}  // namespace varnelo
