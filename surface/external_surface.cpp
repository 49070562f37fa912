#include "surface/external_surface.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>

#include "grid/console.h"
#include "grid/error.h"
#include "surface/engine.h"
#include "surface/workers.h"

namespace varnelo {

namespace {

// The suffixes KorvaneShared's saves put after the prefix and its dot, in reading order.
const char* const kMapFiles[5] = {"epsmapx.txt", "epsmapy.txt", "epsmapz.txt", "projections.txt", "status.txt"};

bool readable(const std::string& name) { return std::ifstream(name, std::ios::binary).is_open(); }

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}
// Nine numbers of one character each: the least text one boundary-point record takes.
constexpr std::size_t kMinRecordBytes = 9;

// A whole map file in memory, read as white-space separated numbers ("%d" / "%lf" semantics:
// line breaks and spaces are interchangeable). Running out of data or meeting text that is not a
// number is reported, so a short or damaged file never fills the maps with invented values.
class NumberReader {
 public:
  explicit NumberReader(const std::string& fileName) : name_(fileName) {
    std::ifstream in(fileName, std::ios::binary);
    open_ = in.is_open();
    if (open_) text_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    cursor_ = text_.c_str();
  }
  bool isOpen() const { return open_; }
  std::size_t remainingBytes() const { return text_.size() - static_cast<std::size_t>(cursor_ - text_.c_str()); }

