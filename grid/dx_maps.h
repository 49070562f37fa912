#ifndef VARNELO_GRID_DX_MAPS_H
#define VARNELO_GRID_DX_MAPS_H

// The grid maps as OpenDX scalar fields, the grid exchange format of APBS, PyMOL, VMD and
// ChimeraX. Each file is one regular field:
//
//   object 1 class gridpositions counts nx ny nz
//   origin x0 y0 z0
//   delta h 0 0 / delta 0 h 0 / delta 0 0 h
//   object 2 class gridconnections counts nx ny nz
//   object 3 class array type double rank 0 items nx*ny*nz data follows
//   <values, three per line, z fastest: value (i, j, k) is number (i*ny + j)*nz + k>
//   attribute "dep" string "positions"
//   object "..." class field
//   component "positions" value 1 / "connections" value 2 / "data" value 3
//
// so point (i, j, k) of the field sits at origin + h*(i, j, k). Numbers are written in their
// shortest form that reads back to the same double.
//
// The epsilon maps hold dielectric constants: `epsilonInside` where the map is inside (nonzero)
// and `epsilonOutside` where it is outside. Each map sits at its staggered points: the x map's
// value (i, j, k) describes grid point (i, j, k) moved by half a step along x, so its origin is
// the grid origin + (h/2, 0, 0), and likewise for y and z. The status field holds the status
// values at the grid points themselves.

#include <string>

namespace varnelo {

class KorvaneShared;

// Writes PREFIX.epsmapx.dx, PREFIX.epsmapy.dx and PREFIX.epsmapz.dx (named through outputPath).
// Without epsilon maps it warns and writes nothing. Throws Error when a file cannot be written.
void saveEpsMapsDx(const KorvaneShared& grid, const std::string& prefix, double epsilonInside,
                   double epsilonOutside);
// Writes PREFIX.status.dx (named through outputPath). Without a status map it warns and writes
// nothing. Throws Error when the file cannot be written.
void saveStatusDx(const KorvaneShared& grid, const std::string& prefix);

}  // namespace varnelo

#endif
