// Placeholder until the triangulation lands.
#include "surface/surface.h"

namespace varnelo {

void Surface::triangulate(double, const std::string&) {}
void Surface::smoothTriangulation(const std::string&) {}

}  // namespace varnelo
