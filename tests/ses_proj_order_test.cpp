// The ordered candidate lists of the solvent-excluded surface's projection: each auxiliary cell's
// cells sorted by a lower bound of their distance from the cell's centre, which the projection
// stops on. The bounds must really be lower bounds for every point the cell serves, and stopping
// on them must give the very answer of the search that works every bound out per point.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "ses_fixture.h"
#include "surface/auxiliary_grid_size.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

double distance(const double a[3], const double b[3]) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The distance from x to the cell's whole primitive, and for a torus also to its clipping ball;
// the patch is part of both, so neither exceeds the distance to the patch.
double primitiveDistance(const ConnollySurface& s, const ConnollyCell& cell, const double x[3]) {
  double w[3], d = 0;
  switch (cell.patchType) {
    case POINT_CELL: {
      const Atom& atom = s.grid->atoms[static_cast<const PointCell&>(cell).atomId];
      ConnollySurface::projectOnSphere(x, atom.pos, atom.radius, w, &d);
      return d;
    }
    case REGULAR_FACET_CELL:
    case SINGULAR_FACET_CELL:
      ConnollySurface::projectOnSphere(x, static_cast<const FacetCell&>(cell).probeCentre, s.probeRadius(), w, &d);
      return d;
    default: {
      const auto& edge = static_cast<const EdgeCell&>(cell);
      s.projectOnTorus(x, edge, w, &d);
      return std::max(d, distance(x, edge.clipCentre) - edge.clipRadius);
    }
  }
}

// Every point of an auxiliary cell, the corners included, lies within the cell's half diagonal of
// its centre; a stored bound less the point's distance from the centre never exceeds the
// distance to the primitive, and each list is sorted by bound and holds the cells of the plain
// list.
TEST(SesProjectionOrder, StoredBoundsAreLowerBoundsOverTheWholeCell) {
  const auto run = test::runSesFile(test::dataFile("1ajj.xyzr"), test::projecting(3));
  const ConnollySurface& s = *run.surface;
  ASSERT_EQ(s.projectionBounds.size(), s.cells.size());
  const PatchLattice& lattice = s.auxGrid.lattice;
  const unsigned n = static_cast<unsigned>(lattice.cells[0]);
  const double half = lattice.side / 2;
  int checked = 0, violations = 0, unsorted = 0, mismatched = 0;
  for (unsigned x = 0; x < n; ++x)
    for (unsigned y = 0; y < n; ++y)
      for (unsigned z = 0; z < n; z += 3) {  // a third of the cells keeps the test quick
        const std::size_t b = z + n * (y + static_cast<std::size_t>(n) * x);
        const std::size_t low = s.auxGrid.offsets[b], high = s.auxGrid.offsets[b + 1];
        if (low == high) continue;
        const ConnollySurface::OrderedCandidate* list = s.orderedCandidates(b);
        ASSERT_NE(list, nullptr);
        std::vector<int> plain(s.auxGrid.entries.begin() + low, s.auxGrid.entries.begin() + high), ordered;
        for (std::size_t e = 0; e < high - low; ++e) {
          ordered.push_back(list[e].cell);
          if (e > 0 && list[e].bound < list[e - 1].bound) ++unsorted;
        }
        std::sort(ordered.begin(), ordered.end());
        mismatched += ordered != plain;
        const double centre[3] = {lattice.centre(0, static_cast<int>(x)), lattice.centre(1, static_cast<int>(y)),
                                  lattice.centre(2, static_cast<int>(z))};
        // The centre, the eight corners and the six face centres.
        std::vector<std::array<double, 3>> points = {{centre[0], centre[1], centre[2]}};
        for (int corner = 0; corner < 8; ++corner)
          points.push_back({centre[0] + ((corner & 1) ? half : -half), centre[1] + ((corner & 2) ? half : -half),
                            centre[2] + ((corner & 4) ? half : -half)});
        for (int d = 0; d < 3; ++d)
          for (const double sign : {-1.0, 1.0}) {
            std::array<double, 3> face = {centre[0], centre[1], centre[2]};
            face[d] += sign * half;
            points.push_back(face);
          }
        for (const auto& point : points) {
          const double fromCentre = distance(point.data(), centre);
          for (std::size_t e = 0; e < high - low; ++e) {
            const auto& entry = list[e];
            const double truth = primitiveDistance(s, *s.cells[static_cast<std::size_t>(entry.cell)], point.data());
            ++checked;
            violations += static_cast<double>(entry.bound) - fromCentre > truth + 1e-12;
          }
        }
      }
  EXPECT_GT(checked, 100000);
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(unsorted, 0);
  EXPECT_EQ(mismatched, 0);
}

