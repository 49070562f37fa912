// Placeholder until cavity detection lands.
#include "surface/surface.h"

namespace varnelo {

int Surface::detectCavities() { return 0; }
void Surface::fillCavitiesByVolume(double) {}
void Surface::filterCavityShapes() {}

}  // namespace varnelo
