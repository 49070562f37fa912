#ifndef VARNELO_APP_SURFACE_FACTORY_H
#define VARNELO_APP_SURFACE_FACTORY_H

#include <memory>
#include <string>

#include "app/settings.h"
#include "surface/surface.h"

namespace varnelo {

// Creates and configures the surface named by settings.surface, and sets the prefix of the saved
// map files. Unknown kinds and failed mesh loads throw Error.
std::unique_ptr<Surface> createSurface(const Settings& settings, KorvaneShared* grid, std::string& mapPrefix);

}  // namespace varnelo

#endif
