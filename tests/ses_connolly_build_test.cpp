// Construction of the solvent-excluded surface from the alpha complex: which cells, in which
// order, with which geometry; degenerate molecules; the capacity limits; the POV-Ray scene.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>

#include "grid/error.h"
#include "ses/alpha_complex.h"
#include "surface/auxiliary_grid_size.h"
#include "surface/panel_axes.h"
#include "ses_exact_body.h"
#include "ses_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::atomAt;
using test::countType;
using test::padded;
using test::runSes;
using test::runSesFile;
using test::SesOptions;

// Builds solvent-excluded surfaces of small molecules whose cells can be worked out by hand, and
// checks the number, order, links and geometry of those cells. Most tests go through a helper that
// returns the grid, the surface and the printed output together; those that need only the cells
// switch ray casting off. Tests that make the grid themselves reset the random sequence first.
// Volumes are compared with an exact body computed from the grid's atoms. The remaining tests
// cover the serial and concurrent alpha complex, the capacity errors, the text of the POV-Ray
// scene and the grids that list patches by place.
double distance(const double a[3], const double b[3]) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// For tests that look only at cells: without the cast they must not ask for a volume.
SesOptions buildOnly() {
  SesOptions o;
  o.cast = false;
  return o;
}

// Probes touch their three atoms and no atom overlaps them.
void expectProbesTouchTheirAtoms(const test::SesRun& run) {
  const double rp = run.surface->probeRadius();
  const auto& atoms = run.grid->atoms;
  for (const auto& cell : run.surface->cells) {
    // Relies on the facet types having the highest values in the enumeration, so everything below
    // them is a point or an edge cell.
    if (cell->patchType < REGULAR_FACET_CELL) continue;
    const auto& f = static_cast<const FacetCell&>(*cell);
    for (int a : f.atomIds) ASSERT_NEAR(distance(f.probeCentre, atoms[a].pos), atoms[a].radius + rp, 1e-7);
    // The loop includes the three atoms the probe touches. Their distance equals radius plus probe
    // radius up to rounding, hence the slack of 1e-6.
    for (const Atom& atom : atoms) ASSERT_GT(distance(f.probeCentre, atom.pos), atom.radius + rp - 1e-6);
  }
}

TEST(SesBuild, TetrahedronGivesFourAtomsFourProbesSixTori) {
  const auto run = runSesFile(test::dataFile("tetra4.xyzr"), buildOnly());
  const ConnollySurface& s = *run.surface;
  ASSERT_EQ(s.cells.size(), 14u);
  for (int c = 0; c < 14; ++c) {
    // Four point cells at 0 to 3, four facet cells at 4 to 7 and six edge cells at 8 to 13, one
    // for each vertex, face and edge of the tetrahedron.
    const int expected = c < 4 ? POINT_CELL : (c < 8 ? REGULAR_FACET_CELL : REGULAR_EDGE_CELL);
    EXPECT_EQ(s.cells[c]->patchType, expected) << c;
  }
  EXPECT_EQ(s.delPointCount, 4);
  EXPECT_EQ(s.regularDelFacetCount, 4);
  EXPECT_EQ(s.regularDelEdgeCount, 6);
  for (int c = 8; c < 14; ++c) {
    const auto& e = static_cast<const EdgeCell&>(*s.cells[c]);
    EXPECT_TRUE(e.arcPlanes.empty());  // bounded by the probes of its two facets
    EXPECT_FALSE(e.selfIntersecting);
  }
  for (int a = 0; a < 4; ++a) {
    ASSERT_NE(s.atomToPointCell[a], nullptr);
    // Each vertex of a tetrahedron lies on three of its six edges and on three of its four faces.
    EXPECT_EQ(s.atomToPointCell[a]->tori.size(), 3u);
    EXPECT_EQ(s.atomToPointCell[a]->probes.size(), 3u);
  }
  // Each probe stands outside its face, away from the fourth atom.
  for (int c = 4; c < 8; ++c) {
    const auto& f = static_cast<const FacetCell&>(*s.cells[c]);
    // The four atom indices add up to 6, so taking away the three of the face leaves the missing
    // one: for face 0, 1, 3 it is 6 - 4 = 2.
    int fourth = 0 + 1 + 2 + 3 - f.atomIds[0] - f.atomIds[1] - f.atomIds[2];
    EXPECT_GT(distance(f.probeCentre, run.grid->atoms[fourth].pos), 3.0);
  }
  expectProbesTouchTheirAtoms(run);
  testing::internal::CaptureStdout();
  run.surface->reportSummary();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n <<INFO>> Probe Radius value 1.4\n <<INFO>> Number of ses cells -> 14"
            "\n <<INFO>> Number of del_point cells -> 4\n <<INFO>> Number of regular del_edge cells -> 6"
            "\n <<INFO>> Number of singular del_edge cells -> 0\n <<INFO>> Number of regular del_facet cells -> 4"
            "\n <<INFO>> Number of singular del_facet cells -> 0");
}

