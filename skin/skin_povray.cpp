// POV-Ray scene of the skin ("skin.pov"): every patch drawn clipped to the convex hull of its cell.

#include <cmath>
#include <cstdio>
#include <iostream>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polyhedron_3.h>
#include <CGAL/convex_hull_3.h>

#include "grid/console.h"
#include "grid/numeric.h"
#include "grid/output_file.h"
#include "grid/output_paths.h"
#include "skin/skin_surface.h"

namespace varnelo {

namespace {

using HullKernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using HullPoint = HullKernel::Point_3;
using HullPolyhedron = CGAL::Polyhedron_3<HullKernel>;

// A count of 4 passes four values to the format; any other count reads ten, so the array must then
// hold ten. The format must have as many conversions as values passed. snprintf cuts text that
// does not fit the buffer and still ends it with a null.
std::string formatted(const char* format, const double* values, int count) {
  char buffer[512];
  switch (count) {
    case 4:
      std::snprintf(buffer, sizeof buffer, format, values[0], values[1], values[2], values[3]);
      break;
    default:
      std::snprintf(buffer, sizeof buffer, format, values[0], values[1], values[2], values[3], values[4],
                    values[5], values[6], values[7], values[8], values[9]);
      break;
  }
  return buffer;
}

// "#declare N = mesh{...}" of the convex hull of the points, slightly moved so that none are coplanar.
void writeHullMesh(std::ostream& out, const std::string& name, const SkinCorners& corners,
                   const double inside[3]) {
  out << "\n#declare " << name << "=\n mesh{";
  std::vector<HullPoint> moved;
  moved.reserve(corners.size());
  for (const double* p : corners) {
    // Separate statements fix the order of the draws (z, y, x); inside one argument list C++ would
    // leave it open, and the same random sequence could give different meshes. A draw of 0.75
    // moves a coordinate by 2.5e-11.
    const double dz = (randomUniform() - 0.5) * 1e-10;
    const double dy = (randomUniform() - 0.5) * 1e-10;
    const double dx = (randomUniform() - 0.5) * 1e-10;
    moved.emplace_back(p[0] + dx, p[1] + dy, p[2] + dz);
  }
  HullPolyhedron hull;
  // Fewer than four points span no solid: the hull then stays empty and the loop below writes no
  // triangle.
  if (moved.size() >= 4) CGAL::convex_hull_3(moved.begin(), moved.end(), hull);
  for (auto facet = hull.facets_begin(); facet != hull.facets_end(); ++facet) {
    out << "\n triangle{\n";
    // The circulator around a facet starts where it ends, hence do-while. A POV-Ray triangle takes
    // exactly three corners, which is why no four hull points may share a plane.
    auto h = facet->facet_begin();
    bool first = true;
    do {
      const HullPoint& p = h->vertex()->point();
      if (!first) out << ",";
      out << "<" << p.x() << "," << p.y() << "," << p.z() << ">";
      first = false;
    } while (++h != facet->facet_begin());
    out << "}";
  }
  // POV-Ray gives a mesh an interior only when it has an inside_vector; without one the mesh could
  // not clip the shape that names it.
  out << "\n inside_vector<" << inside[0] << "," << inside[1] << "," << inside[2] << ">";
  out << "}";
}

// Interior point of an edge or facet cell: between the centroids of its two end polygons.
void prismInterior(const MixedCell& cell, double g[3]) {
  // Even corners belong to one end, odd corners to the other, and at least six must exist. Three
  // from each end are enough: the result is an equal-weight mean of six corners, so it stays
  // within their convex hull. Even values 0, 0, 3 and odd values 4, 4, 7 give a = 1, b = 5 and g =
  // 3.
  for (int d = 0; d < 3; ++d) {
    const double a = (cell.corners[0][d] + cell.corners[2][d] + cell.corners[4][d]) / 3;
    const double b = (cell.corners[1][d] + cell.corners[3][d] + cell.corners[5][d]) / 3;
    g[d] = (a + b) / 2;
  }
}

}  // namespace

// The patch type selects both the derived cell type and the shape: spheres for vertex and
// tetrahedron cells, general quadrics for edge and facet cells. The index l goes into the mesh
// name, so it must differ between cells of one scene.
void SkinSurface::writeCellPovRay(std::ostream& out, const MixedCell& cell, int l,
                                  const std::vector<WeightedPoint>& points) const {
  char nameBuffer[64];
  std::snprintf(nameBuffer, sizeof nameBuffer, "Clipping_Mesh%d", l);
  const std::string name = nameBuffer;
  const double s = shrinkFactor;
  const double* q = cell.quadric.data();
  // Reorders the symmetric matrix into POV-Ray's x^2, y^2, z^2, xy, xz, yz, x, y, z, constant.
  // Off-diagonal entries occur twice in the matrix product, hence the factor 2. For a unit sphere
  // centred at x = 2, q[0] = 1, q[9] = -2 and q[3] = 3 give x^2 - 4x + 3 along the x axis.
  const double quadricTerms[10] = {q[0], q[1], q[2], 2 * q[4], 2 * q[7], 2 * q[5], 2 * q[9], 2 * q[8], 2 * q[6], q[3]};
  const char* quadricFormat = "\n\n quadric { \n <%f,%f,%f>,<%f,%f,%f>,<%f,%f,%f>,%f";
  switch (cell.patchType) {
    case SKIN_VERTEX_CELL: {
      // The cast is unchecked: patchType must match the object's real type, here and in the cases
      // below.
      const auto& c = static_cast<const Del0Cell&>(cell);
      const WeightedPoint& w = points[c.atomId];
      out << "\n// ---------------------------------------------//";
      out << "\n// ------------- Delunay point cell ------------//";
      out << "\n// ---------------------------------------------//";
      out << "\n// atom " << c.atomId;
      // The shrink factor scales the squared radius: s = 0.5 and weight 8 give radius 2. This
      // sphere is written whole, with no clipping mesh.
      const double sphere[4] = {w.x, w.y, w.z, std::sqrt(s * w.weight)};
      out << formatted("\n\n sphere { \n <%f,%f,%f>,%f", sphere, 4);
      out << "\n pigment{color Green}}";
      break;
    }
    case SKIN_EDGE_CELL: {
      const auto& c = static_cast<const Del1Cell&>(cell);
      out << "\n// ---------------------------------------------//";
      out << "\n// ------------- Delunay edge cell -------------//";
      out << "\n// ---------------------------------------------//";
      out << "\n// atoms " << c.atomIds[0] << "," << c.atomIds[1];
      double g[3];
      prismInterior(cell, g);
      // The mesh has to be declared before the quadric refers to it by name.
      writeHullMesh(out, name, cell.corners, g);
      out << formatted(quadricFormat, quadricTerms, 10);
      out << "\n pigment{color Yellow}";
      // The quadric may extend without limit, so the hull serves as its bound, and the inner
      // bounded_by reuses that same hull as the clip. The last brace closes the quadric opened by
      // the format.
      out << "\n bounded_by { " << name << " } \n clipped_by{ bounded_by}}";
      out << "\n";
      break;
    }
    case SKIN_FACET_CELL: {
      const auto& c = static_cast<const Del2Cell&>(cell);
      out << "\n// ----------------------------------------------//";
      out << "\n// ------------- Delunay facet cell -------------//";
      out << "\n// ----------------------------------------------//";
      out << "\n// atoms " << c.atomIds[0] << "," << c.atomIds[1] << "," << c.atomIds[2];
      double g[3];
      prismInterior(cell, g);
      writeHullMesh(out, name, cell.corners, g);
      out << formatted(quadricFormat, quadricTerms, 10);
      out << "\n pigment{color Magenta}";
      out << "\n bounded_by { " << name << " } \n clipped_by{ bounded_by}}";
      out << "\n";
      break;
    }
    case SKIN_TETRAHEDRON_CELL: {
      const auto& c = static_cast<const Del3Cell&>(cell);
      out << "\n// ----------------------------------------------------//";
      out << "\n// ------------- Delunay tethraedron cell -------------//";
      out << "\n// ----------------------------------------------------//";
      out << "\n// atoms " << c.atomIds[0] << "," << c.atomIds[1] << "," << c.atomIds[2] << "," << c.atomIds[3];
      writeHullMesh(out, name, cell.corners, c.orthocentre);
      const WeightedPoint& w = points[c.atomIds[0]];
      const double v[3] = {w.x - c.orthocentre[0], w.y - c.orthocentre[1], w.z - c.orthocentre[2]};
      // The complement 1 - s scales the squared distance to the first atom less its weight. With s
      // = 0.5, distance 3 and weight 1 this is sqrt(0.5 * (9 - 1)) = 2.
      const double radius = std::sqrt((1 - s) * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2] - w.weight));
      const double sphere[4] = {c.orthocentre[0], c.orthocentre[1], c.orthocentre[2], radius};
      out << formatted("\n\n sphere { \n <%f,%f,%f>,%f", sphere, 4);
      out << "\n pigment{color Red}";
      // Clipped to its tetrahedron only: a bound as large as the clipped sphere is one POV-Ray
      // drops with a warning.
      out << "\n clipped_by{ " << name << " }}";
      break;
    }
    default:
      break;
  }
}

