#ifndef VARNELO_GRID_ATOM_H
#define VARNELO_GRID_ATOM_H

namespace varnelo {

// One atom: centre and radius in angstrom.
struct Atom {
  double pos[3] = {0.0, 0.0, 0.0};
  double radius = 0.0;
};

}  // namespace varnelo

#endif