TEST(SesBuild, DistantPairsGiveFullTorusRings) {
  // Inside a pair the centres are about 3 apart, so a probe of radius 1.4 can touch both atoms.
  // The pairs are 17 apart at their nearest, too far for one probe to touch both. That leaves four
  // point cells and one ring for each pair, six cells in all.
  const auto run = runSes({atomAt(0, 0, 0, 1.5), atomAt(3, 0.1, 0, 1.5), atomAt(20, 0, 0.3, 1.5), atomAt(23, 0.2, 0, 1.5)},
                          buildOnly());
  const ConnollySurface& s = *run.surface;
  EXPECT_EQ(s.delPointCount, 4);
  EXPECT_EQ(s.singularDelEdgeCount, 2);
  EXPECT_EQ(s.cells.size(), 6u);
  for (const auto& cell : s.cells) {
    if (cell->patchType != SINGULAR_EDGE_CELL) continue;
    const auto& e = static_cast<const EdgeCell&>(*cell);
    // No third atom stops the probe on its way round the pair, so the ring is complete and has no
    // planes to cut it.
    EXPECT_TRUE(e.arcPlanes.empty());
    EXPECT_FALSE(e.arcMode);
  }
}

TEST(SesBuild, NarrowNeckGivesASpindleTorus) {
  // w = 2.4^2, half distance 2.1: R^2 = 5.76 - 4.41 = 1.35 < 1.4^2.
  const auto run = runSes(padded({atomAt(0, 0, 0, 1), atomAt(4.2, 0, 0, 1)}), buildOnly());
  ASSERT_EQ(countType(*run.surface, SINGULAR_EDGE_CELL), 1);
  // Edge cells come last in the list and there is exactly one here, so the last cell is the ring.
  const auto& e = static_cast<const EdgeCell&>(*run.surface->cells.back());
  EXPECT_TRUE(e.selfIntersecting);
  EXPECT_NEAR(e.torusRadius, std::sqrt(1.35), 1e-4);
  // The probe circle crosses the axis at this height above and below the centre: the square root
  // of 1.96 - 1.35 = 0.61, about 0.78. The expected value is taken from the stored torus radius,
  // which is why the tolerance can be so tight.
  EXPECT_NEAR(e.spindleHalfHeight, std::sqrt(1.96 - e.torusRadius * e.torusRadius), 1e-12);
}

// Three atoms in a triangle: the probe can pass on both sides, so the facet is singular, with
// one probe on each side. Alone (the triangulation is planar) and with a distant fourth atom.
TEST(SesBuild, IsolatedTriangleGivesTwinProbes) {
  const std::vector<Atom> triangle = {atomAt(0, 0, 0, 1.5), atomAt(3.5, 0, 0.1, 1.5), atomAt(1.7, 3.0, -0.1, 1.5)};
  std::vector<Atom> withFar = triangle;
  withFar.push_back(atomAt(1, 1, 12, 1.5));
  for (const auto& atoms : {padded(triangle), withFar}) {
    // Ray casting stays on here, because the volume is compared at the end.
    SesOptions o;
    o.scale = 3;
    const auto run = runSes(atoms, o);
    const ConnollySurface& s = *run.surface;
    // The facet is counted once although it makes two cells, one for each probe.
    EXPECT_EQ(s.singularDelFacetCount, 1);
    ASSERT_EQ(countType(s, SINGULAR_FACET_CELL), 2);
    EXPECT_EQ(s.regularDelEdgeCount, 3);
    // Facet cells follow the point cells directly, so the count of point cells is the index of the
    // first probe.
    const int first = s.delPointCount;
    const auto& p = static_cast<const FacetCell&>(*s.cells[first]);
    const auto& q = static_cast<const FacetCell&>(*s.cells[first + 1]);
    // The links have to run both ways, each probe naming the other as its twin.
    EXPECT_EQ(p.twin, &q);
    EXPECT_EQ(q.twin, &p);
    EXPECT_TRUE(p.selfIntersecting && q.selfIntersecting);
    expectProbesTouchTheirAtoms(run);
    testing::internal::CaptureStdout();
    run.surface->reportSummary();
    const std::string summary = testing::internal::GetCapturedStdout();
    EXPECT_NE(summary.find("Number of singular del_facet cells -> 1"), std::string::npos);
    // The exact body takes its atoms from the grid, not from the input list, and is measured on
    // that same grid, so both volumes refer to the same positions and rays. The tolerance is
    // relative, one part in ten thousand.
    const double exact = test::ExactSesBody(run.grid->atoms, 1.4).chordVolume(*run.grid);
    EXPECT_NEAR(s.getVolume(), exact, 1e-4 * exact) << atoms.size();
  }
}