// The lists are sorted by whichever projection worker first needs them; each from its own
// cell's entries alone, so that they are the same as those sorted afresh on one thread.
TEST(SesProjectionOrder, ListsSortedByTheWorkersMatchThoseSortedAfresh) {
  auto options = test::projecting(3);
  options.threads = 4;
  const auto run = test::runSesFile(test::dataFile("1ajj.xyzr"), options);
  ConnollySurface& s = *run.surface;
  const std::size_t blocks = s.auxGrid.bucketCount();
  const std::vector<ConnollySurface::OrderedCandidate> byWorkers(s.auxCellOrder.get(),
                                                                 s.auxCellOrder.get() + s.auxGrid.entries.size());
  std::vector<std::size_t> sorted;
  for (std::size_t b = 0; b < blocks; ++b)
    if (s.auxCellOrderState[b].load() == 2) sorted.push_back(b);
  ASSERT_GT(sorted.size(), 100u);
  s.prepareProjectionBounds();  // forgets them
  std::size_t differing = 0;
  for (const std::size_t b : sorted) {
    const ConnollySurface::OrderedCandidate* list = s.orderedCandidates(b);
    ASSERT_NE(list, nullptr);
    for (std::size_t e = s.auxGrid.offsets[b]; e < s.auxGrid.offsets[b + 1]; ++e) {
      const auto& fresh = list[e - s.auxGrid.offsets[b]];
      differing += fresh.cell != byWorkers[e].cell || fresh.bound != byWorkers[e].bound;
    }
  }
  EXPECT_EQ(differing, 0u);
}

// The search that stops on the stored bounds against the one that works out each candidate's
// bound from the point and sorts them (taken when the ordered lists are missing): the same
// projection and normal, bit for bit, for every boundary point of two proteins.
TEST(SesProjectionOrder, StoppingOnStoredBoundsChangesNoProjection) {
  struct Case {
    const char* name;
    double scale;
  };
  for (const Case& c : {Case{"1ajj.xyzr", 3}, Case{"1a63.xyzr", 2}}) {
    SCOPED_TRACE(c.name);
    const auto run = test::runSesFile(test::dataFile(c.name), test::projecting(c.scale));
    const KorvaneShared& g = *run.grid;
    ASSERT_GT(g.nbgp, 5000);
    ConnollySurface& s = *run.surface;
    s.auxCellOrderState.reset();  // the per-point search from here on
    int differing = 0;
    for (int p = 0; p < g.nbgp; ++p) {
      const double point[3] = {g.gridX[g.ibgp[3 * p]], g.gridY[g.ibgp[3 * p + 1]], g.gridZ[g.ibgp[3 * p + 2]]};
      double w[3], normal[3];
      ASSERT_TRUE(s.getProjection(point, w, normal));
      bool same = true;
      for (int d = 0; d < 3; ++d) same = same && w[d] == g.scspos[3 * p + d] && normal[d] == g.scsnor[3 * p + d];
      differing += !same;
    }
    EXPECT_EQ(differing, 0);
  }
}

// Two auxiliary cells, each listing one probe patch (the whole sphere of radius 1): the probe at
// (1.5, 0, 0) is the only patch of the cell round x = 10 but lies nearer to the origin, in the
// cell round x = 0, than that cell's own probe at (0, 0, -3). A point of the second cell projected
// first makes the first probe the last winner; the origin must still go to its own cell's probe.
TEST(SesProjectionOrder, LastWinnerOutsideTheListIsNotTried) {
  testing::internal::CaptureStdout();
  KorvaneShared grid(2, 80, test::padded({test::atomAt(0, 0, 0, 2)}), true, true);
  testing::internal::GetCapturedStdout();
  ConnollySurface surface(&grid);
  surface.setProbeRadius(1);
  for (const std::array<double, 3>& centre : {std::array<double, 3>{0, 0, -3}, std::array<double, 3>{1.5, 0, 0}}) {
    auto probe = std::make_unique<FacetCell>(REGULAR_FACET_CELL);
    for (int d = 0; d < 3; ++d) probe->probeCentre[d] = centre[d];
    for (int k = 1; k < 4; ++k) probe->planes[k] = {0, 0, 0, -1};  // accept everything
    surface.cells.push_back(std::move(probe));
  }
  surface.auxGrid.lattice = PatchLattice{};
  surface.auxGrid.lattice.setSide(10);
  surface.auxGrid.lattice.cells[0] = 2;
  surface.auxGrid.offsets = {0, 1, 2};
  surface.auxGrid.entries = {0, 1};
  const double inSecond[3] = {5.5, 0, 0}, origin[3] = {0, 0, 0};
  double w[3], n[3];
  ASSERT_TRUE(surface.getProjection(inSecond, w, n));
  EXPECT_DOUBLE_EQ(w[0], 2.5);
  ASSERT_TRUE(surface.getProjection(origin, w, n));
  const double own[3] = {0, 0, -2}, up[3] = {0, 0, -1};
  for (int d = 0; d < 3; ++d) {
    EXPECT_DOUBLE_EQ(w[d], own[d]);
    EXPECT_DOUBLE_EQ(n[d], up[d]);
  }
}

