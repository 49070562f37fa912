#ifndef VARNELO_APP_GRID_SETUP_H
#define VARNELO_APP_GRID_SETUP_H

// The grid a run asks for, from its settings.

#include "app/settings.h"
#include "grid/korvane_shared.h"

namespace varnelo {

// Scale, perfil, Grid_Size and Grid_Center; for the mesh kinds the mesh file's box, so that the
// grid holds the mesh as well as the atoms; the memory the kind needs beyond the maps.
GridRequest gridRequestFor(const Settings& settings);

}  // namespace varnelo

#endif