TEST(SesBuild, ProteinProbesAndToriAreConsistent) {
  const auto run = runSesFile(test::dataFile("helix0.xyzr"), buildOnly());
  const ConnollySurface& s = *run.surface;
  expectProbesTouchTheirAtoms(run);
  // Cells come as point cells, then facet cells, then edge cells.
  int phase = 0;
  for (const auto& cell : s.cells) {
    // The numeric order of the types is not the order of the list: facets have the highest values
    // but stand in the middle. The types are therefore mapped to phases 0, 1 and 2, and the phase
    // may never go down.
    const int kind = cell->patchType == POINT_CELL ? 0 : (cell->patchType >= REGULAR_FACET_CELL ? 1 : 2);
    ASSERT_GE(kind, phase);
    phase = kind;
  }
  for (const auto& cell : s.cells) {
    if (cell->patchType != REGULAR_EDGE_CELL) continue;
    const auto& e = static_cast<const EdgeCell&>(*cell);
    // Each arc has one mode and two planes, so three arcs would give three modes and six planes.
    // An edge that keeps its single arc in arcPlane1 and arcPlane2 has both lists empty, and 0
    // equals 0.
    EXPECT_EQ(e.arcPlanes.size(), 2 * e.arcModes.size());
    // Every arc plane contains the torus axis (through both atom centres).
    auto planes = e.arcPlanes;
    if (planes.empty()) planes = {e.arcPlane1, e.arcPlane2};
    // A plane on which both centres have the value zero contains the whole line through them.
    for (const Plane& plane : planes)
      for (int a : e.atomIds) EXPECT_NEAR(planeValue(plane, run.grid->atoms[a].pos), 0, 1e-6);
  }
}

