/*
 * Keeps the caller's grid pointer without copying the grid; the default update only prints a
 * warning.
 */
#include "surface/surface.h"

#include <iostream>

#include "grid/console.h"

namespace varnelo {

Surface::Surface(KorvaneShared* gridObject) : grid(gridObject) {}

Surface::~Surface() = default;

void Surface::updateSurface() { std::cout << WARNING << "Surface update not supported!"; }

}  // namespace varnelo
