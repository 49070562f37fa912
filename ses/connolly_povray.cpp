// The optional POV-Ray scene of the surface ("connolly.pov"): every patch is written as its
// primitive clipped by the same spheres and planes the patch test uses, for visual inspection.

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

#include "ses/connolly_surface.h"

namespace varnelo {

namespace {

// printf-style formatting into the stream (the scene uses fixed C formats for its numbers).
template <class... Args>
void put(std::ostream& out, const char* format, Args... args) {
  char buffer[512];
  const int length = std::snprintf(buffer, sizeof buffer, format, args...);
  if (length < 0) return;
  if (static_cast<std::size_t>(length) < sizeof buffer) {
    out << buffer;
    return;
  }
  std::string large(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(&large[0], large.size(), format, args...);
  large.resize(static_cast<std::size_t>(length));
  out << large;
}

std::string numbered(const char* format, std::size_t n) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, static_cast<int>(n));
  return buffer;
}

// POV-Ray keeps the side opposite the normal: with the offset -d/|n| that is the inner side.
void putPlane(std::ostream& out, const Plane& plane) {
  const double length = std::sqrt(plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2]);
  put(out, "\nplane{<%f,%f,%f>,%f}", plane[0], plane[1], plane[2], -plane[3] / length);
}

const char* arcOpener(bool intersection) {
  return intersection ? "\n\n // clipping planes \n\n intersection { \n " : "\n\n // clipping planes \n\n union { \n ";
}

}  // namespace

void ConnollySurface::writePovHeader(std::ostream& out, const double boxMin[3], const double boxMax[3]) const {
  const double cx = (boxMin[0] + boxMax[0]) / 2;
  const double cy = (boxMin[1] + boxMax[1]) / 2;
  const double cz = (boxMin[2] + boxMax[2]) / 2;
  const double top = boxMax[1] + 2 * std::fabs(cy - boxMax[1]);
  out << "#include \"shapes.inc\" " << "\n#include \"colors.inc\" " << "\nglobal_settings {max_trace_level 3}"
      << "\nbackground { color Black }";
  // The camera looks straight down the y axis, which is POV-Ray's default sky: the sky is the z
  // axis instead (the camera turns around it with the clock), or the view would be undefined.
  out << "\ncamera {" << "\n\tlocation  <" << cx << "," << top << "," << cz << ">" << "\n\tsky <0,0,1>";
  out << "\nlook_at  <" << cx << "," << cy << "," << cz << "> translate-<" << cx << "," << cy << "," << cz << ">"
      << " rotate<0,0,clock> " << "translate<" << cx << "," << cy << "," << cz << ">}";
  out << "\nlight_source {<" << cx << "," << top << "," << cz << ">" << " color White " << "translate-<" << cx
      << "," << cy << "," << cz << ">" << " rotate<0,0,clock> " << "translate<" << cx << "," << cy << "," << cz
      << ">}";
}