// The concurrent triangulation of a large input gives the serial one's complex, entry for entry:
// a molecule, and a lattice, whose cospherical atoms make CGAL break ties symbolically.
TEST(SesAlphaComplex, ParallelBuildEqualsTheSerialOne) {
  std::vector<Atom> molecule;
  // Three copies of the molecule, 90 apart along x, bring the input over the size required below.
  for (int c = 0; c < 3; ++c) {
    std::ifstream in(test::dataFile("mache.xyzr"));
    double x, y, z, r;
    while (in >> x >> y >> z >> r) molecule.push_back(atomAt(x + 90.0 * c, y, z, r));
  }
  std::vector<Atom> lattice;
  // 30 * 30 * 25 gives 22500 atoms.
  for (int i = 0; i < 30; ++i)
    for (int j = 0; j < 30; ++j)
      for (int k = 0; k < 25; ++k) lattice.push_back(atomAt(3.0 * i, 3.0 * j, 3.0 * k, 1.6));
  for (const std::vector<Atom>* atoms : {&molecule, &lattice}) {
    SCOPED_TRACE(atoms == &molecule ? "molecule" : "lattice");
    ASSERT_GE(atoms->size(), 20000u);  // many chunks of work and lock cells
    // The one-thread result is the reference. The entries are compared by index, so a complex with
    // the same simplices in another order would fail.
    const AlphaComplex serial = computeAlphaComplex(*atoms, 1.4, {}, 1);
    const AlphaComplex parallel = computeAlphaComplex(*atoms, 1.4, {}, 4, 1);  // inserted concurrently
    EXPECT_EQ(parallel.dimension, serial.dimension);
    ASSERT_EQ(parallel.vertices.size(), serial.vertices.size());
    // Makes sure the loops below have something to compare.
    ASSERT_GT(serial.vertices.size(), 1000u);
    for (std::size_t v = 0; v < serial.vertices.size(); ++v) {
      EXPECT_EQ(parallel.vertices[v].atom, serial.vertices[v].atom);
      EXPECT_EQ(parallel.vertices[v].classification, serial.vertices[v].classification);
      EXPECT_EQ(parallel.vertices[v].interiorEdges, serial.vertices[v].interiorEdges);
    }
    ASSERT_EQ(parallel.edges.size(), serial.edges.size());
    for (std::size_t e = 0; e < serial.edges.size(); ++e) {
      // The order of the two atoms within an edge has to agree too, not just the pair.
      EXPECT_EQ(parallel.edges[e].atoms[0], serial.edges[e].atoms[0]);
      EXPECT_EQ(parallel.edges[e].atoms[1], serial.edges[e].atoms[1]);
      EXPECT_EQ(parallel.edges[e].classification, serial.edges[e].classification);
    }
    ASSERT_EQ(parallel.facets.size(), serial.facets.size());
    for (std::size_t f = 0; f < serial.facets.size(); ++f) {
      for (int k = 0; k < 3; ++k) EXPECT_EQ(parallel.facets[f].atoms[k], serial.facets[f].atoms[k]);
      EXPECT_EQ(parallel.facets[f].oddIndex, serial.facets[f].oddIndex);
      EXPECT_EQ(parallel.facets[f].classification, serial.facets[f].classification);
    }
  }
}

// One molecule of the table below, with the name printed on failure and the probe radius to build
// it with.
struct Degenerate {
  const char* name;
  std::vector<Atom> atoms;
  double probeRadius;
};

TEST(SesBuild, DegenerateMoleculesMatchTheirExactChords) {
  std::vector<Atom> chain;
  for (int n = 0; n < 5; ++n) chain.push_back(atomAt(2.5 * n, 0, 0, 1.6));
  // Each case takes away something a general position would offer: two centres that coincide,
  // centres on one line that span no triangle, an atom wholly inside another (0.62 from its
  // centre, and 0.62 + 1 is less than 3), and a probe of radius 10 around a molecule only a few
  // units wide.
  const Degenerate cases[] = {
      {"two identical atoms", {atomAt(0, 0, 0, 1.6), atomAt(0, 0, 0, 1.6), atomAt(2.6, 0.3, 0, 1.5), atomAt(1, 2.2, 0.4, 1.4)}, 1.4},
      {"collinear chain", chain, 1.4},
      {"atom buried in another", padded({atomAt(0, 0, 0, 3), atomAt(0.5, 0.3, 0.2, 1)}), 1.4},
      {"probe larger than the molecule", test::padded({atomAt(0.884, 0.884, 0.884, 1.6), atomAt(0.884, -0.884, -0.884, 1.6),
                                                       atomAt(-0.884, 0.884, -0.884, 1.6), atomAt(-0.884, -0.884, 0.884, 1.6)}),
       10},
  };
  for (const Degenerate& c : cases) {
    SesOptions o;
    o.scale = 3;
    o.probeRadius = c.probeRadius;
    // Projection is switched on as well, so that the boundary grid points can be counted at the
    // end.
    o.project = true;
    const auto run = runSes(c.atoms, o);
    const double exact = test::ExactSesBody(run.grid->atoms, c.probeRadius).chordVolume(*run.grid);
    // A zero volume would make the relative tolerance below zero too, so the reference must be
    // positive first.
    EXPECT_GT(exact, 0) << c.name;
    EXPECT_NEAR(run.surface->getVolume(), exact, 1e-4 * exact) << c.name;
    EXPECT_GT(run.grid->nbgp, 0) << c.name;
  }
}

