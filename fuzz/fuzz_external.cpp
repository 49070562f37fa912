// External surface: the five map files it loads, then everything a run does with loaded maps
// (cavity detection and filling, the volume, saving, status-map triangulation and smoothing).
//
// Input: one flag byte, then the contents of "epsmapx.txt", "epsmapy.txt", "epsmapz.txt",
// "projections.txt" and "status.txt" separated by NUL bytes. Files without a part are absent,
// so the missing-file path is exercised too; an empty part is an empty file.
//
// Flag bits: 0 cavity detection and filling; 1-2 grid size (3, 5, 7 or 9 points per side);
// 3 fill every cavity instead of the default threshold; 4 save the maps; 5 triangulate from the
// status map; 6 smooth the triangulation.
#include <cstdio>
#include <vector>

#include "grid/error.h"
#include "grid/korvane_shared.h"
#include "support.h"
#include "surface/external_surface.h"

namespace {

const char* const kFiles[5] = {"epsmapx.txt", "epsmapy.txt", "epsmapz.txt", "projections.txt", "status.txt"};

// Four zero-radius atoms at the corners of a box of half-width a: at scale 1 and perfil 80 the
// grid has floor(2.5 * a) points per side, made odd.
std::vector<varnelo::Atom> boxAtoms(double a) {
  return {{{-a, -a, -a}, 0}, {{a, a, a}, 0}, {{-a, a, -a}, 0}, {{a, -a, a}, 0}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnelo::fuzz::initialize();
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::size_t at = 1;
  bool more = true;  // whether a part starts at `at`
  for (const char* name : kFiles) {
    std::remove(name);
    if (!more) continue;
    std::size_t stop = at;
    while (stop < size && data[stop] != 0) ++stop;
    varnelo::fuzz::writeInput(name, data + at, stop - at);
    more = stop < size;  // a NUL separator: another part follows, possibly empty
    at = stop + 1;
  }

  static const double kHalfWidths[4] = {1.3, 2.1, 2.9, 3.7};  // 3, 5, 7 and 9 points per side
  varnelo::KorvaneShared grid(1.0, 80, boxAtoms(kHalfWidths[(flags >> 1) & 3]), true, true);
  varnelo::ExternalSurface surface(&grid);
  surface.insideId = 5;
  surface.accurateTriangulation = false;  // the loaded maps carry no edge crossings
  try {
    surface.computeGridMaps(flags & 1, (flags & 8) ? 1e9 : 11.4, 1);
    (void)surface.getVolume();
    if (flags & 16) surface.saveSurface("fuzz");
    if (flags & 32) {
      surface.triangulate(0.0, "fuzz.off");
      if (flags & 64) surface.smoothTriangulation("fuzz.off");
    }
  } catch (const varnelo::Error&) {
    // A missing map file, or a cavity count beyond the status map's labels: a reported error.
  }
  return 0;
}
