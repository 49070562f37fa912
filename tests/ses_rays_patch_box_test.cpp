/*
 * Checks the per-patch boxes and the other ray data that prepareRayPanel derives from a built
 * surface. Both tests build with casting off, set the panel (and in one case the thread count) on
 * the surface, call prepareRayPanel and then read its results from the surface's members. One test
 * fires random axis-parallel lines at each patch and holds the accepted crossings to that patch's
 * box. The other keeps one-thread results as the reference for rebuilds with more threads and
 * another panel order. Boxes and cells share one index.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>

#include "ses/connolly_surface.h"
#include "ses_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

test::SesOptions buildOnly() {
  test::SesOptions o;
  o.scale = 2;
  o.cast = false;
  return o;
}

// The box holds its three low bounds first, then its three high ones. Both ends are inclusive and
// there is no tolerance, so a crossing outside by rounding alone fails.
bool inBox(const std::array<double, 6>& box, const double x[3]) {
  for (int d = 0; d < 3; ++d)
    if (x[d] < box[d] || x[d] > box[d + 3]) return false;
  return true;
}

// Every point a patch accepts on lines along the three axes through its bounding sphere lies in
// the patch's box: the panel index and the ray test may then turn away every line that misses
// the box across the panel. The boxes are also tighter than the bounding spheres.
TEST(PatchBoxes, HoldEveryAcceptedCrossingAndAreTighterThanTheSpheres) {
  for (const char* name : {"1ajj.xyzr", "helix0.xyzr"}) {
    auto run = test::runSesFile(test::dataFile(name), buildOnly());
    ConnollySurface& s = *run.surface;
    s.panel = 0;
    s.prepareRayPanel();
    ASSERT_EQ(s.patchBoxes.size(), s.cells.size()) << name;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> across(-1, 1);
    long accepted = 0;
    // Indexed by patchType, so the type values must stay below 5.
    double boxVolume[5] = {}, sphereVolume[5] = {};
    for (std::size_t c = 0; c < s.cells.size(); ++c) {
      const ConnollyCell& cell = *s.cells[c];
      const std::array<double, 6>& box = s.patchBoxes[c];
      double centre[3] = {0, 0, 0}, radius = 0;
      switch (cell.patchType) {
        case POINT_CELL: {
          const Atom& atom = run.grid->atoms[static_cast<const PointCell&>(cell).atomId];
          for (int d = 0; d < 3; ++d) centre[d] = atom.pos[d];
          radius = atom.radius;
          break;
        }
        case REGULAR_EDGE_CELL:
        case SINGULAR_EDGE_CELL: {
          const auto& edge = static_cast<const EdgeCell&>(cell);
          for (int d = 0; d < 3; ++d) centre[d] = edge.clipCentre[d];
          radius = edge.clipRadius;
          break;
        }
        // Any type not named above is read as a FacetCell; a new kind of patch that is not a facet
        // needs its own case.
        default: {
          const auto& facet = static_cast<const FacetCell&>(cell);
          for (int d = 0; d < 3; ++d) centre[d] = facet.probeCentre[d];
          radius = s.probeRadius();
        }
      }
      double volume = 1;
      // Clamping each side at zero keeps a box inverted along two axes from counting as a positive
      // volume.
      for (int d = 0; d < 3; ++d) volume *= std::max(0.0, box[d + 3] - box[d]);
      boxVolume[cell.patchType] += volume;
      // The volume of the cube around the sphere, (2r)^3: for a radius of 1.4 it is 21.952.
      sphereVolume[cell.patchType] += 8 * radius * radius * radius;
      for (int line = 0; line < 60; ++line) {
        const int axis = line % 3;
        double start[3], direction[3] = {0, 0, 0};
        for (int d = 0; d < 3; ++d) start[d] = centre[d] + across(random) * radius;
        // The line runs from 2r before the centre to 2r past it, so t in [0, 1] spans the whole
        // sphere, which a line through the centre crosses at t = 0.25 and 0.75.
        start[axis] = centre[axis] - 2 * radius;
        direction[axis] = 4 * radius;
        double t[4];
        int count = 0;
        if (!s.intersectPatch(start, direction, cell, t, &count)) continue;
        for (int n = 0; n < count; ++n) {
          const double x[3] = {start[0] + t[n] * direction[0], start[1] + t[n] * direction[1],
                               start[2] + t[n] * direction[2]};
          if (!s.isInsideConnollyCell(cell, x)) continue;
          ++accepted;
          ASSERT_TRUE(inBox(box, x)) << name << " cell " << c << " type " << cell.patchType;
        }
      }
    }
    // Without enough accepted crossings the box check above would pass having tested little.
    EXPECT_GT(accepted, 1000) << name;
    // The ratios compare sums over all patches of a type, so a single patch may exceed them. A
    // type that never occurs fails, as 0 < 0 is false.
    EXPECT_LT(boxVolume[REGULAR_FACET_CELL], 0.6 * sphereVolume[REGULAR_FACET_CELL]) << name;
    EXPECT_LT(boxVolume[REGULAR_EDGE_CELL], 0.8 * sphereVolume[REGULAR_EDGE_CELL]) << name;
    EXPECT_LT(boxVolume[POINT_CELL], 0.8 * sphereVolume[POINT_CELL]) << name;
    s.releaseRayPanel();
  }
}


// Compares raw bytes, so T needs to be trivially copyable and free of padding. Unlike ==, this
// tells 0.0 from -0.0.
template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// What the ray panels share is worked out with whichever panel comes first and on any number of
// workers, and is the same to the bit: the boxes, spheres, arc-plane sizes and circle margin,
// and so each panel's grid and circles.
TEST(PatchBoxes, PanelDataDoesNotDependOnWorkersOrPanelOrder) {
  auto run = test::runSesFile(test::dataFile("1ajj.xyzr"), buildOnly());
  ConnollySurface& s = *run.surface;
  s.buildThreads = 1;
  s.panel = 0;
  s.prepareRayPanel();
  // Copies, not references: the members are released and rebuilt below.
  const auto boxes = s.patchBoxes;
  const auto spheres = s.raySpheres;
  const auto sizes = s.arcPlaneSizes;
  const double margin = s.rayCircleMargin;
  std::vector<std::vector<int>> entries;
  std::vector<std::vector<double>> circles;
  for (int panel = 0; panel < 3; ++panel) {
    s.panel = panel;
    s.prepareRayPanel();
    entries.emplace_back(s.panelGrid.entries.begin(), s.panelGrid.entries.end());
    std::vector<double> flat;
    for (const auto& c : s.panelCircles) flat.insert(flat.end(), {c.row, c.column, c.radius2});
    circles.push_back(flat);
  }
  ASSERT_EQ(sizes.size(), s.cells.size());
  // Enough saddles with a positive size show that the later comparison is not between zeros.
  long saddles = 0;
  for (std::size_t c = 0; c < s.cells.size(); ++c)
    saddles += s.cells[c]->patchType == REGULAR_EDGE_CELL && sizes[c].normal > 0;
  EXPECT_GT(saddles, 100);

  for (int threads : {3, 8}) {
    SCOPED_TRACE(threads);
    // A fresh model state, first built for the last panel.
    s.releaseRayPanel();
    // Once emptied, the boxes can match the reference only if prepareRayPanel fills them again.
    std::vector<std::array<double, 6>>().swap(s.patchBoxes);
    s.buildThreads = threads;
    for (int panel : {2, 0, 1}) {
      s.panel = panel;
      s.prepareRayPanel();
      EXPECT_TRUE(sameBits(s.patchBoxes, boxes));
      EXPECT_TRUE(sameBits(s.raySpheres, spheres));
      ASSERT_EQ(s.arcPlaneSizes.size(), sizes.size());
      for (std::size_t c = 0; c < sizes.size(); ++c) {
        EXPECT_EQ(s.arcPlaneSizes[c].offset, sizes[c].offset);
        EXPECT_EQ(s.arcPlaneSizes[c].normal, sizes[c].normal);
      }
      EXPECT_EQ(s.rayCircleMargin, margin);
      // The reference is looked up by panel number, not by position in the visiting order.
      EXPECT_EQ(std::vector<int>(s.panelGrid.entries.begin(), s.panelGrid.entries.end()), entries[panel]);
      std::vector<double> flat;
      for (const auto& c : s.panelCircles) flat.insert(flat.end(), {c.row, c.column, c.radius2});
      EXPECT_EQ(flat, circles[panel]);
    }
  }
  s.releaseRayPanel();
}

}  // namespace
}  // namespace varnelo
