// The skin model on its own: settings, cells, quadrics, the ray and projection primitives, and the
// auxiliary grids, on fixtures whose skin is known in closed form.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <set>

#include "grid/error.h"
#include "skin_support.h"
#include "surface/panel_axes.h"

namespace varnelo {
namespace {

using test::atom;
using test::dataFile;
using test::errorOf;
using test::makeSkin;
using test::readAtoms;

std::string captured(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  action();
  return testing::internal::GetCapturedStdout();
}

// A grid object is needed to construct a surface; its atoms do not matter for these cases.
struct Bare {
  KorvaneShared grid{2, 80, readAtoms(dataFile("sphere1.xyzr")), true, true};
  SkinSurface skin{&grid};
};

TEST(SkinSettings, ShrinkFactorIsValidatedIncludingNaN) {
  struct Case {
    double value;
    double stored;
    bool warns;
  };
  const Case cases[] = {{0.95, 0.95, false},
                        {0.45, 0.45, false},
                        {0.0500001, 0.0500001, false},
                        {0.05, 0.45, true},
                        {0.96, 0.45, true},
                        {-1, 0.45, true},
                        {std::numeric_limits<double>::quiet_NaN(), 0.45, true},
                        {std::numeric_limits<double>::infinity(), 0.45, true}};
  for (const Case& c : cases) {
    Bare bare;
    const std::string out = captured([&] { bare.skin.setShrinkFactor(c.value); });
    EXPECT_EQ(bare.skin.getShrinkFactor(), c.stored) << c.value;
    if (c.warns) {
      std::ostringstream expected;
      expected << "\n <<WARNING>> Cannot set " << c.value
               << ". s parameter is in (0+e,1-e], where e is 0.05.Setting 0.45";
      EXPECT_EQ(out, expected.str());
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

TEST(SkinSettings, UnbuiltSurfaceReportsAndRefuses) {
  Bare bare;
  EXPECT_EQ(captured([&] { bare.skin.reportSummary(); }),
            "\n <<INFO>> Shrinking value 0.5\n <<WARNING>> Skin surface not loaded!");
  test::ScratchDirectory scratch;
  bool saved = true;
  EXPECT_EQ(captured([&] { saved = bare.skin.saveSurface("a.skin"); }),
            "\n <<INFO>> Writing skin in .skin file format in a.skin...\n <<WARNING>> Cannot write null mesh!");
  EXPECT_FALSE(saved);
  EXPECT_EQ(captured([&] { saved = bare.skin.loadSurface(""); }), " <<WARNING>> Cannot load with empty file name!");
  EXPECT_FALSE(saved);
  EXPECT_TRUE(bare.skin.loadSurface("anything"));
  // Grids without a complex: warning, empty lists, no projection grid.
  bare.skin.panel = 0;
  EXPECT_EQ(captured([&] { bare.skin.prepareRayPanel(); }),
            "\n <<WARNING>> Cannot get surface without a computed mixed complex!");
  IntersectionList list;
  const double a[3] = {-10, 0, 0}, b[3] = {10, 0, 0};
  bare.skin.intersectRay(a, b, list, 0);
  EXPECT_TRUE(list.empty());
  bare.skin.projectBGP = false;
  EXPECT_EQ(captured([&] { EXPECT_FALSE(bare.skin.prepareProjection()); }), "");
}

TEST(SkinSettings, UnknownPatchTypeContainsNothing) {
  Bare bare;
  const MixedCell odd(7);
  const double p[3] = {0, 0, 0};
  bool inside = true;
  EXPECT_EQ(captured([&] { inside = bare.skin.isInsideMixedCell(odd, p); }), "\n <<ERROR>> Unrecognized patch type!");
  EXPECT_FALSE(inside);
}

TEST(SkinMatrices, InverseTimesMatrixIsIdentityAndSingularIsReported) {
  double M[16] = {2, 1, 0, 3, 0, 1, 4, 1, 1, 0, 1, 0, 5, 2, 0, 1};
  double inverse[16];
  std::copy(M, M + 16, inverse);
  ASSERT_TRUE(SkinSurface::invert4x4(inverse));
  double product[16];
  SkinSurface::multiply4x4(M, inverse, product);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(product[4 * r + c], r == c ? 1.0 : 0.0, 1e-12);
  double singular[16] = {1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 1, 1, 1, 1};
  bool ok = true;
  EXPECT_EQ(captured([&] { ok = SkinSurface::invert4x4(singular); }), "\nSingular 4x4 matrix inversion!");
  EXPECT_FALSE(ok);
}


// Same bits, the sign of a zero included; NaN matches NaN.
void expectSameBits(const double* got, const double* want, const std::string& what) {
  for (int k = 0; k < QUADRIC_SIZE; ++k) {
    if (std::isnan(want[k])) {
      EXPECT_TRUE(std::isnan(got[k])) << what << " coefficient " << k;
      continue;
    }
    EXPECT_EQ(std::memcmp(&got[k], &want[k], sizeof(double)), 0)
        << what << " coefficient " << k << ": " << std::setprecision(17) << got[k] << " against " << want[k];
  }
}

TEST(SkinMatrices, FrameQuadricKeepsEveryBitOfTheGeneralProduct) {
  // Random orthonormal frames at random centres with the diagonals the edge and facet cells use,
  // and some far off them.
  std::mt19937 random(20261222);
  std::uniform_real_distribution<double> unit(-1, 1), far(-500, 500), shrink(0.05, 0.95);
  auto normalised = [](std::array<double, 3> v) {
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return std::array<double, 3>{v[0] / n, v[1] / n, v[2] / n};
  };
  auto crossOf = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::array<double, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  for (int trial = 0; trial < 20000; ++trial) {
    const auto e = normalised({unit(random), unit(random), unit(random)});
    const auto a1 = normalised(crossOf(e, {unit(random), unit(random), unit(random)}));
    const auto a2 = normalised(crossOf(e, a1));
    const double y[3] = {far(random), far(random), far(random)};
    const double s = shrink(random);
    const double diagonal[4] = {-1 / (1 - s), trial % 2 ? 1 / s : -1 / (1 - s), 1 / s, unit(random) * 40};
    double fast[QUADRIC_SIZE], general[QUADRIC_SIZE];
    frameQuadric(y, e.data(), a2.data(), a1.data(), diagonal, fast);
    frameQuadricByProducts(y, e.data(), a2.data(), a1.data(), diagonal, general);
    expectSameBits(fast, general, "frame " + std::to_string(trial));
    if (HasFailure()) return;
  }
  // Exact and signed zeros (axis-aligned frames, centres on the origin), huge and tiny scales,
  // values that are not finite, and frames without inverse.
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double y[3], c0[3], c1[3], c2[3], diagonal[4];
  };
  const Case cases[] = {
      {"axes", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-2, 2, 2, 1}},
      {"negative zeros", {-0.0, 3, -0.0}, {-0.0, 1, -0.0}, {-1, -0.0, 0}, {0, -0.0, -1}, {-0.0, 2, -2, -0.0}},
      {"zero diagonal", {1, 2, 3}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0, 0}},
      {"huge", {1e300, -1e300, 1e-300}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1e300, 1e300, -1e300, 1e300}},
      {"tiny", {1e-300, 1e-310, -1e-320}, {0.6, 0.8, 0}, {-0.8, 0.6, 0}, {0, 0, 1}, {1e-300, 1e-300, 1e-300, 1e-300}},
      {"near singular", {5, 5, 5}, {1, 0, 0}, {1, 1e-160, 0}, {0, 0, 1}, {-1, 1, 1, 1}},
      {"infinite centre", {inf, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 1, 1, 1}},
      {"NaN axis", {1, 2, 3}, {nan, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 1, 1, 1}},
      {"infinite diagonal", {1, 2, 3}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-inf, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    double fast[QUADRIC_SIZE], general[QUADRIC_SIZE];
    const std::string fastOut = captured([&] { frameQuadric(c.y, c.c0, c.c1, c.c2, c.diagonal, fast); });
    const std::string generalOut = captured([&] { frameQuadricByProducts(c.y, c.c0, c.c1, c.c2, c.diagonal, general); });
    expectSameBits(fast, general, c.name);
    EXPECT_EQ(fastOut, generalOut) << c.name;
  }
  // A frame without inverse is reported and stores the inert quadric.
  const double origin[3] = {1, 1, 1}, x[3] = {1, 0, 0}, z[3] = {0, 0, 1}, diagonal[4] = {-1, 1, 1, 1};
  double quadric[QUADRIC_SIZE];
  EXPECT_EQ(captured([&] { frameQuadric(origin, x, x, z, diagonal, quadric); }), "\nSingular 4x4 matrix inversion!");
  for (double value : quadric) EXPECT_EQ(value, 0.0);
}

TEST(SkinMatrices, SizingOfAuxiliaryGrids) {
  struct Case {
    int n, limit, a, b;
  };
  for (const Case& c : {Case{101, 100, 35, 3}, Case{65, 50, 23, 3}, Case{150, 50, 31, 5}, Case{41, 50, 41, 1},
                        Case{50, 50, 50, 1}, Case{9, 0, 1, 9}}) {
    int step = 0;
    EXPECT_EQ(auxiliaryGridSize(c.n, c.limit, &step), c.a) << c.n << " " << c.limit;
    EXPECT_EQ(step, c.b);
  }
}

TEST(SkinPolynomial, CompanionRootsIncludingZerosAndDroppedLeadingTerms) {
  // x^2 (x - 1)(x - 2)(x + 3) = x^5 - 7 x^3 + 6 x^2 ... in ascending powers: 0, 0, 6, -7, 0, 1.
  const double c[7] = {0, 0, 6, -7, 0, 1, 0};
  double roots[6];
  const int count = SkinSurface::polynomialRealRoots(c, 6, roots);
  ASSERT_EQ(count, 5);
  std::multiset<long> found;
  for (int k = 0; k < count; ++k) found.insert(std::lround(roots[k] * 1000));
  EXPECT_EQ(found, (std::multiset<long>{-3000, 0, 0, 1000, 2000}));
  // x^2 + 1: no real root; a leading coefficient so small that the monic form overflows is dropped.
  const double none[7] = {1, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(SkinSurface::polynomialRealRoots(none, 6, roots), 0);
  const double tiny[7] = {-2, 1, 0, 0, 0, 0, 1e-320};
  ASSERT_EQ(SkinSurface::polynomialRealRoots(tiny, 6, roots), 1);
  EXPECT_NEAR(roots[0], 2, 1e-12);
  const double bad[7] = {1, std::nan(""), 0, 0, 0, 0, 1};
  EXPECT_EQ(SkinSurface::polynomialRealRoots(bad, 6, roots), 0);
}

// One atom of radius 2 at the origin (and three hidden dummies): the skin is its sphere.
class IsolatedSphere : public testing::Test {
 protected:
  void SetUp() override {
    run = makeSkin(readAtoms(dataFile("sphere1.xyzr")), 4, false, true);
    ASSERT_TRUE(run.built);
    for (const auto& cell : run.skin->cells())
      if (cell->patchType == SKIN_VERTEX_CELL) vertex = static_cast<const Del0Cell*>(cell);
    ASSERT_NE(vertex, nullptr);
    centre = run.grid->atoms[vertex->atomId].pos;
  }
  test::SkinRun run;
  const Del0Cell* vertex = nullptr;
  const double* centre = nullptr;
};

TEST_F(IsolatedSphere, OneUnclippedVertexCellForTheVisibleAtom) {
  EXPECT_EQ(run.skin->delPointCount, 1);
  EXPECT_EQ(run.skin->delEdgeCount, 0);
  EXPECT_EQ(vertex->atomId, 0);
  EXPECT_TRUE(vertex->clippingPlanes.empty());
  const double far[3] = {100, -50, 3};
  EXPECT_TRUE(run.skin->isInsideMixedCell(*vertex, far));
  // The quadric is |p - c|^2 - r^2 with the single-precision centre and radius.
  const double p[3] = {centre[0] + 2, centre[1], centre[2]};
  EXPECT_NEAR(skinQuadricValue(vertex->quadric.data(), p), 0, 1e-5);
  // Every atom moved by less than half of 0.0001 per coordinate.
  for (const Atom& a : run.grid->atoms)
    for (int d = 0; d < 3; ++d) EXPECT_LT(std::fabs(a.pos[d]), 0.00005);
  // Tetrahedra reach the bounding points, whose ids follow the atoms.
  bool bounding = false;
  for (const auto& cell : run.skin->cells())
    if (cell->patchType == SKIN_TETRAHEDRON_CELL)
      for (int id : static_cast<const Del3Cell&>(*cell).atomIds) bounding |= id >= 4 && id < 10;
  EXPECT_TRUE(bounding);
}

TEST_F(IsolatedSphere, RaysCrossTheSphereTwiceInOrder) {
  SkinSurface& skin = *run.skin;
  struct Case {
    int panel;
    double start[3], end[3];
    int axis;
  };
  const Case cases[] = {{0, {-4, 0.3, -0.2}, {4, 0.3, -0.2}, 0},
                        {1, {0.1, 0.2, -4}, {0.1, 0.2, 4}, 2},
                        {2, {-0.5, -4, 0.5}, {-0.5, 4, 0.5}, 1}};
  for (const Case& c : cases) {
    skin.panel = c.panel;
    skin.prepareRayPanel();
    IntersectionList list;
    skin.intersectRay(c.start, c.end, list, 0);
    ASSERT_EQ(list.size(), 2u) << c.panel;
    double h2 = 4;
    for (int d = 0; d < 3; ++d)
      if (d != c.axis) h2 -= (c.start[d] - centre[d]) * (c.start[d] - centre[d]);
    const double length = c.end[c.axis] - c.start[c.axis];
    const double t1 = (centre[c.axis] - std::sqrt(h2) - c.start[c.axis]) / length;
    const double t2 = (centre[c.axis] + std::sqrt(h2) - c.start[c.axis]) / length;
    EXPECT_NEAR(list[0].first, t1, 1e-6);
    EXPECT_NEAR(list[1].first, t2, 1e-6);
    EXPECT_EQ(list[0].second, nullptr);
    // A missing ray, and a short segment whose crossings lie beyond its ends (kept: t < 0, t > 1).
    list.clear();
    double miss[3] = {c.start[0], c.start[1], c.start[2]}, missEnd[3] = {c.end[0], c.end[1], c.end[2]};
    const int across = (c.axis + 1) % 3;
    miss[across] = missEnd[across] = 3;
    skin.intersectRay(miss, missEnd, list, 0);
    EXPECT_TRUE(list.empty());
    double a[3] = {c.start[0], c.start[1], c.start[2]}, b[3] = {c.start[0], c.start[1], c.start[2]};
    a[c.axis] = -0.1;
    b[c.axis] = 0.1;
    skin.intersectRay(a, b, list, 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_LT(list[0].first, 0);
    EXPECT_GT(list[1].first, 1);
  }
  skin.releaseRayPanel();
}

TEST_F(IsolatedSphere, ProjectionIsRadialWithOutwardUnitNormal) {
  SkinSurface& skin = *run.skin;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(skin.prepareProjection());
  testing::internal::GetCapturedStdout();
  const double points[][3] = {{1.9, 0.5, -0.2}, {0.3, -0.4, 0.5}, {-1.1, 1.2, -1.3}, {0.01, 0.02, 2.05}};
  for (const auto& P : points) {
    double X[3], n[3];
    ASSERT_TRUE(skin.getProjection(P, X, n));
    double v[3], length = 0;
    for (int d = 0; d < 3; ++d) {
      v[d] = P[d] - centre[d];
      length += v[d] * v[d];
    }
    length = std::sqrt(length);
    for (int d = 0; d < 3; ++d) {
      EXPECT_NEAR(X[d], centre[d] + 2 * v[d] / length, 1e-6);
      EXPECT_NEAR(n[d], v[d] / length, 1e-9);  // away from the centre, inside or outside
    }
  }
  // At the centre itself every sphere point is nearest: the result lies on the sphere.
  double X[3], n[3];
  const SkinSurface::Projection at = SkinSurface::projectOnQuadric(centre, vertex->quadric.data(), SKIN_VERTEX_CELL);
  ASSERT_NE(at.distance, SkinSurface::NO_PROJECTION);
  EXPECT_NEAR(at.distance, 2, 1e-6);
  EXPECT_NEAR(skinQuadricValue(vertex->quadric.data(), at.point), 0, 1e-6);
  EXPECT_NEAR(std::hypot(at.normal[0], at.normal[1], at.normal[2]), 1, 1e-12);
  (void)X;
  (void)n;
}

TEST(SkinCells, SharedCapPlaneIsInsideBothCells) {
  const test::SkinRun run = makeSkin(readAtoms(dataFile("spheres2.xyzr")), 2, false);
  ASSERT_TRUE(run.built);
  const Del1Cell* edge = nullptr;
  const Del0Cell* vertices[2] = {nullptr, nullptr};
  for (const auto& cell : run.skin->cells()) {
    if (cell->patchType == SKIN_EDGE_CELL) edge = static_cast<const Del1Cell*>(cell);
    if (cell->patchType == SKIN_VERTEX_CELL) {
      const auto* v = static_cast<const Del0Cell*>(cell);
      vertices[v->atomId] = v;
    }
  }
  ASSERT_NE(edge, nullptr);
  ASSERT_TRUE(vertices[0] && vertices[1]);
  ASSERT_EQ(edge->atomIds[0] + edge->atomIds[1], 1);
  // The vertex cells hold the very cap planes of the edge cell.
  const Del0Cell& first = *vertices[edge->atomIds[0]];
  ASSERT_EQ(first.clippingPlanes.size(), 1u);
  EXPECT_EQ(first.clippingPlanes[0], edge->capPlanes[0]);
  // A point exactly on cap 0 (on the axis, so also between the lateral planes).
  const double* cap = edge->capPlanes[0];
  double p[3] = {0, 0, 0};
  const double t = -cap[3] / cap[0];  // the axis is x
  p[0] = t;
  ASSERT_EQ(skinPlaneValue(cap, p), 0.0) << "pick a representable point";
  EXPECT_TRUE(run.skin->isInsideMixedCell(*edge, p));
  EXPECT_TRUE(run.skin->isInsideMixedCell(first, p));
  // The edge quadric is the closed form about the axis through its centre.
  const double s = 0.45;
  const double* q = edge->quadric.data();
  const Atom& a0 = run.grid->atoms[0];
  const Atom& a1 = run.grid->atoms[1];
  double e[3], L = 0;
  for (int d = 0; d < 3; ++d) {
    e[d] = a1.pos[d] - a0.pos[d];
    L += e[d] * e[d];
  }
  L = std::sqrt(L);
  for (double& v : e) v /= L;
  const double wi = 4 / s, wj = 2.25 / s;
  const double ty = (L * L + wi - wj) / (2 * L * L) * L;
  double y[3];
  for (int d = 0; d < 3; ++d) y[d] = a0.pos[d] + ty * e[d];
  const double R2 = ty * ty - wi;
  for (const auto& x : {std::array<double, 3>{1, 0.5, 0.2}, std::array<double, 3>{2, -1, 1}}) {
    double u = 0, r2 = 0;
    for (int d = 0; d < 3; ++d) {
      u += e[d] * (x[d] - y[d]);
      r2 += (x[d] - y[d]) * (x[d] - y[d]);
    }
    const double expected = -u * u / (1 - s) + (r2 - u * u) / s + R2;
    EXPECT_NEAR(skinQuadricValue(q, x.data()), expected, 1e-4 * (1 + std::fabs(expected)));
  }
}

TEST(SkinCells, RedundantAndDuplicatedAtomsLeaveTheSkinUnchanged) {
  // Atom 1 lies inside atom 0 and is hidden in the power diagram; atom 3 duplicates atom 2. The
  // same skin without them (zero-radius dummies keep the grid) must have the same volume.
  const std::vector<Atom> atoms = {atom(0, 0, 0, 2), atom(0.3, 0.1, 0, 0.5), atom(3, 0, 0, 1.5), atom(3, 0, 0, 1.5)};
  const test::SkinRun run = makeSkin(atoms, 3, true);
  ASSERT_TRUE(run.built);
  std::set<int> withCell;
  for (const auto& cell : run.skin->cells()) {
    if (cell->patchType == SKIN_VERTEX_CELL) withCell.insert(static_cast<const Del0Cell&>(*cell).atomId);
    if (cell->patchType == SKIN_TETRAHEDRON_CELL) {
      for (int id : static_cast<const Del3Cell&>(*cell).atomIds) EXPECT_NE(id, 1);
    }
  }
  EXPECT_EQ(withCell.count(1), 0u);
  EXPECT_EQ(withCell.count(0), 1u);
  const std::vector<Atom> plain = {atom(0, 0, 0, 2), atom(0, 0, 0, 0), atom(3, 0, 0, 1.5), atom(3, 0, 0, 0)};
  const test::SkinRun reference = makeSkin(plain, 3, true);
  EXPECT_NEAR(run.skin->getVolume(), reference.skin->getVolume(), 1e-3 * reference.skin->getVolume());
}

// The weighted points are the perturbed centres and radii rounded to single precision. An
// optimiser that folded the float conversion away would leave the double values in the sphere
// quadrics; the expectation goes through a volatile float so it cannot be folded itself.
TEST(SkinBuild, WeightedPointsAreRoundedToSinglePrecision) {
  const std::vector<Atom> atoms = {atom(0.1, 0.2, 0.3, 1.7), atom(30.3, -0.7, 0.9, 1.1), atom(0.1, 0.2, 0.3, 0),
                                   atom(30.3, -0.7, 0.9, 0)};
  const test::SkinRun run = makeSkin(atoms, 2, false);
  ASSERT_TRUE(run.built);
  int spheres = 0;
  for (const auto& cell : run.skin->cells()) {
    if (cell->patchType != SKIN_VERTEX_CELL) continue;
    const auto& vertex = static_cast<const Del0Cell&>(*cell);
    const Atom& a = run.grid->atoms[vertex.atomId];
    const double* q = vertex.quadric.data();
    ASSERT_EQ(q[0], 1.0);
    const double centre[3] = {-q[9], -q[8], -q[6]};
    for (int d = 0; d < 3; ++d) {
      volatile float rounded = static_cast<float>(a.pos[d]);
      const double expected = rounded;
      EXPECT_EQ(centre[d], expected) << "atom " << vertex.atomId << " axis " << d << std::setprecision(17)
                                     << ": " << centre[d] << " instead of " << expected;
      // The perturbed coordinate is not a float, and the nearest float is within half an ulp.
      EXPECT_NE(expected, a.pos[d]);
      const double ulp = std::nextafter(static_cast<float>(expected), std::numeric_limits<float>::infinity()) - expected;
      EXPECT_LE(std::fabs(expected - a.pos[d]), ulp / 2);
    }
    // Squared radius: the rounded radius squared, which is measurably off the double one.
    volatile float radius = static_cast<float>(a.radius);
    const double r2 = static_cast<double>(radius) * static_cast<double>(radius);
    const double rho = centre[0] * centre[0] + centre[1] * centre[1] + centre[2] * centre[2] - q[3];
    EXPECT_NEAR(rho, r2, 1e-12);
    EXPECT_GT(std::fabs(rho - a.radius * a.radius), 1e-8);
    ++spheres;
  }
  EXPECT_EQ(spheres, 2);
}

TEST(SkinGrids, EveryCellIsListedWhereItsBoxIsAndListsAreOrdered) {
  test::SkinRun run = makeSkin(readAtoms(dataFile("helix0.xyzr")), 2, false);
  SkinSurface& skin = *run.skin;
  skin.maxAuxGridSize = 20;
  skin.maxAuxGrid2DSize = 15;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(skin.buildProjectionGrid());
  skin.panel = 1;
  skin.prepareRayPanel();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(skin.panelGridRows, skin.panelLattice().cells[0]);
  const PatchIndex<int>& bins = skin.projectionBins();
  const PatchLattice& lattice = skin.projectionLattice();
  EXPECT_EQ(lattice.cells[0] % 2, 1);
  EXPECT_LE(lattice.cells[0], 20);
  std::size_t total = 0;
  for (std::size_t b = 0; b < bins.bucketCount(); ++b) {
    const BucketSpan<int> ids = bins.bucket(b);
    for (std::size_t k = 1; k < ids.size(); ++k) {
      EXPECT_LT(ids[k - 1], ids[k]);
      EXPECT_LT(skin.projectionCell(ids[k - 1]), skin.projectionCell(ids[k]));
    }
    total += ids.size();
  }
  EXPECT_EQ(total, bins.entries.size());
  // Every corner of every non-vertex cell finds its cell in the panel grid, and in the 3D grid
  // unless the cell's patch keeps clear of it (a gap on |q| over the cell beyond what a
  // projection may be off its patch): the projection never asks such a cell, and none is listed
  // there.
  const PatchIndex<int>& panelBins = skin.panelBins();
  std::vector<char> listed(static_cast<std::size_t>(skin.mixedCellCount()), 0);
  for (const int id : bins.entries) listed[static_cast<std::size_t>(skin.projectionCell(id))] = 1;
  int clear = 0, askable = 0;
  for (int i = 0; i < skin.mixedCellCount(); ++i) {
    const MixedCell& cell = *skin.cells()[i];
    const bool hyperboloid = cell.patchType == SKIN_EDGE_CELL || cell.patchType == SKIN_FACET_CELL;
    double gap = 0;
    if (cell.hasPatch() && std::all_of(cell.quadric.begin(), cell.quadric.end(), [](double v) { return std::isfinite(v); })) {
      const SkinSurface::HyperboloidFrame frame = hyperboloid ? SkinSurface::hyperboloidFrame(cell.quadric.data())
                                                              : SkinSurface::HyperboloidFrame{{0, 0, 0}, 0, 0, 0, false};
      gap = SkinSurface::cellQuadricGap(cell, cell.quadric.data(), frame);
    }
    const bool heldOff = gap > (hyperboloid ? 0.001 : 0.0);
    clear += heldOff;
    if (heldOff) {
      EXPECT_FALSE(listed[static_cast<std::size_t>(i)]) << i;
    }
    for (const double* p : cell.corners) {
      const BucketSpan<int> ids = bins.bucketAt(p);
      if (!heldOff) {
        EXPECT_TRUE(std::any_of(ids.begin(), ids.end(), [&](int id) { return skin.projectionCell(id) == i; }));
        ++askable;
      }
      const BucketSpan<int> panelIds = panelBins.bucketAt(p);
      EXPECT_TRUE(std::binary_search(panelIds.begin(), panelIds.end(), i));
    }
  }
  // Both kinds occur on a real molecule.
  EXPECT_GT(clear, 100);
  EXPECT_GT(askable, 100);
}

// The ray index only skips patches that cannot meet the ray: every ray, on the grid lines, off
// them and outside the grid, gets bit for bit the crossings of trying every cell listed in its
// panel-grid cell; so do the rays cast after a projection grid was built (which drops what only
// the ray index reads, to be made again by the next panel).
TEST(SkinGrids, RayIndexGivesTheCrossingsOfTheFullPanelCell) {
  test::SkinRun run = makeSkin(readAtoms(dataFile("1ajj.xyzr")), 2, false);
  SkinSurface& skin = *run.skin;
  const KorvaneShared& g = *run.grid;
  constexpr int RAY_AXIS[3] = {0, 2, 1};
  std::mt19937 generator(7);
  std::uniform_real_distribution<double> across(g.gridX.front() - 3, g.gridX.back() + 3);
  std::uniform_int_distribution<int> line(0, g.nx - 1);
  IntersectionList list, expected;
  long crossings = 0;
  for (int pass = 0; pass < 6; ++pass) {
    const int panel = pass % 3;
    if (pass == 3) captured([&] { ASSERT_TRUE(skin.buildProjectionGrid()); });
    skin.panel = panel;
    captured([&] { skin.prepareRayPanel(); });
    const int axis = RAY_AXIS[panel];
    const std::vector<double>* coordinates[3] = {&g.gridX, &g.gridY, &g.gridZ};
    for (int ray = 0; ray < 4000; ++ray) {
      double start[3], end[3];
      for (int d = 0; d < 3; ++d) {
        // Half of the rays on grid lines, the others anywhere (some outside the grid).
        const double c = ray % 2 ? (*coordinates[d])[line(generator)] : across(generator) - g.gridX.front() + (*coordinates[d]).front();
        start[d] = end[d] = c;
      }
      start[axis] = coordinates[axis]->front();
      end[axis] = coordinates[axis]->back();
      list.clear();
      skin.intersectRay(start, end, list, 0);
      // Reference: every cell of the ray's panel-grid cell.
      expected = test::everyCellOfTheBin(skin, start, end, axis);
      ASSERT_EQ(list.size(), expected.size()) << "panel " << panel << " ray " << ray;
      for (std::size_t k = 0; k < list.size(); ++k) ASSERT_EQ(std::memcmp(&list[k].first, &expected[k].first, sizeof(double)), 0);
      crossings += static_cast<long>(list.size());
    }
    skin.releaseRayPanel();
  }
  EXPECT_GT(crossings, 10000);
}

// A ray a hair off its axis takes the general path, which reads every candidate's RayBox; so it
// does on the last panel, whose build drops what only the builds read (the boxes are then worked
// out from the cells): on every panel it gets the crossings of every cell of its panel-grid cell.
TEST(SkinGrids, OffAxisRaysGiveTheCrossingsOfTheFullPanelCellOnEveryPanel) {
  test::SkinRun run = makeSkin(readAtoms(dataFile("1ajj.xyzr")), 2, false);
  SkinSurface& skin = *run.skin;
  const KorvaneShared& g = *run.grid;
  constexpr int RAY_AXIS[3] = {0, 2, 1};
  std::mt19937 generator(11);
  std::uniform_int_distribution<int> line(0, g.nx - 1);
  const std::vector<double>* coordinates[3] = {&g.gridX, &g.gridY, &g.gridZ};
  IntersectionList list;
  long crossings = 0;
  for (int panel = 0; panel < 3; ++panel) {
    skin.panel = panel;
    captured([&] { skin.prepareRayPanel(); });
    const int axis = RAY_AXIS[panel];
    for (int ray = 0; ray < 1500; ++ray) {
      double start[3], end[3];
      for (int d = 0; d < 3; ++d) start[d] = end[d] = (*coordinates[d])[line(generator)] + 0.01 * (ray % 7);
      start[axis] = coordinates[axis]->front();
      end[axis] = coordinates[axis]->back();
      end[(axis + 1) % 3] += 1e-13;  // off the axis, far below anything the boxes resolve
      list.clear();
      skin.intersectRay(start, end, list, 0);
      const IntersectionList expected = test::everyCellOfTheBin(skin, start, end, axis);
      ASSERT_EQ(list.size(), expected.size()) << "panel " << panel << " ray " << ray;
      for (std::size_t k = 0; k < list.size(); ++k) ASSERT_EQ(std::memcmp(&list[k].first, &expected[k].first, sizeof(double)), 0);
      crossings += static_cast<long>(list.size());
    }
  }
  skin.releaseRayPanel();
  EXPECT_GT(crossings, 1000);
}

TEST(SkinGrids, FullCellsThrowNamingTheSettingUnlessTheCapacityIsUnset) {
  test::SkinRun run = makeSkin(readAtoms(dataFile("tetra4.xyzr")), 2, false);
  run.skin->maxPatchesPerAux2DCell = 3;
  run.skin->panel = 0;
  EXPECT_EQ(errorOf([&] { run.skin->prepareRayPanel(); }),
            "Number of mixed cells is superior to maximum allowed, please increase "
            "Max_skin_patches_per_auxiliary_grid_2d_cell");
  run.skin->maxPatchesPerAuxCell = 2;
  EXPECT_EQ(errorOf([&] { run.skin->buildProjectionGrid(); }),
            "Number of mixed cells is superior to maximum allowed, please increase "
            "Max_skin_patches_per_auxiliary_grid_cell");
  run.skin->maxPatchesPerAux2DCell = UNLIMITED_CELL_CAPACITY;
  run.skin->maxPatchesPerAuxCell = UNLIMITED_CELL_CAPACITY;
  EXPECT_EQ(errorOf([&] {
              run.skin->prepareRayPanel();
              EXPECT_TRUE(run.skin->buildProjectionGrid());
            }),
            "");
  EXPECT_GT(run.skin->projectionBins().largestBucket(), 2u);
}

// Grids whose size key was not set keep the default limit on small grids and keep their cells
// no coarser than the given side on large ones.
TEST(SkinGrids, SizesFromTheInputKeepSmallGridsAndCapLargeCells) {
  struct Case {
    unsigned limit;
    int points;
    double spacing, side;
    unsigned expected;
  };
  const Case cases[] = {{100, 191, 0.5, 1.5, 100}, {50, 191, 0.5, 2.5, 50}, {100, 381, 0.25, 1.5, 100},
                        {100, 587, 0.5, 1.5, 197}, {50, 921, 0.5, 2.5, 185}, {0, 3, 0.5, 1.5, 1}};
  for (const Case& c : cases) {
    const unsigned limit = sizedFromInput(c.limit, c.points, c.spacing, c.side);
    EXPECT_EQ(limit, c.expected) << c.points;
    const AuxiliaryGridSize size = auxiliaryGridSize(c.points, limit);
    if (limit > c.limit) {
      EXPECT_LE(size.multiplier * c.spacing, c.side) << c.points;
      EXPECT_GT((size.multiplier + 2) * c.spacing, c.side) << c.points;
    }
  }
}

}  // namespace
}  // namespace varnelo

namespace varnelo {
namespace {

// The mixed complex and its indexes do not depend on the number of build threads: the same
// cells (by kind and atoms) and as many bin entries. (Two builds in one process may pick other
// incident cells to represent an edge, since CGAL orders its cells by address, so the cells are
// compared by their atoms rather than bit by bit; the saved maps are compared across processes.)
TEST(SkinBuild, ThreadCountChangesNoCell) {
  const std::vector<Atom> atoms = readAtoms(dataFile("mache.xyzr"));
  auto build = [&](int threads) {
    resetRandomUniform();
    auto run = std::make_unique<test::SkinRun>();
    run->grid = std::make_unique<KorvaneShared>(2, 80, atoms, true, true);
    run->skin = std::make_unique<SkinSurface>(run->grid.get());
    run->skin->setShrinkFactor(0.45);
    run->skin->buildThreads = threads;
    run->built = run->skin->buildSurface();
    run->skin->panel = 1;
    run->skin->prepareRayPanel();
    run->skin->buildProjectionGrid();
    return run;
  };
  auto keys = [](const SkinSurface& skin) {
    std::vector<std::array<int, 5>> out;
    std::size_t planes = 0;
    for (const auto& cell : skin.cells()) {
      std::array<int, 5> key = {cell->patchType, -1, -1, -1, -1};
      const int* ids = nullptr;
      int n = 0;
      switch (cell->patchType) {
        case SKIN_VERTEX_CELL:
          key[1] = static_cast<const Del0Cell&>(*cell).atomId;
          planes += static_cast<const Del0Cell&>(*cell).clippingPlanes.size();
          break;
        case SKIN_EDGE_CELL: ids = static_cast<const Del1Cell&>(*cell).atomIds; n = 2; break;
        case SKIN_FACET_CELL: ids = static_cast<const Del2Cell&>(*cell).atomIds; n = 3; break;
        default: ids = static_cast<const Del3Cell&>(*cell).atomIds; n = 4; break;
      }
      for (int k = 0; k < n; ++k) key[1 + k] = ids[k];
      for (int i = 1; i < 1 + n; ++i)  // insertion sort of the atoms
        for (int j = i; j > 1 && key[j - 1] > key[j]; --j) std::swap(key[j - 1], key[j]);
      out.push_back(key);
    }
    std::sort(out.begin(), out.end());
    EXPECT_TRUE(std::adjacent_find(out.begin(), out.end()) == out.end());  // no cell twice
    out.push_back({-1, static_cast<int>(planes), 0, 0, 0});
    return out;
  };
  const auto one = build(1), four = build(4);
  ASSERT_TRUE(one->built && four->built);
  const SkinSurface& a = *one->skin;
  const SkinSurface& b = *four->skin;
  EXPECT_EQ(a.delEdgeCount, b.delEdgeCount);
  EXPECT_EQ(a.delFacetCount, b.delFacetCount);
  EXPECT_GT(a.delEdgeCount, 10000);
  EXPECT_EQ(keys(a), keys(b));
  EXPECT_EQ(a.panelBins().entries.size(), b.panelBins().entries.size());
  EXPECT_EQ(a.projectionBins().entries.size(), b.projectionBins().entries.size());
  EXPECT_GT(a.projectionBins().entries.size(), static_cast<std::size_t>(a.mixedCellCount()));
}

// The indexes of one model, list by list, for 1, 3 and 8 index-build threads: the split of the
// cells over the workers must not show in them. A full bin is reported with any number of
// workers, and a capacity equal to the fullest bin is no overflow.
TEST(SkinGrids, IndexesDoNotDependOnTheThreadCount) {
  test::SkinRun run = makeSkin(readAtoms(dataFile("mache.xyzr")), 2, false);
  ASSERT_TRUE(run.built);
  SkinSurface& skin = *run.skin;
  ASSERT_GT(skin.mixedCellCount(), 100000);  // enough cells for several runs of the index build
  auto snapshot = [](const PatchIndex<int>& bins) { return std::make_pair(bins.offsets, bins.entries); };
  auto largest = [](const PatchIndex<int>& bins) { return static_cast<int>(bins.largestBucket()); };
  testing::internal::CaptureStdout();
  skin.buildThreads = 1;
  skin.panel = 2;
  skin.prepareRayPanel();
  ASSERT_TRUE(skin.buildProjectionGrid());
  const auto panel = snapshot(skin.panelBins());
  const auto projection = snapshot(skin.projectionBins());
  const int fullestPanel = largest(skin.panelBins()), fullestCell = largest(skin.projectionBins());
  for (int threads : {3, 8}) {
    skin.buildThreads = threads;
    skin.prepareRayPanel();
    ASSERT_TRUE(skin.buildProjectionGrid());
    EXPECT_TRUE(snapshot(skin.panelBins()) == panel) << threads;
    EXPECT_TRUE(snapshot(skin.projectionBins()) == projection) << threads;

    skin.maxPatchesPerAux2DCell = static_cast<unsigned>(fullestPanel - 1);
    EXPECT_EQ(errorOf([&] { skin.prepareRayPanel(); }),
              "Number of mixed cells is superior to maximum allowed, please increase "
              "Max_skin_patches_per_auxiliary_grid_2d_cell");
    skin.maxPatchesPerAux2DCell = static_cast<unsigned>(fullestPanel);
    EXPECT_EQ(errorOf([&] { skin.prepareRayPanel(); }), "");
    skin.maxPatchesPerAuxCell = static_cast<unsigned>(fullestCell - 1);
    EXPECT_EQ(errorOf([&] { skin.buildProjectionGrid(); }),
              "Number of mixed cells is superior to maximum allowed, please increase "
              "Max_skin_patches_per_auxiliary_grid_cell");
    skin.maxPatchesPerAuxCell = static_cast<unsigned>(fullestCell);
    EXPECT_EQ(errorOf([&] { skin.buildProjectionGrid(); }), "");
    EXPECT_TRUE(snapshot(skin.projectionBins()) == projection) << threads;
    skin.maxPatchesPerAux2DCell = UNLIMITED_CELL_CAPACITY;
    skin.maxPatchesPerAuxCell = UNLIMITED_CELL_CAPACITY;
  }
  skin.releaseRayPanel();
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace varnelo
