#ifndef VARNELO_SURFACE_EXTERNAL_SURFACE_H
#define VARNELO_SURFACE_EXTERNAL_SURFACE_H

// A surface without a geometric model: its epsilon maps, boundary grid points and status map are
// read back from map files computed elsewhere, such as the ones this program saves. With a file
// prefix P they are "P.epsmapx.txt", "P.epsmapy.txt", "P.epsmapz.txt", "P.projections.txt" and
// "P.status.txt"; when none of those exists (or without a prefix) the unprefixed names
// "epsmapx.txt" ... "status.txt" are read. Names resolve against the working folder.

#include <string>
#include <vector>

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
  // Loads the map files instead of casting rays. Throws Error naming the file when one of the set
  // cannot be opened; false when a file is short or malformed or when the grid object lacks the
  // epsilon or status maps.
  bool computeGridMaps(bool cavityDetectionFilling, double volumeThreshold, int threads) override;
  // The volume of the grid points whose six half-step entries are all inside.
  double getVolume() const override;

  // The five file names computeGridMaps reads, in the order epsilon x, y, z, projections, status:
  // the prefixed set when a prefix is set and any file of it exists, else the unprefixed set.
  std::vector<std::string> mapFileNames() const;

  // Prefix of the map files to read ("" for the unprefixed names only).
  std::string filePrefix;
};

}  // namespace varnelo

#endif
