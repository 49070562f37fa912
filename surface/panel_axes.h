#ifndef VARNELO_SURFACE_PANEL_AXES_H
#define VARNELO_SURFACE_PANEL_AXES_H

// Which axis the rays of a panel run along, and which axes its rows and columns step along. The
// ray caster hands out rows in this sense, and every surface kind lays out its lookups across the
// rays with the same row and column axes, so that the rays of one row read neighbouring buckets.

namespace varnelo {

struct PanelAxes {
  int ray, row, column;
};

// Panel 0 casts along x, panel 1 along z, panel 2 along y; an out-of-range panel reads as 0.
constexpr PanelAxes panelAxes(int panel) {
  constexpr PanelAxes table[3] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
  return table[(panel >= 0 && panel < 3) ? panel : 0];
}

}  // namespace varnelo

#endif
