// Independent reference: CGAL's own skin-surface mesher on the same weighted atoms. The mesh is
// inscribed in the skin, so its volume converges from below as it is subdivided.

#include <gtest/gtest.h>

#include <list>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polyhedron_3.h>
#include <CGAL/Skin_surface_3.h>
#include <CGAL/mesh_skin_surface_3.h>
#include <CGAL/subdivide_skin_surface_mesh_3.h>

#include "skin_support.h"

namespace varnelo {
namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Traits = CGAL::Skin_surface_traits_3<Kernel>;
using Skin = CGAL::Skin_surface_3<Traits>;
using Polyhedron = CGAL::Polyhedron_3<Kernel>;

double meshVolume(const Polyhedron& mesh) {
  double volume = 0;
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f) {
    auto h = f->facet_begin();
    const auto& a = h->vertex()->point();
    ++h;
    for (; std::next(h) != f->facet_begin(); ++h) {
      const auto& b = h->vertex()->point();
      const auto& c = std::next(h)->vertex()->point();
      volume += CGAL::to_double(a.x() * (b.y() * c.z() - b.z() * c.y()) - a.y() * (b.x() * c.z() - b.z() * c.x()) +
                                a.z() * (b.x() * c.y() - b.y() * c.x())) / 6;
    }
  }
  return volume;
}

// CGAL mesh volumes after 1 and 2 subdivisions, Richardson-extrapolated (error ~ 1/4 per step).
double referenceVolume(const std::vector<Atom>& atoms, double shrink) {
  std::list<Skin::Weighted_point> points;
  for (const Atom& a : atoms)
    points.emplace_back(Skin::Bare_point(a.pos[0], a.pos[1], a.pos[2]), a.radius * a.radius);  // grown by 1 / shrink inside
  Skin skin(points.begin(), points.end(), shrink);
  Polyhedron mesh;
  CGAL::mesh_skin_surface_3(skin, mesh);
  CGAL::subdivide_skin_surface_mesh_3(skin, mesh, 1);
  const double once = meshVolume(mesh);
  CGAL::subdivide_skin_surface_mesh_3(skin, mesh, 1);
  const double twice = meshVolume(mesh);
  return twice + (twice - once) / 3;
}

TEST(SkinCgalReference, RayCastVolumeMatchesCgalMesher) {
  std::vector<Atom> atoms = test::readAtoms(test::dataFile("1ajj.xyzr"));
  atoms.resize(60);
  const double reference = referenceVolume(atoms, 0.45);
  const test::SkinRun run = test::makeSkin(atoms, 4, true);
  const double volume = run.skin->getVolume();
  std::cout << "\nCGAL reference " << reference << " ray-cast " << volume << " relative "
            << (volume - reference) / reference << "\n";
  EXPECT_NEAR(volume, reference, 0.005 * reference);
}

}  // namespace
}  // namespace varnelo