// A coarse auxiliary grid whose cells list more patches than the short sort's buffer holds: the
// long lists are sorted too (by bound, then cell), and the search over them gives the answers of
// the scan that projects every listed patch in index order.
TEST(SesProjectionOrder, LongListsAreSortedAndChangeNoProjection) {
  const auto run = test::runSesFile(test::dataFile("1ajj.xyzr"), test::projecting(3));
  const KorvaneShared& g = *run.grid;
  ConnollySurface& s = *run.surface;
  s.sizeAuxGridFromInput = false;
  s.maxAuxGridSize = 3;
  s.maxPatchesPerAuxCell = UNLIMITED_CELL_CAPACITY;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(s.prepareProjection());
  testing::internal::GetCapturedStdout();
  std::size_t longest = 0;
  for (std::size_t b = 0; b < s.auxGrid.bucketCount(); ++b)
    longest = std::max<std::size_t>(longest, s.auxGrid.offsets[b + 1] - s.auxGrid.offsets[b]);
  ASSERT_GT(longest, 600u);
  std::vector<double> ordered(6 * static_cast<std::size_t>(g.nbgp));
  auto projectAll = [&](std::vector<double>& out) {
    for (int p = 0; p < g.nbgp; ++p) {
      const double point[3] = {g.gridX[g.ibgp[3 * p]], g.gridY[g.ibgp[3 * p + 1]], g.gridZ[g.ibgp[3 * p + 2]]};
      const std::size_t at = 6 * static_cast<std::size_t>(p);
      ASSERT_TRUE(s.getProjection(point, &out[at], &out[at + 3]));
    }
  };
  projectAll(ordered);
  int unsorted = 0, sorted = 0;
  for (std::size_t b = 0; b < s.auxGrid.bucketCount(); ++b) {
    if (s.auxCellOrderState[b].load() != 2) continue;
    ++sorted;
    const ConnollySurface::OrderedCandidate* list = s.orderedCandidates(b);
    for (std::size_t e = 1; e < s.auxGrid.offsets[b + 1] - s.auxGrid.offsets[b]; ++e)
      unsorted += list[e].bound < list[e - 1].bound ||
                  (list[e].bound == list[e - 1].bound && list[e].cell <= list[e - 1].cell);
  }
  EXPECT_GT(sorted, 0);
  EXPECT_EQ(unsorted, 0);
  s.auxCellOrderState.reset();  // every listed patch, in index order, from here on
  std::vector<double> scanned(ordered.size());
  projectAll(scanned);
  EXPECT_TRUE(ordered == scanned);
}

// Each worker first tries the patch that won its last point, a refused probe patch whose box
// lies beyond the best distance is left without a fold search, and the crease search reads its
// planes divided once beforehand. None may change an answer: a point projected right after an
// unrelated one, between the points of another surface, with the boxes gone or with the crease
// search dividing the planes itself gives the very projection and normal of the run, bit for bit.
TEST(SesProjectionOrder, NoShortcutChangesAnAnswer) {
  const auto first = test::runSesFile(test::dataFile("1ajj.xyzr"), test::projecting(3));
  const auto second = test::runSesFile(test::dataFile("1a63.xyzr"), test::projecting(2));
  struct Subject {
    const test::SesRun& run;
    int differing = 0;
  };
  Subject subjects[2] = {{first}, {second}};
  auto sameAsRun = [](const test::SesRun& run, int p) {
    const KorvaneShared& g = *run.grid;
    const double point[3] = {g.gridX[g.ibgp[3 * p]], g.gridY[g.ibgp[3 * p + 1]], g.gridZ[g.ibgp[3 * p + 2]]};
    double w[3], normal[3];
    if (!run.surface->getProjection(point, w, normal)) return false;
    for (int d = 0; d < 3; ++d)
      if (w[d] != g.scspos[3 * p + d] || normal[d] != g.scsnor[3 * p + d]) return false;
    return true;
  };
  for (Subject& subject : subjects) {
    const int n = subject.run.grid->nbgp;
    ASSERT_GT(n, 5000);
    // After a point far along the list, so that the patch tried first is some other point's.
    for (int p = 0; p < n; ++p) {
      sameAsRun(subject.run, static_cast<int>((static_cast<long>(p) * 7919 + n / 2) % n));
      subject.differing += !sameAsRun(subject.run, p);
    }
  }
  // The two surfaces in turn: a cell index the other surface won with means nothing here.
  const int shared = std::min(first.grid->nbgp, second.grid->nbgp);
  for (int p = 0; p < shared; ++p)
    for (Subject& subject : subjects) subject.differing += !sameAsRun(subject.run, p);
  // Without the boxes every refused fold patch is searched, in reverse point order.
  for (Subject& subject : subjects) {
    std::vector<std::array<double, 6>>().swap(subject.run.surface->patchBoxes);
    for (int p = subject.run.grid->nbgp - 1; p >= 0; --p) subject.differing += !sameAsRun(subject.run, p);
  }
  for (Subject& subject : subjects) {
    ASSERT_FALSE(subject.run.surface->unitPlanes.empty());
    std::vector<std::size_t>().swap(subject.run.surface->unitPlaneStart);
    for (int p = 0; p < subject.run.grid->nbgp; ++p) subject.differing += !sameAsRun(subject.run, p);
  }
  EXPECT_EQ(subjects[0].differing, 0);
  EXPECT_EQ(subjects[1].differing, 0);
}

}  // namespace
}  // namespace varnelo
