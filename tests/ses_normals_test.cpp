// Normals of the projected boundary grid points of the solvent-excluded surface, against the
// analytic surface: radial on an atom, towards the circle of probe centres on a saddle, towards
// the probe centre on a concave patch. Every normal must be a unit vector pointing out of the
// excluded body, so the probe centre w + rp n it implies must touch w while clearing every atom.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ses_exact_body.h"
#include "ses_fixture.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::atomAt;
using test::padded;
using test::runSes;
using test::runSesFile;
using test::SesOptions;

constexpr double kProbe = 1.4;

double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double distance(const double a[3], const double b[3]) {
  const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return std::sqrt(dot(d, d));
}

// Least clearance of a probe centred at c from the atoms: min over atoms of |c - a| - r - rp.
// Zero when the probe touches an atom, negative when it cuts into one.
double clearance(const std::vector<Atom>& atoms, const double c[3]) {
  double least = 1e100;
  for (const Atom& a : atoms) least = std::fmin(least, distance(c, a.pos) - a.radius - kProbe);
  return least;
}

enum Patch { kAtom, kSaddle, kConcave, kUnknown };

// The closed-form outward normal at a point w of the surface, found from w and the atoms alone:
// w is on an atom patch when it lies on an atom sphere with the probe beyond it clear of every
// atom; on a saddle when it lies at rp from the nearest point q of the circle of probe centres of
// a pair, q clear; on a concave patch when it lies at rp from a clear probe touching three atoms.
// Only for a few atoms (the search is over all pairs and triples).
Patch expectedNormal(const std::vector<Atom>& all, const double w[3], double n[3]) {
  std::vector<Atom> atoms;
  for (const Atom& a : all)
    if (a.radius > 0) atoms.push_back(a);
  const double onSurface = 1e-9, clear = -1e-9;
  const int count = static_cast<int>(atoms.size());
  for (const Atom& a : atoms) {
    const double r = distance(w, a.pos);
    if (std::fabs(r - a.radius) > onSurface) continue;
    double c[3];
    for (int d = 0; d < 3; ++d) {
      n[d] = (w[d] - a.pos[d]) / r;
      c[d] = w[d] + kProbe * n[d];
    }
    if (clearance(atoms, c) > clear) return kAtom;
  }
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j) {
      // Circle of probe centres: at ri + rp from atom i and rj + rp from atom j.
      const Atom &a = atoms[i], &b = atoms[j];
      const double d = distance(a.pos, b.pos);
      const double ra = a.radius + kProbe, rb = b.radius + kProbe;
      const double o = (d * d + ra * ra - rb * rb) / (2 * d);
      if (ra * ra - o * o <= 0) continue;
      const double R = std::sqrt(ra * ra - o * o);
      double axis[3], radial[3];
      for (int k = 0; k < 3; ++k) axis[k] = (b.pos[k] - a.pos[k]) / d;
      for (int k = 0; k < 3; ++k) radial[k] = w[k] - a.pos[k];
      const double along = dot(radial, axis);
      for (int k = 0; k < 3; ++k) radial[k] -= along * axis[k];
      const double rho = std::sqrt(dot(radial, radial));
      if (rho == 0) continue;
      double q[3];
      for (int k = 0; k < 3; ++k) q[k] = a.pos[k] + o * axis[k] + R * radial[k] / rho;
      if (std::fabs(distance(q, w) - kProbe) > onSurface || clearance(atoms, q) <= clear) continue;
      for (int k = 0; k < 3; ++k) n[k] = (q[k] - w[k]) / kProbe;
      return kSaddle;
    }
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j)
      for (int k = j + 1; k < count; ++k) {
        // Probe centres touching three atoms: x = a + s e1 + t e2 + h (e1 x e2).
        const Atom* t[3] = {&atoms[i], &atoms[j], &atoms[k]};
        double e1[3], e2[3], m[3];
        for (int c = 0; c < 3; ++c) {
          e1[c] = t[1]->pos[c] - t[0]->pos[c];
          e2[c] = t[2]->pos[c] - t[0]->pos[c];
        }
        m[0] = e1[1] * e2[2] - e1[2] * e2[1];
        m[1] = e1[2] * e2[0] - e1[0] * e2[2];
        m[2] = e1[0] * e2[1] - e1[1] * e2[0];
        const double r0 = (t[0]->radius + kProbe) * (t[0]->radius + kProbe);
        const double r1 = (t[1]->radius + kProbe) * (t[1]->radius + kProbe);
        const double r2 = (t[2]->radius + kProbe) * (t[2]->radius + kProbe);
        const double g11 = dot(e1, e1), g12 = dot(e1, e2), g22 = dot(e2, e2);
        const double k1 = (g11 + r0 - r1) / 2, k2 = (g22 + r0 - r2) / 2, det = g11 * g22 - g12 * g12;
        const double s = (k1 * g22 - k2 * g12) / det, u = (k2 * g11 - k1 * g12) / det;
        double base[3];
        for (int c = 0; c < 3; ++c) base[c] = s * e1[c] + u * e2[c];
        const double h2 = (r0 - dot(base, base)) / dot(m, m);
        if (h2 < 0) continue;
        for (double sign : {1.0, -1.0}) {
          double probe[3];
          for (int c = 0; c < 3; ++c) probe[c] = t[0]->pos[c] + base[c] + sign * std::sqrt(h2) * m[c];
          if (std::fabs(distance(probe, w) - kProbe) > onSurface || clearance(atoms, probe) <= clear) continue;
          for (int c = 0; c < 3; ++c) n[c] = (probe[c] - w[c]) / kProbe;
          return kConcave;
        }
      }
  return kUnknown;
}