// Equal spacing puts many centres on common spheres and planes, where the triangulation has no
// unique answer.
TEST(SesBuild, AtomsOnALatticeDoNotBreakTheBuild) {
  std::vector<Atom> lattice;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) lattice.push_back(atomAt(3.0 * i, 3.0 * j, 3.0 * k, 1.6));
  SesOptions o;
  o.scale = 2;
  o.project = true;
  const auto run = runSes(lattice, o);
  // acos(-1) is pi, so one atom has a volume of about 17.2.
  const double atomVolume = 4.0 / 3.0 * std::acos(-1.0) * std::pow(1.6, 3);
  // More than the atoms (which overlap little), less than their bounding box.
  EXPECT_GT(run.surface->getVolume(), 27 * atomVolume * 0.9);
  // The centres span 6 and a radius of 1.6 sticks out on both sides, so the box has a side of 9.2
  // and a volume of about 779. The lower bound is about 417.
  EXPECT_LT(run.surface->getVolume(), std::pow(6 + 3.2, 3));
  // The widest gap on a face lies between four atoms. Its middle is 2.12 from each centre, which
  // leaves 0.52 beyond the radius of 1.6, too narrow for a probe of 1.4. No probe gets in to touch
  // the centre atom, and 26 of the 27 keep a point cell.
  EXPECT_EQ(run.surface->delPointCount, 26);  // the centre atom is buried
  EXPECT_NE(run.output.find("Approximated 0 rays"), std::string::npos);
}

