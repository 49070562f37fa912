/*
 * Casts grid lines through surfaces made of spheres and checks the resulting maps, volumes, edge
 * crossings and boundary points against closed-form geometry or a reference run. castSpheres
 * builds the grid, then a surface that points into it, sets the options, casts, and hands both
 * back as a CastRun for the tests to read. UnpairedLines stands in for the plain surface when a
 * test needs lines whose crossing lists cannot be paired, which drives the re-cast and copy paths.
 * Those tests compare with a clean run of the same sphere, and they clear the run record before
 * the run whose counts they read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/chord_volume.h"
#include "support/spheres_surface.h"
#include "grid/run_record.h"

namespace varnelo {
namespace {

using test::Ball;
using test::SpheresSurface;

// Compares squared lengths with a strict less-than: a point exactly on the sphere is outside, and
// a ball of radius zero contains nothing.
bool contains(const Ball& b, const double p[3]) {
  double d2 = 0;
  for (int n = 0; n < 3; ++n) d2 += (p[n] - b.centre[n]) * (p[n] - b.centre[n]);
  return d2 < b.radius * b.radius;
}

// Takes the grid as well as the ball, so the reference belongs to one particular set of grid lines
// and can be matched far more tightly than the ideal sphere volume.
double exactChordVolume(const KorvaneShared& g, const Ball& s) { return test::chordVolume(g, s.centre, s.radius); }

// The sphere surface, except that chosen grid lines come back with one crossing too many (an
// unpaired list), as a degenerate patch configuration can make a real surface do: either on the
// exact grid line only, so that a re-cast a little off it succeeds, or on every line within
// 0.02 A of it, so that the row's re-casts run out.
class UnpairedLines : public SpheresSurface {
 public:
  struct Line {
    int panel;
    // Selects which set of lines is meant: those through the grid values, or those shifted by
    // -halfSide + rayShiftEpsilon on both axes.
    bool accuratePass;
    int a, b;  // row and column of the line in its panel
    bool always;
  };
  UnpairedLines(KorvaneShared* g, std::vector<Ball> balls, std::vector<Line> lines)
      : SpheresSurface(g, std::move(balls)), lines_(std::move(lines)) {}

  // Lets the real sphere fill the list first, then adds one entry if the ray starts on a chosen
  // line. A line has to match in panel, row and column, so the other rays keep the sphere's own
  // list.
  void intersectRay(const double s[3], const double e[3], IntersectionList& list, int thread) const override {
    SpheresSurface::intersectRay(s, e, list, thread);
    // Axes of a panel's rows and columns. Panel 0 has rows in y and columns in z, so its rays run
    // along x; panel 1 has y and x, with rays along z; panel 2 has z and x, with rays along y.
    static constexpr int kRow[3] = {1, 1, 2}, kColumn[3] = {2, 0, 0};
    for (const Line& line : lines_) {
      if (line.panel != panel) continue;
      const double shift = line.accuratePass ? -grid->halfSide + rayShiftEpsilon : 0.0;
      const double dRow = s[kRow[panel]] - (grid->gridCoordinate(kRow[panel], line.a) + shift);
      const double dColumn = s[kColumn[panel]] - (grid->gridCoordinate(kColumn[panel], line.b) + shift);
      // The exact comparison with zero works only while the sum above gives the same double as the
      // ray's start point. A different order of operations here could miss the line by a rounding
      // error, and the call counts in the tests would drop.
      const bool unpaired =
          line.always ? std::fabs(dRow) <= 0.02 && std::fabs(dColumn) <= 0.02 : dRow == 0 && dColumn == 0;
      if (!unpaired) continue;
      list.emplace_back(0.99999, nullptr);  // beyond the sphere: the list stays sorted
      ++unpairedCalls;
    }
  }

  // Mutable because intersectRay is const, atomic because several casting threads may add to it at
  // once.
  mutable std::atomic<int> unpairedCalls{0};

 private:
  std::vector<Line> lines_;
};

// The surface keeps a raw pointer to the grid, so the grid is declared first and destroyed last.
// Both live on the heap, which keeps that pointer valid when a CastRun is moved or returned.
struct CastRun {
  std::unique_ptr<KorvaneShared> grid;
  std::unique_ptr<SpheresSurface> surface;
};

// Needs at least one sphere, since the padding below reads the first one. The flags eps and status
// go to the grid, accurate and project to the surface, and a non-empty unpaired list switches the
// surface to UnpairedLines.
CastRun castSpheres(const std::vector<Ball>& spheres, double scale, bool eps, bool status, bool accurate,
                    bool project, int threads = 2, const std::vector<UnpairedLines::Line>& unpaired = {}) {
  std::vector<Atom> atoms;
  for (const Ball& s : spheres) {
    Atom a;
    for (int n = 0; n < 3; ++n) a.pos[n] = s.centre[n];
    a.radius = s.radius;
    atoms.push_back(a);
  }
  // Zero-radius dummies; one of them off-centre so that no grid point falls on a sphere.
  while (atoms.size() < 4) {
    // For the sphere of radius 3 at (0.137, -0.211, 0.093) the offsets are 3.37, 3.42 and 3.47,
    // which puts the dummies at (3.507, 3.209, 3.563). They go to the grid only; the surface gets
    // the original spheres.
    Atom dummy = atoms[0];
    dummy.radius = 0;
    for (int n = 0; n < 3; ++n) dummy.pos[n] += spheres[0].radius + 0.37 + 0.05 * n;
    atoms.push_back(dummy);
  }
  CastRun run;
  run.grid = std::make_unique<KorvaneShared>(scale, 80, atoms, eps, status);
  if (unpaired.empty())
    run.surface = std::make_unique<SpheresSurface>(run.grid.get(), spheres);
  else
    run.surface = std::make_unique<UnpairedLines>(run.grid.get(), spheres, unpaired);
  // The options have to be in place before computeGridMaps, which does the casting. The value 5
  // for insideId is what the tests later look for in the epsilon map.
  run.surface->accurateTriangulation = accurate;
  run.surface->projectBGP = project;
  run.surface->insideId = 5;
  run.surface->computeGridMaps(false, 11.4, threads);
  return run;
}

// The tests write its radius out as the literals 3.0 and 27.0 (the radius cubed), so a new radius
// has to be changed there too.
const Ball kOffGridSphere{{0.137, -0.211, 0.093}, 3.0, false};

TEST(RayCasting, SphereVolumeAndPanelsAgree) {
  const CastRun run = castSpheres({kOffGridSphere}, 4, true, true, false, false);
  const double chords = exactChordVolume(*run.grid, kOffGridSphere);
  // Two tolerances for two references: the chord sum must agree almost to rounding, while the
  // ideal volume of 113.10 is only approached by a finite grid and gets 0.3 %, about 0.34.
  EXPECT_NEAR(run.surface->getVolume(), chords, 1e-9 * chords);
  const double exact = 4.0 / 3.0 * M_PI * 27.0;
  EXPECT_NEAR(run.surface->getVolume(), exact, 0.003 * exact);
}

TEST(RayCasting, MapsMatchTheExactInsideTest) {
  const CastRun run = castSpheres({kOffGridSphere}, 2, true, true, false, false);
  const KorvaneShared& g = *run.grid;
  const Ball& s = kOffGridSphere;
  int mismatches = 0, inside = 0;
  for (int k = 0; k < g.nz; ++k)
    for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) {
        const double p[3] = {g.gridX[i], g.gridY[j], g.gridZ[k]};
        const bool in = contains(s, p);
        inside += in;
        mismatches += (g.status(i, j, k) == STATUS_INSIDE) != in;
        // The idebmap is 0 inside and 1 outside, the reverse of what a flag for "inside" would
        // suggest.
        mismatches += (g.idebmap[g.debIndex(i, j, k)] == 0) != in;
        for (int d = 0; d < 3; ++d) {
          double q[3] = {p[0], p[1], p[2]};
          // Epsilon values belong to points half a step from the grid point along axis d, so each
          // of the three is tested at its own position.
          q[d] += g.halfSide;
          mismatches += (g.eps(i, j, k, d) == 5) != contains(s, q);
        }
      }
  // Keeps the test from passing on a map with hardly any inside points.
  EXPECT_GT(inside, 100);
  EXPECT_EQ(mismatches, 0);
}

TEST(RayCasting, StatusOnlyRunCastsPanelZeroAlone) {
  const CastRun run = castSpheres({kOffGridSphere}, 4, false, true, false, false);
  const double exact = 4.0 / 3.0 * M_PI * 27.0;
  EXPECT_NEAR(run.surface->getVolume(), exact, 0.005 * exact);
}

TEST(RayCasting, AccuratePassStoresCrossingsOnTheSurface) {
  const CastRun run = castSpheres({kOffGridSphere}, 2, true, true, true, false);
  const KorvaneShared& g = *run.grid;
  const SpheresSurface& s = *run.surface;
  EXPECT_GT(s.edgeIntersectionsX.size(), 0u);
  EXPECT_GT(s.edgeIntersectionsY.size(), 0u);
  EXPECT_GT(s.edgeIntersectionsZ.size(), 0u);
  int wrongVertices = 0, stored = 0, offSurface = 0;
  for (int i = 0; i < g.nx; ++i)
    for (int j = 0; j < g.ny; ++j)
      for (int k = 0; k < g.nz; ++k) {
        // Lattice vertices lie half a step below the grid point of the same index on all three
        // axes.
        const double lattice[3] = {g.gridX[i] - g.halfSide, g.gridY[j] - g.halfSide, g.gridZ[k] - g.halfSide};
        wrongVertices += (s.dualVertexOutside(i, j, k) == 0) != contains(kOffGridSphere, lattice);
        for (const EdgeCrossings* c : {&s.edgeIntersectionsX, &s.edgeIntersectionsY, &s.edgeIntersectionsZ}) {
          // A null result means that no crossing is stored for this edge, which is the normal case
          // away from the surface.
          const EdgeCrossings::Point* p = c->find(i, j, k);
          if (!p) continue;
          ++stored;
          double r2 = 0;
          for (int n = 0; n < 3; ++n) r2 += ((*p)[n] - kOffGridSphere.centre[n]) * ((*p)[n] - kOffGridSphere.centre[n]);
          offSurface += std::fabs(std::sqrt(r2) - 3.0) > 1e-9;
        }
      }
  EXPECT_EQ(wrongVertices, 0);
  EXPECT_GT(stored, 0);
  EXPECT_EQ(offSurface, 0);
}

TEST(RayCasting, NeitherMapWithAccuratePassUsesSecondPassVolume) {
  // With both maps switched off, the volume has to come from the accurate pass.
  const CastRun run = castSpheres({kOffGridSphere}, 4, false, false, true, false);
  const double exact = 4.0 / 3.0 * M_PI * 27.0;
  EXPECT_NEAR(run.surface->getVolume(), exact, 0.005 * exact);
}

TEST(RayCasting, SurfaceThatIsMissedLeavesAllocationValues) {
  // A sphere placed far outside the grid: no line meets it.
  std::vector<Atom> atoms(4);
  for (int n = 0; n < 4; ++n) {
    atoms[n].pos[0] = n;
    atoms[n].radius = 1;
  }
  KorvaneShared grid(2, 80, atoms, true, true);
  SpheresSurface surface(&grid, {Ball{{100, 100, 100}, 1, false}});
  surface.projectBGP = false;
  surface.accurateTriangulation = false;
  testing::internal::CaptureStdout();
  surface.computeGridMaps(false, 11.4, 3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Approximated 0 rays (0.00000 %)"), std::string::npos) << out;
  // Exact equality is intended: with no line meeting the sphere, nothing may be added to the
  // volume.
  EXPECT_EQ(surface.getVolume(), 0.0);
  for (int v : grid.epsmap) ASSERT_EQ(v, 0);
  for (std::size_t n = 0; n < grid.status.size(); ++n) ASSERT_EQ(grid.status.data()[n], STATUS_UNCLASSIFIED);
}

TEST(RayCasting, FilledCavitiesAreInsideInTheIdebmap) {
  // A ball of radius 4 with a small void: the void is filled and must read as inside everywhere.
  KorvaneShared grid(2, 80, test::boxAtoms(-4.6, 4.7), true, true);
  // The void's centre is 0.32 from the ball's, and 0.32 + 1.3 is well below 4, so it is fully
  // enclosed and forms exactly one cavity.
  SpheresSurface surface(&grid, {Ball{{0.1, 0.05, -0.1}, 4.0, false}, Ball{{0.3, 0.2, 0.1}, 1.3, true}});
  surface.projectBGP = false;
  surface.accurateTriangulation = false;
  surface.insideId = 5;
  testing::internal::CaptureStdout();
  test::castRays(surface, true, 100.0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(grid.cavityPoints.size(), 1u);
  ASSERT_TRUE(grid.cavityFilled[0]);
  for (const GridIndex& p : grid.cavityPoints[0]) {
    EXPECT_EQ(grid.idebmap[grid.debIndex(p[0], p[1], p[2])], 0);
    // The status map still tells the filled cavity apart from the inside, although the idebmap
    // merges the two.
    EXPECT_EQ(grid.status(p[0], p[1], p[2]), STATUS_FIRST_CAVITY);
  }
  // The grid corner must stay outside, otherwise an idebmap of nothing but zeros would pass.
  EXPECT_EQ(grid.idebmap[grid.debIndex(0, 0, 0)], 1);
}

TEST(BoundaryGridPoints, ProjectedOnTheSphereWithUnitNormals) {
  const CastRun run = castSpheres({kOffGridSphere}, 4, true, true, false, true, 3);
  const KorvaneShared& g = *run.grid;
  ASSERT_GT(g.nbgp, 100);
  int previous = -1;
  for (int n = 0; n < g.nbgp; ++n) {
    const int i = g.ibgp[3 * n], j = g.ibgp[3 * n + 1], k = g.ibgp[3 * n + 2];
    ASSERT_GE(i, 1);
    ASSERT_GE(j, 1);
    ASSERT_GE(k, 1);
    // With nx = ny = 10, point (2, 3, 1) gets (1 * 10 + 3) * 10 + 2 = 132. Strictly rising values
    // prove both the sorting and the absence of duplicates, even with three threads.
    const int order = (k * g.ny + j) * g.nx + i;  // i fastest, then j, then k
    ASSERT_GT(order, previous);
    previous = order;
    double r2 = 0, n2 = 0;
    for (int c = 0; c < 3; ++c) {
      r2 += std::pow(g.scspos[3 * n + c] - kOffGridSphere.centre[c], 2);
      n2 += g.scsnor[3 * n + c] * g.scsnor[3 * n + c];
    }
    ASSERT_NEAR(std::sqrt(r2), 3.0, 1e-9);
    ASSERT_NEAR(n2, 1.0, 1e-12);
  }
}

// Index of the grid value nearest to x along axis d.
int nearest(const KorvaneShared& g, int d, double x) {
  // There is no clamping, so x has to lie within the grid. With a minimum of -5 and a step of 0.5,
  // x = 0.137 gives 10.27 and so index 10.
  return static_cast<int>(std::lround((x - g.axisMin(d)) / g.side));
}

// Every stored lattice-edge crossing of the three panels, in lattice order.
std::vector<std::array<double, 3>> storedCrossings(const CastRun& run) {
  // The order comes from the loops and not from the order of storing, so the lists of two runs can
  // be compared entry by entry.
  std::vector<std::array<double, 3>> points;
  const KorvaneShared& g = *run.grid;
  const SpheresSurface& s = *run.surface;
  for (const EdgeCrossings* c : {&s.edgeIntersectionsX, &s.edgeIntersectionsY, &s.edgeIntersectionsZ})
    for (int i = 0; i < g.nx; ++i)
      for (int j = 0; j < g.ny; ++j)
        for (int k = 0; k < g.nz; ++k)
          if (const EdgeCrossings::Point* p = c->find(i, j, k)) points.push_back(*p);
  return points;
}

TEST(RayCasting, UnpairedLinesAreRecastCloseByAndReproducibly) {
  // One line near the sphere's centre in each panel and pass; re-cast lines within 0.01 A of
  // it cross the sphere at nearly the same points, so the maps must be those of a clean run.
  const Ball& s = kOffGridSphere;
  const CastRun clean = castSpheres({s}, 2, true, true, true, false, 1);
  const KorvaneShared& g = *clean.grid;
  static constexpr int kRow[3] = {1, 1, 2}, kColumn[3] = {2, 0, 0};
  std::vector<UnpairedLines::Line> lines;
  // Three panels times two passes make the six lines counted below. Since always is false, the
  // first re-cast leaves the exact line and pairs up, giving one unpaired call per line and no
  // copies.
  for (int panel = 0; panel < 3; ++panel)
    for (bool accurate : {false, true})
      lines.push_back({panel, accurate, nearest(g, kRow[panel], s.centre[kRow[panel]]),
                       nearest(g, kColumn[panel], s.centre[kColumn[panel]]), false});

  std::vector<std::array<double, 3>> firstCrossings;
  for (int threads : {1, 4}) {
    clearRunRecord();
    testing::internal::CaptureStdout();
    const CastRun run = castSpheres({s}, 2, true, true, true, false, threads, lines);
    const std::string out = testing::internal::GetCapturedStdout();
    // The cast is valid because a non-empty line list made castSpheres create an UnpairedLines.
    EXPECT_EQ(static_cast<const UnpairedLines&>(*run.surface).unpairedCalls, 6);
    EXPECT_NE(out.find("Approximated 6 rays"), std::string::npos) << out;
    EXPECT_EQ(recordedCount("approximated_rays"), 6);
    EXPECT_EQ(recordedCount("recast_lines"), 6);
    EXPECT_EQ(recordedCount("copied_lines"), 0);
    EXPECT_EQ(run.grid->epsmap, clean.grid->epsmap) << threads;
    EXPECT_EQ(run.grid->idebmap, clean.grid->idebmap) << threads;
    EXPECT_TRUE(std::equal(run.grid->status.data(), run.grid->status.data() + g.status.size(), g.status.data()));
    EXPECT_TRUE(std::equal(run.surface->dualVertexOutside.data(),
                           run.surface->dualVertexOutside.data() + clean.surface->dualVertexOutside.size(),
                           clean.surface->dualVertexOutside.data()));
    EXPECT_NEAR(run.surface->getVolume(), clean.surface->getVolume(), 1e-6 * clean.surface->getVolume());

    // The re-cast crossings sit on the line's own lattice edges, next to the clean ones.
    const std::vector<std::array<double, 3>> crossings = storedCrossings(run), reference = storedCrossings(clean);
    // Has to stop the test on a mismatch, because the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(crossings.size(), reference.size());
    int moved = 0;
    for (std::size_t n = 0; n < crossings.size(); ++n)
      for (int c = 0; c < 3; ++c) {
        // Near the centre the surface is almost perpendicular to the ray, so a small sideways
        // shift hardly moves the crossing: from 0.10 to 0.11 off the axis, the half chord only
        // goes from 2.9983 to 2.9980.
        EXPECT_NEAR(crossings[n][c], reference[n][c], 1e-3) << n;
        moved += crossings[n][c] != reference[n][c];
      }
    EXPECT_GT(moved, 0);  // the re-cast lines' own crossings
    // The offsets depend on the line alone: any thread count gives the same points.
    if (firstCrossings.empty())
      firstCrossings = crossings;
    else
      EXPECT_EQ(crossings, firstCrossings);
  }
}

TEST(RayCasting, LineThatStaysUnpairedCopiesItsNeighbour) {
  const Ball& s = kOffGridSphere;
  const CastRun clean = castSpheres({s}, 2, true, true, false, false, 3);
  const KorvaneShared& g = *clean.grid;
  // Off the centre, where neighbouring lines have chords of clearly different lengths.
  const int a = nearest(g, 1, s.centre[1]), b = nearest(g, 2, s.centre[2] + 2.2);
  clearRunRecord();
  testing::internal::CaptureStdout();
  // With always set, re-casts within 0.02 A are spoiled as well, so the line uses up its attempts
  // and has to be copied.
  const CastRun run = castSpheres({s}, 2, true, true, false, false, 3, {{0, false, a, b, true}});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(static_cast<const UnpairedLines&>(*run.surface).unpairedCalls, 101);  // the cast and 100 re-casts
  EXPECT_NE(out.find("Approximated 1 rays"), std::string::npos) << out;
  EXPECT_EQ(recordedCount("approximated_rays"), 1);
  EXPECT_EQ(recordedCount("recast_lines"), 1);
  EXPECT_EQ(recordedCount("copied_lines"), 1);
  int differsInCleanRun = 0;
  for (int i = 0; i < g.nx; ++i) {
    // The source of the copy is the line one column lower, which in panel 0 means one step down in
    // z.
    EXPECT_EQ(run.grid->eps(i, a, b, 0), run.grid->eps(i, a, b - 1, 0)) << i;
    EXPECT_EQ(run.grid->status(i, a, b), run.grid->status(i, a, b - 1)) << i;
    differsInCleanRun += clean.grid->eps(i, a, b, 0) != clean.grid->eps(i, a, b - 1, 0);
  }
  // The half chord is 2.04 at 2.2 from the centre but 2.47 at 1.7, so the neighbours really differ
  // in the clean run.
  EXPECT_GT(differsInCleanRun, 0);  // so the copy shows
  // Every other line is untouched.
  for (int k = 0; k < g.nz; ++k)
    for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i)
        if (j != a || k != b) {
          // Direction 0 is the one along x, the direction of panel 0's rays.
          ASSERT_EQ(run.grid->eps(i, j, k, 0), clean.grid->eps(i, j, k, 0));
        }
}

TEST(RayCasting, MapsDoNotDependOnTheThreadCount) {
  // The centres are 2.82 apart with radii 3 and 2, so the spheres overlap without either
  // containing the other, and some lines meet both.
  const std::vector<Ball> spheres = {kOffGridSphere, Ball{{2.5, 1.1, -0.7}, 2.0, false}};
  const CastRun one = castSpheres(spheres, 2, true, true, true, true, 1);
  for (int threads : {2, 15}) {
    const CastRun many = castSpheres(spheres, 2, true, true, true, true, threads);
    EXPECT_EQ(one.grid->epsmap, many.grid->epsmap) << threads;
    EXPECT_EQ(one.grid->idebmap, many.grid->idebmap) << threads;
    EXPECT_EQ(one.grid->ibgp, many.grid->ibgp) << threads;
    EXPECT_EQ(one.grid->scspos, many.grid->scspos) << threads;
    // The volume may differ by a few units in the last place, unlike the maps and projected
    // points, which must be identical.
    EXPECT_DOUBLE_EQ(one.surface->getVolume(), many.surface->getVolume()) << threads;
    EXPECT_EQ(one.surface->edgeIntersectionsX.size(), many.surface->edgeIntersectionsX.size()) << threads;
  }
}

}  // namespace
}  // namespace varnelo