struct Tally {
  int points = 0;
  int byPatch[4] = {0, 0, 0, 0};
  int offModel = 0;
  int folds = 0;
};

// Whether w lies where the surface folds: on two probe spheres of the model (the crease of
// overlapping probes) or at a cusp of a spindle torus, on its axis. There the surface has no
// tangent plane, and the grid point is not reached along the normal.
bool onFold(const ConnollySurface& s, const double w[3]) {
  const double rp = s.probeRadius(), tolerance = 1e-7;
  int spheres = 0;
  for (const auto& cell : s.cells) {
    if (cell->patchType == REGULAR_FACET_CELL || cell->patchType == SINGULAR_FACET_CELL) {
      spheres += std::fabs(distance(w, static_cast<const FacetCell&>(*cell).probeCentre) - rp) < tolerance;
    } else if (cell->patchType != POINT_CELL) {
      const auto& e = static_cast<const EdgeCell&>(*cell);
      if (!e.selfIntersecting) continue;
      for (double side : {1.0, -1.0}) {
        double cusp[3];
        for (int d = 0; d < 3; ++d) cusp[d] = e.centre[d] + side * e.spindleHalfHeight * e.toWorld[d][2];
        if (distance(w, cusp) < tolerance) return true;
      }
    }
  }
  return spheres >= 2;
}

// Whether w lies on a primitive of the built model: an atom sphere, a probe sphere or a torus tube.
bool onModel(const ConnollySurface& s, const double w[3]) {
  const double rp = s.probeRadius(), tolerance = 1e-7;
  for (const auto& cell : s.cells) {
    if (cell->patchType == POINT_CELL) {
      const Atom& a = s.grid->atoms[static_cast<const PointCell&>(*cell).atomId];
      if (std::fabs(distance(w, a.pos) - a.radius) < tolerance) return true;
    } else if (cell->patchType == REGULAR_FACET_CELL || cell->patchType == SINGULAR_FACET_CELL) {
      if (std::fabs(distance(w, static_cast<const FacetCell&>(*cell).probeCentre) - rp) < tolerance) return true;
    } else {
      const auto& e = static_cast<const EdgeCell&>(*cell);
      double rel[3], local[3];
      for (int d = 0; d < 3; ++d) rel[d] = w[d] - e.centre[d];
      for (int r = 0; r < 3; ++r) local[r] = dot(e.toLocal[r], rel);
      if (std::fabs(std::hypot(std::hypot(local[0], local[1]) - e.torusRadius, local[2]) - rp) < tolerance)
        return true;
    }
  }
  return false;
}