TEST(SesBuild, FullAuxiliaryCellsThrowUnlessTheCapacityIsUnset) {
  const std::vector<Atom> atoms = padded({atomAt(0, 0, 0, 1.5), atomAt(2.5, 0.3, 0.1, 1.5)});
  resetRandomUniform();
  KorvaneShared grid(3, 80, atoms, true, true);
  ConnollySurface s(&grid);
  s.buildSurface();
  // Sets the limit for one of the two grids, fills that grid and returns the error text, or an
  // empty string if nothing was thrown. All calls share one surface, so a refused attempt must
  // leave it fit for the next.
  auto errorOf = [&](unsigned capacity, bool panel) -> std::string {
    try {
      if (panel) {
        s.maxPatchesPerAux2DCell = capacity;
        s.prepareRayPanel();
      } else {
        s.maxPatchesPerAuxCell = capacity;
        s.prepareProjection();
      }
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(errorOf(2, true),
            "Number of connolly cells is superior to maximum allowed, please increase "
            "Max_ses_patches_per_auxiliary_grid_2d_cell");
  EXPECT_EQ(errorOf(2, false),
            "Number of connolly cells is superior to maximum allowed, please increase "
            "Max_ses_patches_per_auxiliary_grid_cell");
  // Goes last because the count below needs a filled grid: the second of these calls leaves
  // auxGrid complete.
  EXPECT_EQ(errorOf(UNLIMITED_CELL_CAPACITY, true), "");
  EXPECT_EQ(errorOf(UNLIMITED_CELL_CAPACITY, false), "");
  // Every patch is listed: the fullest cell holds more than the refused capacity.
  std::size_t largest = 0;
  for (std::size_t b = 0; b < s.auxGrid.bucketCount(); ++b) largest = std::max(largest, s.auxGrid.count(b));
  // Shows that the limit of 2 was refused for good reason.
  EXPECT_GT(largest, 2u);
}

// Zero-radius atoms spread evenly over a small sphere: every hull facet is regular and its probe
// (which touches the points at distance rp) crosses the plane of its three atoms, so every probe
// is registered, all in the one cell of the self-intersection grid (rmaxdim 2.4 < 2 rp / 1.3).
std::vector<Atom> pointsOnASphere(int n) {
  std::vector<Atom> atoms;
  for (int k = 0; k < n; ++k) {
    // The heights are the middles of n equal slices of the unit sphere, so no point falls on a
    // pole and r stays above zero. For n = 26 the first point has z = 1 - 1/26 = 0.962 and r =
    // 0.275. The angle grows by a constant step from point to point.
    const double z = 1 - 2 * (k + 0.5) / n, r = std::sqrt(1 - z * z), phi = k * 2.399963;
    atoms.push_back(atomAt(1.2 * r * std::cos(phi), 1.2 * r * std::sin(phi), 1.2 * z, 0));
  }
  return atoms;
}

TEST(SesBuild, FullSelfIntersectionCellEndsTheRun) {
  // 26 points: 2 * 26 - 4 = 48 hull facets, within the capacity of 49 probes per cell.
  const auto fits = runSes(pointsOnASphere(26), buildOnly());
  // A closed hull of triangles over n points has 2n - 4 faces. That number is even, so the limit
  // of 49 is never met exactly: 26 points give 48 and 27 points give 50.
  EXPECT_EQ(fits.surface->regularDelFacetCount, 48);
  EXPECT_NE(fits.output.find("\n <<INFO>> Checking 48 probes for self intersections...ok!"), std::string::npos)
      << fits.output;
  // 27 points: 50 probes in the cell.
  testing::internal::CaptureStdout();
  resetRandomUniform();
  KorvaneShared grid(2, 80, pointsOnASphere(27), false, false);
  ConnollySurface s(&grid);
  // The capture opened above is still running when the build throws. Catching the error here lets
  // the test close it; left open, it would break the next capture.
  try {
    s.buildSurface();
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Increase MAX_PROBES");
  }
  // Ends the capture on both paths, with or without an error.
  testing::internal::GetCapturedStdout();
  // The build stopped before its tori: the cells it made are there, with no empty slot.
  EXPECT_EQ(countType(s, POINT_CELL), 27);
  for (const auto& cell : s.cells) EXPECT_NE(cell, nullptr);
}

TEST(SesPovRay, SceneOfOneAtom) {
  test::ScratchDirectory scratch;
  {
    // The first run leaves savePovRay alone and must write no scene.
    const auto run = runSes(padded({atomAt(0, 0, 0, 2)}), buildOnly());
    EXPECT_FALSE(test::fileExists(scratch.file("connolly.pov")));
  }
  resetRandomUniform();
  testing::internal::CaptureStdout();
  KorvaneShared grid(2, 80, padded({atomAt(0, 0, 0, 2)}), false, false);
  ConnollySurface s(&grid);
  s.savePovRay = true;
  s.buildSurface();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n <<INFO>> Saving surface in Pov-Ray in connolly.pov...ok!"), std::string::npos);
  // The expected text is made from the position the grid holds, since that is what the surface
  // sees.
  const Atom& a = grid.atoms[0];
  std::ostringstream expected;
  // Camera and light share one place, 6 above the atom's centre along y.
  const double cx = a.pos[0], cy = a.pos[1], cz = a.pos[2], top = a.pos[1] + 2 + 2 * 2;
  expected << "#include \"shapes.inc\" \n#include \"colors.inc\" \nglobal_settings {max_trace_level 3}"
           << "\nbackground { color Black }\ncamera {\n\tlocation  <" << cx << "," << top << "," << cz << ">"
           << "\n\tsky <0,0,1>"
           << "\nlook_at  <" << cx << "," << cy << "," << cz << "> translate-<" << cx << "," << cy << "," << cz
           << "> rotate<0,0,clock> translate<" << cx << "," << cy << "," << cz << ">}"
           << "\nlight_source {<" << cx << "," << top << "," << cz << "> color White translate-<" << cx << "," << cy
           << "," << cz << "> rotate<0,0,clock> translate<" << cx << "," << cy << "," << cz << ">}";
  // The scene mixes two number formats. The camera part goes through a stream, which prints 12.5
  // as it is, while the sphere uses %lf, which prints 12.500000. The expected text has to be put
  // together in the same two ways.
  char sphere[200];
  std::snprintf(sphere, sizeof sphere, "\n\n sphere { \n <%lf,%lf,%lf>,%lf  pigment{color Green}}", a.pos[0], a.pos[1],
                a.pos[2], 2.0);
  // Without clipping spheres the atom is written uncut (POV-Ray warns about an empty union).
  expected << "\n// -------------- ATOM 0-------------------" << sphere;
  // The whole file is compared, so anything written beyond this atom would fail as well.
  EXPECT_EQ(test::readFile(scratch.file("connolly.pov")), expected.str());
}

TEST(SesPovRay, TorusAndProbeBlocks) {
  test::ScratchDirectory scratch;
  resetRandomUniform();
  testing::internal::CaptureStdout();
  // A spindle ring between two atoms, and the tetrahedron's probes and regular tori.
  KorvaneShared pair(2, 80, padded({atomAt(0, 0, 0, 1), atomAt(4.2, 0, 0, 1)}), false, false);
  ConnollySurface spindle(&pair);
  spindle.savePovRay = true;
  spindle.buildSurface();
  // Read before the second build, which writes its scene under the same file name.
  const std::string ring = test::readFile(scratch.file("connolly.pov"));
  KorvaneShared tetra(2, 80, test::dataFile("tetra4.xyzr"), false, false);
  ConnollySurface regular(&tetra);
  regular.savePovRay = true;
  regular.buildSurface();
  testing::internal::GetCapturedStdout();
  const std::string scene = test::readFile(scratch.file("connolly.pov"));

  // Singular edge: no clipping planes; the Clip object is the clipping sphere minus the spindle.
  EXPECT_EQ(ring.find("Clipping_Planes"), std::string::npos);
  // Objects of a torus carry the cell's index plus one. The two point cells take 0 and 1, so the
  // ring is cell 2 and its objects end in 3.
  EXPECT_NE(ring.find("\n// ------------- torus -------------//\n// pair 0,1\n\n\n\n #declare Clip3 =\n\n difference { \n sphere {  <"),
            std::string::npos);
  EXPECT_NE(ring.find("\n\n #declare Clipping_Object3 =\n\nobject{Clip3}\n\n torus { \n "), std::string::npos);
  // Regular tori are numbered after the 4 point and 4 facet cells: 9 to 14.
  for (int n = 9; n <= 14; ++n) {
    EXPECT_NE(scene.find("\n\n #declare Clipping_Planes" + std::to_string(n) + " =\n\n // clipping planes \n\n"),
              std::string::npos)
        << n;
    EXPECT_NE(scene.find("\n\n intersection { \nobject{Clipping_Planes" + std::to_string(n) + "}\nobject{Clip" +
                         std::to_string(n) + "}}"),
              std::string::npos);
  }
  // Probe meshes are named by the plain cell index, without the added one, so the four facet cells
  // give 4 to 7.
  for (int m = 4; m < 8; ++m)
    EXPECT_NE(scene.find("\n\n #declare Mesh_CS" + std::to_string(m) + "=\n\n\n intersection { \n \nplane{<"),
              std::string::npos)
        << m;
  // The four probes do not cut into each other, so no probe gets planes against its neighbours.
  EXPECT_EQ(scene.find("self intersection planes"), std::string::npos);
  EXPECT_NE(scene.find("\n pigment{ color Red}\n clipped_by{ object{Mesh_CS7} }}"), std::string::npos);
}

}  // namespace
}  // namespace varnelo

