// The 3D auxiliary grid the solvent-excluded surface's projection looks its candidates up in,
// against a listing worked out cell by cell: every patch in each lattice cell its bounding
// sphere's box reaches, in increasing order, whatever the number of workers that build it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "grid/error.h"
#include "surface/auxiliary_grid_size.h"
#include "ses_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

// The sphere that bounds a patch: its atom, its probe, or a saddle's clipping sphere.
void boundingSphereOf(const ConnollySurface& s, const ConnollyCell& c, double centre[3], double* r) {
  const double* p = nullptr;
  if (c.patchType == POINT_CELL) {
    const Atom& a = s.grid->atoms[static_cast<const PointCell&>(c).atomId];
    p = a.pos;
    *r = a.radius;
  } else if (c.patchType == REGULAR_FACET_CELL || c.patchType == SINGULAR_FACET_CELL) {
    p = static_cast<const FacetCell&>(c).probeCentre;
    *r = s.probeRadius();
  } else {
    p = static_cast<const EdgeCell&>(c).clipCentre;
    *r = static_cast<const EdgeCell&>(c).clipRadius;
  }
  for (int d = 0; d < 3; ++d) centre[d] = p[d];
}

// Per lattice cell, the patches whose sphere's cell range covers it, patch by patch.
std::vector<std::vector<int>> listedCellByCell(const ConnollySurface& s) {
  const PatchLattice& lattice = s.auxGrid.lattice;
  const int n[3] = {lattice.cells[0], lattice.cells[1], lattice.cells[2]};
  std::vector<std::vector<int>> lists(static_cast<std::size_t>(n[0]) * n[1] * n[2]);
  for (std::size_t c = 0; c < s.cells.size(); ++c) {
    double centre[3], r = 0;
    boundingSphereOf(s, *s.cells[c], centre, &r);
    int low[3], high[3];
    for (int d = 0; d < 3; ++d) {
      low[d] = lattice.cell(d, centre[d] - r);
      high[d] = lattice.cell(d, centre[d] + r);
    }
    for (int i = low[0]; i <= high[0]; ++i)
      for (int j = low[1]; j <= high[1]; ++j)
        for (int k = low[2]; k <= high[2]; ++k)
          lists[(static_cast<std::size_t>(i) * n[1] + j) * n[2] + k].push_back(static_cast<int>(c));
  }
  return lists;
}

std::string prepare(ConnollySurface& s, int threads, unsigned capacity) {
  s.buildThreads = threads;
  s.maxPatchesPerAuxCell = capacity;
  s.projectBGP = true;
  testing::internal::CaptureStdout();
  try {
    s.prepareProjection();
  } catch (const Error& e) {
    testing::internal::GetCapturedStdout();
    return std::string("error: ") + e.what();
  }
  return testing::internal::GetCapturedStdout();
}

// The builds split the lattice's x slabs among several tasks per worker: with 1, 3 and 8 workers
// the task borders fall in different places, and every list must come out whole and in order.
TEST(SesProjectionGrid, ListsEveryPatchWhereItsSphereReachesForAnyWorkerCount) {
  test::SesOptions options;
  options.scale = 3;
  options.cast = false;
  auto run = test::runSesFile(test::dataFile("1ajj.xyzr"), options);
  ConnollySurface& s = *run.surface;
  ASSERT_GT(s.cells.size(), 1000u);
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    const std::string out = prepare(s, threads, UNLIMITED_CELL_CAPACITY);
    ASSERT_TRUE(s.auxGrid.built()) << out;
    const std::vector<std::vector<int>> expected = listedCellByCell(s);
    ASSERT_GT(s.auxGrid.lattice.cells[0], 24);  // more slabs than the tasks of 3 workers
    ASSERT_EQ(s.auxGrid.bucketCount(), expected.size());
    ASSERT_EQ(s.auxGrid.offsets[0], 0u);
    std::size_t wrong = 0, largest = 0;
    for (std::size_t b = 0; b < expected.size(); ++b) {
      const std::vector<int> got(s.auxGrid.entries.begin() + static_cast<std::ptrdiff_t>(s.auxGrid.offsets[b]),
                                 s.auxGrid.entries.begin() + static_cast<std::ptrdiff_t>(s.auxGrid.offsets[b + 1]));
      wrong += got != expected[b];
      largest = std::max(largest, expected[b].size());
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(s.auxGrid.offsets.back(), s.auxGrid.entries.size());
    const std::string tag = "Max Connolly cells per auxiliary cell -> ";
    const std::size_t at = out.find(tag);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at + tag.size(), out.find('\n', at) - at - tag.size()), std::to_string(largest));
  }
}

// The capacity holds exactly the fullest cell, with the work split or not; one less is refused
// with the setting to raise, and leaves no grid behind.
TEST(SesProjectionGrid, CapacityRefusesOnlyACellPastIt) {
  test::SesOptions options;
  options.scale = 3;
  options.cast = false;
  auto run = test::runSesFile(test::dataFile("1ajj.xyzr"), options);
  ConnollySurface& s = *run.surface;
  prepare(s, 1, UNLIMITED_CELL_CAPACITY);
  std::size_t fullest = 0;
  for (std::size_t b = 0; b < s.auxGrid.bucketCount(); ++b) fullest = std::max(fullest, s.auxGrid.count(b));
  ASSERT_GT(fullest, 2u);
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(prepare(s, threads, static_cast<unsigned>(fullest) - 1),
              "error: Number of connolly cells is superior to maximum allowed, please increase "
              "Max_ses_patches_per_auxiliary_grid_cell");
    EXPECT_FALSE(s.auxGrid.built());
    EXPECT_EQ(prepare(s, threads, static_cast<unsigned>(fullest)).rfind("error", 0), std::string::npos);
    EXPECT_TRUE(s.auxGrid.built());
  }
}

}  // namespace
}  // namespace varnelo