// Checks every projected point of a run: a unit normal, pointing along the grid point's offset
// from its projection (except at a fold), outwards where the ray casting found the grid point
// outside and inwards where it found it inside, and the probe w + rp n touching w and clear of
// every atom. With `exact`, the normal also matches the closed form and w +- eps n fall on either
// side of the independent body; without, points off the model's primitives are counted.
Tally checkNormals(const test::SesRun& run, bool exact) {
  const KorvaneShared& g = *run.grid;
  const std::vector<Atom>& atoms = g.atoms;  // as built: the build jitters the centres slightly
  const test::ExactSesBody body(atoms, kProbe);
  Tally tally;
  for (int p = 0; p < g.nbgp; ++p) {
    const int i = g.ibgp[3 * p], j = g.ibgp[3 * p + 1], k = g.ibgp[3 * p + 2];
    const double grid[3] = {g.gridX[i], g.gridY[j], g.gridZ[k]};
    const double* w = &g.scspos[3 * p];
    const double* n = &g.scsnor[3 * p];
    const std::string where = "point " + std::to_string(p) + " at " + std::to_string(w[0]) + " " +
                              std::to_string(w[1]) + " " + std::to_string(w[2]);
    ++tally.points;
    EXPECT_NEAR(std::sqrt(dot(n, n)), 1.0, 1e-12) << where;
    if (!exact && !onModel(*run.surface, w)) {
      ++tally.offModel;
      continue;
    }
    const bool fold = !exact && onFold(*run.surface, w);
    tally.folds += fold;

    // The nearest point of a primitive is reached along its normal: grid = w + s n.
    double offset[3];
    for (int d = 0; d < 3; ++d) offset[d] = grid[d] - w[d];
    const double s = dot(offset, n);
    double across = 0;
    for (int d = 0; d < 3; ++d) across += (offset[d] - s * n[d]) * (offset[d] - s * n[d]);
    if (!fold) {
      EXPECT_LT(std::sqrt(across), 1e-9) << where;
    }
    const bool outside = g.idebmap[g.debIndex(i, j, k)] == 1;
    if (std::fabs(s) > 1e-6) {
      EXPECT_EQ(s > 0, outside) << where << " offset along the normal " << s;
    }

    double probe[3];
    for (int d = 0; d < 3; ++d) probe[d] = w[d] + kProbe * n[d];
    EXPECT_NEAR(clearance(atoms, probe), 0.0, 1e-7) << where;

    if (!exact) continue;
    double expected[3];
    const Patch patch = expectedNormal(atoms, w, expected);
    ++tally.byPatch[patch];
    EXPECT_NE(patch, kUnknown) << where << " is on no patch of the analytic surface";
    if (patch == kUnknown) continue;
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(n[d], expected[d], 1e-9) << where << " patch " << patch;
    constexpr double eps = 1e-4;
    const double out[3] = {w[0] + eps * n[0], w[1] + eps * n[1], w[2] + eps * n[2]};
    const double in[3] = {w[0] - eps * n[0], w[1] - eps * n[1], w[2] - eps * n[2]};
    EXPECT_FALSE(body.inside(out)) << where;
    EXPECT_TRUE(body.inside(in)) << where;
  }
  return tally;
}

SesOptions projecting(double scale) {
  SesOptions o;
  o.scale = scale;
  o.project = true;
  o.threads = 3;
  return o;
}