namespace varnelo {
namespace {

// Coarse index of q as the grids compute it, clamped to the grid.
int coarse(double q, double min, double side, int n) {
  // Adding a half before floor rounds to the nearest index, so cell i is centred on min + i *
  // side. With min 0 and side 2, q = 2.9 gives 1 and q = 3.1 gives 2.
  const int i = static_cast<int>(std::floor((q - min) / side + 0.5));
  // A point beyond either end is counted in the outermost cell.
  return std::max(0, std::min(n - 1, i));
}

TEST(SesAuxiliaryGrids, EveryPatchIsListedWhereItsBoundsAre) {
  SesOptions o = buildOnly();
  o.scale = 2;
  auto run = runSesFile(test::dataFile("helix0.xyzr"), o);
  ConnollySurface& s = *run.surface;
  const double rp = s.probeRadius();
  // Gives the sphere that stands for a patch: the atom's own for a point cell, the probe's for a
  // facet and the clipping sphere for an edge.
  auto bounds = [&](const ConnollyCell& c, double centre[3], double* r) {
    const double* p = nullptr;
    if (c.patchType == POINT_CELL) {
      const Atom& a = run.grid->atoms[static_cast<const PointCell&>(c).atomId];
      p = a.pos;
      *r = a.radius;
    } else if (c.patchType >= REGULAR_FACET_CELL) {
      p = static_cast<const FacetCell&>(c).probeCentre;
      *r = rp;
    } else {
      p = static_cast<const EdgeCell&>(c).clipCentre;
      *r = static_cast<const EdgeCell&>(c).clipRadius;
    }
    for (int d = 0; d < 3; ++d) centre[d] = p[d];
  };

  s.projectBGP = true;
  testing::internal::CaptureStdout();
  // The grid and its messages come from this call, so it has to run before anything below reads
  // auxGrid.
  ASSERT_TRUE(s.prepareProjection());
  const std::string out = testing::internal::GetCapturedStdout();
  const PatchLattice& lattice = s.auxGrid.lattice;
  // The same count is used along all three axes, so the grid has n cubed buckets.
  const int n = lattice.cells[0];
  // One offset more than there are buckets: bucket b runs from offsets[b] up to offsets[b + 1],
  // and the last bucket needs an end too.
  ASSERT_EQ(s.auxGrid.offsets.size(), static_cast<std::size_t>(n) * n * n + 1);
  std::ostringstream allocation;
  // The size is recomputed in the form it is printed. Starting from 400.0 keeps the whole product
  // in double, so a large n cannot overflow an int. For n = 10 it comes to about 1.53 MB.
  allocation << "\n <<INFO>> Auxiliary grid is " << n << "\n <<INFO>> Allocating "
             << 400.0 * n * n * n * 4 / 1024 / 1024 << " MB for the auxiliary grid...ok!"
             << "\n <<INFO>> Mapping auxiliary grid...ok!";
  EXPECT_NE(out.find(allocation.str()), std::string::npos) << out;
  std::size_t largest = 0;
  for (std::size_t b = 0; b < s.auxGrid.bucketCount(); ++b) {
    largest = std::max(largest, s.auxGrid.count(b));
    // Compares each entry with the one before it. Strict order also rules out duplicates, and the
    // binary searches below depend on it. For an empty bucket the start already lies past the end,
    // so the loop does not run.
    for (std::size_t e = s.auxGrid.offsets[b] + 1; e < s.auxGrid.offsets[b + 1]; ++e)
      ASSERT_LT(s.auxGrid.entries[e - 1], s.auxGrid.entries[e]);  // ascending, each cell once
  }
  EXPECT_NE(out.find("Max Connolly cells per auxiliary cell -> " + std::to_string(largest)), std::string::npos);
  for (std::size_t c = 0; c < s.cells.size(); ++c) {
    double centre[3], r;
    bounds(*s.cells[c], centre, &r);
    int i[3];
    for (int d = 0; d < 3; ++d) i[d] = coarse(centre[d], lattice.origin[d], lattice.side, n);
    // The third axis varies fastest and the first slowest: for n = 10 and indices 1, 2, 3 the
    // bucket is 3 + 10 * (2 + 10 * 1) = 123.
    const std::size_t b = static_cast<std::size_t>(i[2]) + n * (static_cast<std::size_t>(i[1]) + n * i[0]);
    const auto first = s.auxGrid.entries.begin() + s.auxGrid.offsets[b];
    const auto last = s.auxGrid.entries.begin() + s.auxGrid.offsets[b + 1];
    // Only the bucket around the centre is checked, the one place where a patch has to be listed
    // whatever its size.
    ASSERT_TRUE(std::binary_search(first, last, static_cast<int>(c))) << c;
  }

  // Panel grids: rows and columns across the rays of each panel.
  for (int panel = 0; panel < 3; ++panel) {
    // The panel is chosen before the call, because prepareRayPanel lays out the grid for the
    // current panel and replaces the previous one.
    s.panel = panel;
    s.prepareRayPanel();
    const int m = s.panelGridRows;
    for (std::size_t c = 0; c < s.cells.size(); ++c) {
      double centre[3], r;
      bounds(*s.cells[c], centre, &r);
      const PanelAxes axes = panelAxes(panel);
      const PatchLattice& across = s.panelGrid.lattice;
      // The first lattice axis holds the rows and the second the columns, so each coordinate is
      // paired with its own origin.
      const int row = coarse(centre[axes.row], across.origin[0], across.side, m);
      const int column = coarse(centre[axes.column], across.origin[1], across.side, m);
      // Columns vary fastest: with m = 10, row 2 and column 3 give bucket 23.
      const std::size_t b = static_cast<std::size_t>(column) + static_cast<std::size_t>(m) * row;
      const auto first = s.panelGrid.entries.begin() + s.panelGrid.offsets[b];
      const auto last = s.panelGrid.entries.begin() + s.panelGrid.offsets[b + 1];
      ASSERT_TRUE(std::binary_search(first, last, static_cast<int>(c))) << panel << " " << c;
    }
  }
  // After the release the panel grid must be empty and must also report itself as not built.
  s.releaseRayPanel();
  EXPECT_TRUE(s.panelGrid.entries.empty());
  EXPECT_FALSE(s.panelGrid.built());
}

}  // namespace
}  // namespace varnelo