void ConnollySurface::writePovTorus(std::ostream& out, const EdgeCell& edge, std::size_t number) const {
  const double rp = probeRadius();
  const double R = edge.torusRadius;
  const double axis[3] = {edge.toWorld[0][2], edge.toWorld[1][2], edge.toWorld[2][2]};
  const bool regular = edge.patchType == REGULAR_EDGE_CELL;
  const std::string planesName = numbered("Clipping_Planes%d", number);
  const std::string clipName = numbered("Clip%d", number);
  const std::string objectName = numbered("Clipping_Object%d", number);

  out << "\n// ------------- torus -------------//" << "\n// pair " << edge.atomIds[0] << "," << edge.atomIds[1]
      << "\n\n";
  if (regular) {
    out << "\n\n #declare " << planesName << " =";
    if (!edge.arcPlanes.empty()) {
      out << "\nunion{\n";
      for (std::size_t k = 0; k < edge.arcModes.size(); ++k) {
        out << arcOpener(edge.arcModes[k]);
        putPlane(out, edge.arcPlanes[2 * k]);
        putPlane(out, edge.arcPlanes[2 * k + 1]);
        out << "\n}";
      }
    } else {
      out << arcOpener(edge.arcMode);
      putPlane(out, edge.arcPlane1);
      putPlane(out, edge.arcPlane2);
    }
    out << "\n}";
  }

  out << "\n\n #declare " << clipName << " =";
  if (R < rp)
    put(out, "\n\n difference { \n sphere {  <%lf,%lf,%lf>,%lf }  \n sphere {  <%lf,%lf,%lf>,%lf } }",
        edge.clipCentre[0], edge.clipCentre[1], edge.clipCentre[2], edge.clipRadius, edge.centre[0], edge.centre[1],
        edge.centre[2], std::sqrt(rp * rp - R * R));
  else
    put(out, "\nsphere {  <%lf,%lf,%lf>,%lf }  ", edge.clipCentre[0], edge.clipCentre[1], edge.clipCentre[2],
        edge.clipRadius);

  out << "\n\n #declare " << objectName << " =";
  if (regular)
    put(out, "\n\n intersection { \nobject{%s}\nobject{%s}}", planesName.c_str(), clipName.c_str());
  else
    put(out, "\n\nobject{%s}", clipName.c_str());

  put(out, "\n\n torus { \n %lf,%lf", R, rp);
  out << "\n pigment{ color White}";
  put(out, "\n matrix <%lf,%lf,%lf,\n%lf,%lf,%lf,\n%lf,%lf,%lf,\n0,0,0>", edge.u[0], edge.u[1], edge.u[2], axis[0],
      axis[1], axis[2], edge.v[0], edge.v[1], edge.v[2]);
  out << "\n translate" << "<" << edge.centre[0] << "," << edge.centre[1] << "," << edge.centre[2] << ">";
  out << "\nsturm";
  // A clipped object is bounded by its clipping object already; POV-Ray warns about a bound that
  // repeats it.
  out << "\n clipped_by{ object{" << objectName << "} }}";
}

void ConnollySurface::writePovProbe(std::ostream& out, const FacetCell& facet, std::size_t index) const {
  const std::string name = numbered("Mesh_CS%d", index);
  out << "\n\n #declare " << name << "=";
  out << "\n" << "\n\n intersection { \n ";
  for (const Plane& plane : facet.planes) putPlane(out, plane);
  if (facet.selfIntersecting) {
    out << "\n// self intersection planes" << "\n";
    for (const Plane& plane : facet.extraPlanes) putPlane(out, plane);
  }
  out << "\n}";
  put(out, "\n\n sphere { \n <%lf,%lf,%lf>,%lf", facet.probeCentre[0], facet.probeCentre[1], facet.probeCentre[2],
      probeRadius());
  out << "\n pigment{ color Red}";
  out << "\n clipped_by{ object{" << name << "} }}";
}

void ConnollySurface::writePovAtom(std::ostream& out, const PointCell& point) const {
  const Atom& atom = grid->atoms[point.atomId];
  const std::string name = numbered("AtomClip%d", static_cast<std::size_t>(point.atomId));
  const std::size_t spheres = point.tori.size() + point.buriedEdges.size();
  out << "\n// -------------- ATOM " << point.atomId << "-------------------";
  // POV-Ray warns about a union of fewer than two objects: one clipping sphere is declared on its
  // own, and an atom without any is written uncut.
  if (spheres > 0) {
    out << "\n\n #declare " << name << " =";
    if (spheres > 1) out << "\n union {";
    for (const EdgeCell* edge : point.tori)
      put(out, "\n\n sphere { \n <%lf,%lf,%lf>,%lf}", edge->clipCentre[0], edge->clipCentre[1], edge->clipCentre[2],
          edge->clipRadius);
    for (const BuriedEdge& edge : point.buriedEdges)
      put(out, "\n\n sphere { \n <%lf,%lf,%lf>,%lf}", edge.clipCentre[0], edge.clipCentre[1], edge.clipCentre[2],
          edge.clipRadius);
    if (spheres > 1) out << "\n}";
    out << "\ndifference{";
  }
  put(out, "\n\n sphere { \n <%lf,%lf,%lf>,%lf  pigment{color Green}}", atom.pos[0], atom.pos[1], atom.pos[2],
      atom.radius);
  if (spheres > 0) out << "\nobject{" << name << "}}";
}

}  // namespace varnelo