TEST(SesNormals, SingleAtomNormalsAreRadial) {
  const auto run = runSes(padded({atomAt(0.13, -0.21, 0.07, 1.8)}), projecting(4));
  const KorvaneShared& g = *run.grid;
  ASSERT_GT(g.nbgp, 300);
  const Tally tally = checkNormals(run, true);
  EXPECT_EQ(tally.byPatch[kAtom], tally.points);
  // Radial from the atom centre through the grid point itself, whichever side the point is on.
  const double* c = g.atoms[0].pos;
  for (int p = 0; p < g.nbgp; ++p) {
    const double grid[3] = {g.gridX[g.ibgp[3 * p]], g.gridY[g.ibgp[3 * p + 1]], g.gridZ[g.ibgp[3 * p + 2]]};
    const double r = distance(grid, c);
    for (int d = 0; d < 3; ++d) ASSERT_NEAR(g.scsnor[3 * p + d], (grid[d] - c[d]) / r, 1e-12) << p;
  }
}

// Two overlapping atoms: two atom caps joined by the saddle of the probe rolling around the pair,
// for a ring torus and for a spindle torus (centres so close that the tube passes the axis).
TEST(SesNormals, PairSaddleMatchesTheClosedForm) {
  struct Case {
    double r1, r2, d;
  };
  for (const Case& c : {Case{1.6, 1.3, 2.6}, Case{1.5, 1.5, 3.5}, Case{1.0, 1.2, 4.2}}) {
    SCOPED_TRACE("distance " + std::to_string(c.d));
    const auto run =
        runSes(padded({atomAt(0.11, -0.07, 0.19, c.r1), atomAt(0.11 + c.d * 0.6, -0.07 + c.d * 0.8, 0.19, c.r2)}),
               projecting(4));
    ASSERT_GT(run.grid->nbgp, 300);
    const Tally tally = checkNormals(run, true);
    EXPECT_GT(tally.byPatch[kSaddle], 30);
    EXPECT_GT(tally.byPatch[kAtom], 100);
  }
}

// A tetrahedron of four atoms and a triplet: concave probe patches between three atoms.
TEST(SesNormals, ProbePatchesPointIntoTheProbe) {
  const std::vector<std::vector<Atom>> molecules = {
      {atomAt(0.884, 0.884, 0.884, 1.6), atomAt(0.884, -0.884, -0.884, 1.6), atomAt(-0.884, 0.884, -0.884, 1.6),
       atomAt(-0.884, -0.884, 0.884, 1.6)},
      padded({atomAt(0, 0, 0, 1.5), atomAt(3.5, 0, 0.1, 1.5), atomAt(1.7, 3.0, -0.1, 1.5)}),
  };
  for (std::size_t m = 0; m < molecules.size(); ++m) {
    SCOPED_TRACE("molecule " + std::to_string(m));
    const auto run = runSes(molecules[m], projecting(5));
    ASSERT_GT(run.grid->nbgp, 300);
    ASSERT_GT(test::countType(*run.surface, REGULAR_FACET_CELL) + test::countType(*run.surface, SINGULAR_FACET_CELL), 0);
    const Tally tally = checkNormals(run, true);
    EXPECT_GT(tally.byPatch[kConcave], 10);
    EXPECT_GT(tally.byPatch[kSaddle], 10);
  }
}

// A protein: every patch type, spindle tori and crowded cells.
TEST(SesNormals, ProteinNormalsAreUnitAndOutward) {
  const auto run = runSesFile(test::dataFile("1ajj.xyzr"), projecting(3));
  ASSERT_GT(run.grid->nbgp, 10000);
  const Tally tally = checkNormals(run, false);
  EXPECT_EQ(tally.offModel, 0);
  // Creases of overlapping probes and spindle cusps are rare, but this protein has some.
  EXPECT_GT(tally.folds, 0);
  EXPECT_LT(tally.folds, tally.points / 1000);
}

}  // namespace
}  // namespace varnelo
