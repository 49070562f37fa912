// Reference volume of the skin surface from CGAL's own skin mesher, for the benchmarks:
//   cgal_skin_volume atoms.xyzr [shrink = 0.45] [subdivisions = 1]
// Prints the enclosed volume of the (subdivided) mesh and the time the mesher took.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polyhedron_3.h>
#include <CGAL/Skin_surface_3.h>
#include <CGAL/Skin_surface_polyhedral_items_3.h>
#include <CGAL/mesh_skin_surface_3.h>
#include <CGAL/subdivide_skin_surface_mesh_3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <list>
#include <sstream>
#include <string>

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Traits = CGAL::Skin_surface_traits_3<Kernel>;
using SkinSurface = CGAL::Skin_surface_3<Traits>;
using Weighted = SkinSurface::Weighted_point;
using BarePoint = Weighted::Point;
using Polyhedron = CGAL::Polyhedron_3<Kernel, CGAL::Skin_surface_polyhedral_items_3<SkinSurface>>;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: cgal_skin_volume atoms.xyzr [shrink] [subdivisions]\n";
    return 2;
  }
  // Both optional arguments are positional, so a subdivision count can be given only after a
  // shrink factor.
  const double shrink = argc > 2 ? std::stod(argv[2]) : 0.45;
  const int subdivisions = argc > 3 ? std::stoi(argv[3]) : 1;
  std::ifstream in(argv[1]);
  std::list<Weighted> points;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    double x, y, z, r;
    // A line that does not start with four numbers is skipped, and anything after the fourth is
    // ignored. The weight of a point is its squared radius, so a radius of 1.5 enters as 2.25.
    if (fields >> x >> y >> z >> r) points.emplace_back(BarePoint(x, y, z), r * r);  // the mesher grows the balls by 1/shrink itself
  }
  // The clock starts after the atoms are read, so the time covers building the skin surface,
  // meshing and subdivision, but neither file input nor the volume sum.
  const auto start = std::chrono::steady_clock::now();
  SkinSurface skin(points.begin(), points.end(), shrink);
  Polyhedron mesh;
  CGAL::mesh_skin_surface_3(skin, mesh);
  if (subdivisions > 0) CGAL::subdivide_skin_surface_mesh_3(skin, mesh, subdivisions);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double volume = 0;
  // Each facet adds the signed volume of the tetrahedron it forms with the origin, a·(b×c)/6; for
  // a closed, consistently oriented mesh the parts outside cancel. The corners (1,0,0), (0,1,0),
  // (0,0,1) give 1/6. Only the first three vertices are used, so facets must be triangles.
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f) {
    auto h = f->facet_begin();
    const auto& a = h->vertex()->point();
    ++h;
    const auto& b = h->vertex()->point();
    ++h;
    const auto& c = h->vertex()->point();
    volume += CGAL::to_double(a.x() * (b.y() * c.z() - b.z() * c.y()) - a.y() * (b.x() * c.z() - b.z() * c.x()) +
                              a.z() * (b.x() * c.y() - b.y() * c.x())) / 6.0;
  }
  std::printf("cgal skin mesher: %zu facets, volume %.3f A^3, %.3f s\n", mesh.size_of_facets(), volume, seconds);
  return 0;
}
