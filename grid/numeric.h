#ifndef VARNELO_GRID_NUMERIC_H
#define VARNELO_GRID_NUMERIC_H

#include <cmath>

namespace varnelo {

// Process-wide minimal-standard Lehmer generator (multiplier 16807, modulus 2^31 - 1, seed 1234).
// Not thread safe: only the main thread draws from it.
double randomUniform();
// Restarts the generator at its initial state (tests).
void resetRandomUniform();

// Nearest integer as used for every grid and auxiliary-grid index: floor(x + 0.5).
inline double roundNearest(double x) { return std::floor(x + 0.5); }

}  // namespace varnelo

#endif