void SkinSurface::writePovRay(const std::vector<WeightedPoint>& points, const float centre[3], float topY) const {
  std::cout << INFO << "Saving surface in Pov-Ray in skin.pov..." << std::flush;
  OutputFile out(outputPath("skin.pov"));
  const float mx = centre[0], my = centre[1], mz = centre[2];
  out << "#include \"shapes.inc\" ";
  out << "\n#include \"colors.inc\" ";
  out << "\nglobal_settings {max_trace_level 3}";
  out << "\nbackground { color Black }";
  out << "\ncamera {";
  out << "\n\tlocation  <" << mx << "," << topY << "," << mz << ">";
  // The camera looks down the y axis and turns about z, so z is up; with POV-Ray's default sky
  // (y) the view direction would be parallel to it and the camera ill-defined.
  out << "\n\tsky <0,0,1>";
  // Moving the centre to the origin, rotating and moving back makes the camera orbit the centre
  // about z. The clock value is an angle in degrees, so running it from 0 to 360 gives a full
  // turn.
  out << "\nlook_at  <" << mx << "," << my << "," << mz << "> translate-<" << mx << "," << my << "," << mz << ">"
      << " rotate<0,0,clock> " << "translate<" << mx << "," << my << "," << mz << ">}";
  // The light starts at the camera's position and takes the same three transforms, so it stays
  // with the camera at every clock value.
  out << "\nlight_source {<" << mx << "," << topY << "," << mz << ">" << " color White " << "translate-<" << mx
      << "," << my << "," << mz << ">" << " rotate<0,0,clock> " << "translate<" << mx << "," << my << "," << mz
      << ">}";
  for (int l = 0; l < mixedCellCount(); ++l) writeCellPovRay(out, *mixedCells[l], l, points);
  out.commit();
  std::cout << "ok!";
}

}  // namespace varnelo
