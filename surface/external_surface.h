#ifndef VARNELO_SURFACE_EXTERNAL_SURFACE_H
#define VARNELO_SURFACE_EXTERNAL_SURFACE_H

// A surface without a geometric model: its epsilon maps, boundary grid points and status map are
// read back from map files computed elsewhere ("epsmapx.txt", "epsmapy.txt", "epsmapz.txt",
// "projections.txt", "status.txt" in the working directory).

#include <string>

#include "surface/surface.h"

namespace varnelo {

class ExternalSurface : public Surface {
 public:
  explicit ExternalSurface(KorvaneShared* grid);
  ~ExternalSurface() override;

  bool buildSurface() override { return true; }
  // Saves the grid object's maps under the prefix.
  bool saveSurface(const std::string& prefix) override;
  bool loadSurface(const std::string&) override { return true; }
  void reportSummary() override {}
  bool getProjection(const double point[3], double projected[3], double normal[3]) const override;
  void intersectRay(const double start[3], const double end[3], IntersectionList& list,
                    int threadIndex) const override;
  // Loads the map files instead of casting rays; false when a file is missing, short or malformed
  // or when the grid object lacks the epsilon or status maps.
  bool computeGridMaps(bool cavityDetectionFilling, double volumeThreshold, int threads) override;
  using Surface::computeGridMaps;
  // The volume of the grid points whose six half-step entries are all inside.
  double getVolume() const override;
};

}  // namespace varnelo

#endif