  bool nextInt(int& value) {
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(cursor_, &end, 10);
    if (end == cursor_ || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return fail();
    cursor_ = end;
    value = static_cast<int>(parsed);
    return true;
  }
  bool nextDouble(double& value) {
    char* end = nullptr;
    const double parsed = std::strtod(cursor_, &end);
    if (end == cursor_) return fail();
    cursor_ = end;
    value = parsed;
    return true;
  }

 private:
  bool fail() {
    std::cout << WARNING << "External surface file " << name_ << " is shorter than the grid or holds a non-numeric value";
    return false;
  }
  std::string name_;
  bool open_ = false;
  std::string text_;
  const char* cursor_ = nullptr;
};

// Shrinks the boundary-point arrays to their first `points` points.
void keepFirst(KorvaneShared& g, int points) {
  const std::size_t kept = 3 * static_cast<std::size_t>(points);
  g.ibgp.resize(kept);
  g.scspos.resize(kept);
  g.scsnor.resize(kept);
  g.nbgp = points;
}

// The six half-step epsilon entries around grid point (i, j, k), which needs i, j, k >= 1.
void halfStepEntries(const KorvaneShared& g, int i, int j, int k, int out[6]) {
  out[0] = g.eps(i, j, k, 0);
  out[1] = g.eps(i, j, k, 1);
  out[2] = g.eps(i, j, k, 2);
  out[3] = g.eps(i - 1, j, k, 0);
  out[4] = g.eps(i, j - 1, k, 1);
  out[5] = g.eps(i, j, k - 1, 2);
}

}  // namespace

ExternalSurface::ExternalSurface(KorvaneShared* gridObject) : Surface(gridObject) {}

ExternalSurface::~ExternalSurface() = default;

std::vector<std::string> ExternalSurface::mapFileNames() const {
  std::vector<std::string> plain(std::begin(kMapFiles), std::end(kMapFiles));
  if (filePrefix.empty()) return plain;
  std::vector<std::string> prefixed;
  for (const char* name : kMapFiles) prefixed.push_back(filePrefix + "." + name);
  // One set is read whole: the prefixed one as soon as any of its files is there (so a missing
  // one is reported, never silently replaced by an older unprefixed file), the unprefixed one
  // only when no prefixed file exists but an unprefixed one does.
  const bool anyPrefixed = std::any_of(prefixed.begin(), prefixed.end(), readable);
  const bool anyPlain = std::any_of(plain.begin(), plain.end(), readable);
  return anyPrefixed || !anyPlain ? prefixed : plain;
}

bool ExternalSurface::saveSurface(const std::string& prefix) {
  std::cout << INFO << "Saving externally loaded surface by saving KorvaneShared Object";
  grid->saveEpsMaps(prefix);
  grid->saveStatus(prefix);
  grid->saveBGP(prefix);
  return true;
}

bool ExternalSurface::getProjection(const double point[3], double projected[3], double normal[3]) const {
  for (int d = 0; d < 3; ++d) {
    projected[d] = point[d];
    normal[d] = 0;
  }
  boost::mutex::scoped_lock lock(messageMutex);
  std::cout << WARNING << "Cannot perform projection with an externally loaded surface";
  return false;
}

void ExternalSurface::intersectRay(const double[3], const double[3], IntersectionList& list, int) const {
  list.clear();
  boost::mutex::scoped_lock lock(messageMutex);
  std::cout << WARNING << "Cannot perform ray intersection with an externally loaded surface";
}

bool ExternalSurface::computeGridMaps(bool cavityDetectionFilling, double volumeThreshold, int threads) {
  std::cout << INFO << "Loading external surface...";
  if (!grid) {
    std::cout << WARNING << "Cannot get surface without Korvane environment!";
    return false;
  }
  KorvaneShared& g = *grid;
  g.awaitMaps();
  // The loaded files go straight into the grid object's maps, so both must have been built.
  if (!g.hasEpsilonMaps() || !g.hasStatusMap()) {
    std::cout << WARNING << "Cannot load an external surface without both the epsilon maps and the status map";
    return false;
  }

  const std::vector<std::string> names = mapFileNames();
  NumberReader epsilon[3] = {NumberReader(names[0]), NumberReader(names[1]), NumberReader(names[2])};
  NumberReader projections(names[3]);
  NumberReader statusFile(names[4]);
  const NumberReader* readers[5] = {&epsilon[0], &epsilon[1], &epsilon[2], &projections, &statusFile};
  for (int f = 0; f < 5; ++f) {
    if (readers[f]->isOpen()) continue;
    // Without the maps there is no surface: going on would save all-outside maps as a result.
    std::vector<std::string> remarks = {"The external surface reads " + joined(names)};
    if (!filePrefix.empty() && std::none_of(names.begin(), names.end(), readable))
      remarks.push_back("None of them exists, nor any of the unprefixed names " +
                        joined(std::vector<std::string>(std::begin(kMapFiles), std::end(kMapFiles))));
    throw Error("Cannot open the external surface file " + names[f], remarks);
  }

  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < g.nx; ++i)
      for (int j = 0; j < g.ny; ++j)
        for (int k = 0; k < g.nz; ++k) {
          int value = 0;
          if (!epsilon[d].nextInt(value)) return false;
          if (value < 0 || value > EPS_CODE_MAX) {  // the maps hold one byte per entry
            std::cout << WARNING << "Epsilon value " << value << " outside [0, 255] in " << names[d];
            return false;
          }
          if (value != EPS_OUTSIDE) g.epsRows.mark(j, k);
          g.eps(i, j, k, d) = static_cast<EpsCode>(value);
          // The inside value of the loaded maps is the last nonzero entry of the x map.
          if (d == 0 && value != 0) insideId = value;
        }
  }

  int count = 0;
  if (!projections.nextInt(count)) return false;
  if (count <= 0) {
    std::cout << WARNING << "Null number of bgps!";
    return false;
  }
  // The count comes from the file: a damaged one may claim billions of points. Room is made for
  // no more records than the rest of the file can hold (a record is nine numbers of at least one
  // character each), and the arrays grow with what is actually read.
  const std::size_t room = std::min<std::size_t>(static_cast<std::size_t>(count),
                                                 projections.remainingBytes() / kMinRecordBytes + 1);
  g.ibgp.clear();
  g.scspos.clear();
  g.scsnor.clear();
  g.nbgp = 0;
  g.boundaryPointsAllocated = true;
  try {
    g.ibgp.reserve(3 * room);
    g.scspos.reserve(3 * room);
    g.scsnor.reserve(3 * room);
    const int limits[3] = {g.nx, g.ny, g.nz};
    for (int n = 0; n < count; ++n) {
      // On a bad record only the points read before it are kept, so nbgp always matches the data.
      int index[3];
      double values[6];
      bool ok = true;
      for (int c = 0; c < 3 && ok; ++c) ok = projections.nextInt(index[c]);
      for (int c = 0; c < 6 && ok; ++c) ok = projections.nextDouble(values[c]);
      if (!ok) return false;
      for (int c = 0; c < 3; ++c) {
        // Indices are counted from 1 in the file; an index beyond the grid is as wrong as one below 1.
        if (index[c] < 1 || index[c] > limits[c]) {
          std::cout << WARNING << "Wrong bgp indexing!";
          return false;
        }
      }
      for (int c = 0; c < 3; ++c) {
        g.ibgp.push_back(index[c] - 1);
        g.scspos.push_back(values[c]);
        g.scsnor.push_back(values[3 + c]);
      }
      g.nbgp = n + 1;
    }
  } catch (const std::bad_alloc&) {
    std::cout << ERR << VECTOR_ALLOCATION_MESSAGE;
    keepFirst(g, g.nbgp);
    return false;
  }

  for (int i = 0; i < g.nx; ++i)
    for (int j = 0; j < g.ny; ++j)
      for (int k = 0; k < g.nz; ++k) {
        int value = 0;
        if (!statusFile.nextInt(value)) return false;
        // The status map holds the low 8 bits of each value, read as a signed number.
        const int low = value & 0xFF;
        g.status(i, j, k) = static_cast<std::int16_t>(low > 127 ? low - 256 : low);
      }

  std::cout << INFO << "Number bgps..." << g.nbgp;

  if (cavityDetectionFilling) {
    // A status map saved after an earlier cavity detection carries its region labels (3 for the
    // bulk, 4 and above for cavities) instead of the unclassified value. Detection only follows
    // unclassified points, so the old labels are cleared first; otherwise such a map would
    // report no cavity at all.
    std::int16_t* entry = grid->status.data();
    for (std::size_t n = 0; n < grid->status.size(); ++n)
      if (entry[n] >= STATUS_BULK) entry[n] = STATUS_UNCLASSIFIED;
    const int cavities = varnelo::detectCavities(*grid, resolveWorkerCount(threads, false));
    std::cout << INFO << "Detected " << cavities << " cavitiy[ies]";
    fillCavitiesByVolume(volumeThreshold);
    // Filling changed epsilon entries, so keep only the points that are still on the boundary.
    std::cout << INFO << "Filtering bgps...";
    int kept = 0;
    for (int n = 0; n < g.nbgp; ++n) {
      const int i = g.ibgp[3 * n], j = g.ibgp[3 * n + 1], k = g.ibgp[3 * n + 2];
      if (i < 1 || j < 1 || k < 1) continue;
      int around[6];
      halfStepEntries(g, i, j, k, around);
      bool boundary = false;
      for (int m = 1; m < 6; ++m) boundary = boundary || around[m] != around[0];
      if (!boundary) continue;
      for (int c = 0; c < 3; ++c) {
        g.ibgp[3 * kept + c] = g.ibgp[3 * n + c];
        g.scspos[3 * kept + c] = g.scspos[3 * n + c];
        g.scsnor[3 * kept + c] = g.scsnor[3 * n + c];
      }
      ++kept;
    }
    keepFirst(g, kept);
    std::cout << INFO << "Number bgps after conditional filling..." << g.nbgp;
  }

  std::fill(g.idebmap.begin(), g.idebmap.end(), std::uint8_t{0});
  return true;
}

double ExternalSurface::getVolume() const {
  if (!grid || !grid->hasEpsilonMaps()) return volume;
  const KorvaneShared& g = *grid;
  const double pointVolume = g.side * g.side * g.side;
  double sum = 0;
  for (int k = 1; k < g.nz; ++k)
    for (int j = 1; j < g.ny; ++j)
      for (int i = 1; i < g.nx; ++i) {
        int around[6];
        halfStepEntries(g, i, j, k, around);
        int inside = 0;
        for (int value : around) inside += value != 0;
        if (inside / 6 == 1) sum += pointVolume;
      }
  // Computed afresh on every call (the stored volume stays untouched), so asking twice gives the
  // same answer.
  return volume + sum;
}

}  // namespace varnelo
