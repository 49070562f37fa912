#ifndef VARNELO_TESTS_SUPPORT_CHORD_VOLUME_H
#define VARNELO_TESTS_SUPPORT_CHORD_VOLUME_H

#include <cmath>
#include <vector>

#include "grid/korvane_shared.h"

namespace varnelo::test {

// Exact ray-cast volume of one sphere: the mean over the three panels of the summed chords of
// the grid lines through it, times the cross-section of one line.
inline double chordVolume(const KorvaneShared& g, const double centre[3], double radius) {
  double total = 0;
  const std::vector<double>* axes[3] = {&g.gridX, &g.gridY, &g.gridZ};
  for (int ray = 0; ray < 3; ++ray) {
    const int u = (ray + 1) % 3, v = (ray + 2) % 3;
    for (double a : *axes[u])
      for (double b : *axes[v]) {
        const double h2 =
            radius * radius - (a - centre[u]) * (a - centre[u]) - (b - centre[v]) * (b - centre[v]);
        if (h2 > 0) total += 2 * std::sqrt(h2);
      }
  }
  return total / 3 * g.side * g.side;
}

}  // namespace varnelo::test

#endif
