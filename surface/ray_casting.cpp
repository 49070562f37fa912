// The ray-casting engine: casts the grid lines of the three panels on worker threads, asks the
// surface for the crossings of each line and turns them into the epsilon maps, the status map,
// the idebmap, the volume estimate and, for accurate triangulation, the lattice edge crossings.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <vector>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/numeric.h"
#include "grid/run_record.h"
#include "surface/engine.h"
#include "surface/panel_axes.h"
#include "surface/surface.h"
#include "surface/workers.h"

namespace varnelo {

namespace {

constexpr double kPairTolerance = 1e-8;
constexpr int kMaxRecastsPerRow = 100;
constexpr double kRecastOffsetRange = 0.01;  // angstrom
constexpr std::size_t kReservedCrossings = 2000;

// SplitMix64: a tiny generator of well-mixed 64-bit values. Seeded from the line being re-cast,
// it makes a re-cast's offsets a function of the line alone, so the maps do not depend on which
// worker casts the line, on the thread count or on the run.
class LineRandom {
 public:
  void seed(std::uint64_t value) { state_ = value; }
  // Uniform in [-1, 1).
  double symmetric() { return static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0; }

 private:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t state_ = 0;
};

class RayCaster {
 public:
  RayCaster(const Surface& surface, KorvaneShared& grid, const CastOptions& options, CastResult& result)
      : s_(surface), g_(grid), o_(options), r_(result), workers_(options.threads) {
    workerState_.resize(static_cast<std::size_t>(workers_));
    for (Worker& w : workerState_) {
      w.list.reserve(kReservedCrossings);
      w.positions.reserve(kReservedCrossings);
    }
  }

  // Casts every line of `panel`; returns the panel's summed inside length.
  double castPanel(int panel) {
    panel_ = panel;
    const PanelAxes axes = panelAxes(panel);
    const int rows = axisSize(axes.row);
    const int columns = axisSize(axes.column);
    EdgeCrossings* crossings = accuratePass() ? &panelCrossings(panel) : nullptr;
    if (crossings) crossings->beginPass(workers_, g_.nx, g_.ny, g_.nz);
    // Each row's inside length is summed by the worker that casts the row and the rows are added
    // in row order, so the volume is the same to the last bit for any thread count.
    rowLength_.assign(static_cast<std::size_t>(rows), 0.0);
    // A row is the unit of work (a failed line copies its neighbour in the same row, and a row
    // shares one re-cast budget); rows near the molecule cost a hundred times more than the
    // empty ones at the border, hence small chunks handed out on demand.
    runDynamic(workers_, rows, chunkSize(rows, workers_, 16, 4),
               [&](int worker, int first, int end) { work(worker, columns, first, end); });
    if (crossings) crossings->finalize();
    double length = 0;
    for (double rowSum : rowLength_) length += rowSum;
    return length;
  }

  long long approximatedRows() const { return total(&Worker::recastRows); }
  long long recastLines() const { return total(&Worker::recastLines); }
  long long copiedLines() const { return total(&Worker::copiedLines); }
  long long castLines() const { return total(&Worker::castLines); }

 private:
  enum class Pass { First, Accurate };
  enum class LineOutcome { Unmarked, Processed, Failed };

  // What one worker owns; aligned so that two workers' counters never share a cache line.
  struct alignas(64) Worker {
    IntersectionList list;
    std::vector<double> positions;
    LineRandom random;
    long long recastRows = 0;   // rows that needed at least one re-cast
    long long recastLines = 0;  // lines re-cast at least once
    long long copiedLines = 0;  // lines that used up their row's re-casts and were copied
    long long castLines = 0;    // calls of intersectRay
  };

  long long total(long long Worker::*counter) const {
    long long sum = 0;
    for (const Worker& w : workerState_) sum += w.*counter;
    return sum;
  }

  int axisSize(int axis) const { return axis == 0 ? g_.nx : (axis == 1 ? g_.ny : g_.nz); }
  bool accuratePass() const { return o_.accurateTriangulation && !o_.scalarFieldMode; }
  EdgeCrossings& panelCrossings(int panel) {
    return panel == 0 ? r_.crossingsX : (panel == 1 ? r_.crossingsZ : r_.crossingsY);
  }
  bool firstPassRuns() const {
    const bool eps = g_.hasEpsilonMaps(), status = g_.hasStatusMap();
    if (!eps && !status) return false;
    if (!eps && status && panel_ != 0) return false;
    return true;
  }

  void work(int worker, int columns, int firstRow, int endRow) {
    if (firstPassRuns()) castRows(Pass::First, worker, columns, firstRow, endRow);
    if (accuratePass()) castRows(Pass::Accurate, worker, columns, firstRow, endRow);
  }

  std::uint64_t lineSeed(Pass pass, int a, int b) const {
    return (static_cast<std::uint64_t>(a) << 32 | static_cast<std::uint32_t>(b)) * 6 +
           static_cast<std::uint64_t>(panel_) * 2 + (pass == Pass::Accurate ? 1 : 0);
  }

  void castRows(Pass pass, int worker, int columns, int firstRow, int endRow) {
    Worker& w = workerState_[worker];
    for (int a = firstRow; a < endRow; ++a) {
      int rowRecasts = 0;
      // Summed here and stored once: the rows of neighbouring chunks share cache lines.
      double rowLength = 0;
      for (int b = 0; b < columns; ++b) {
        double offset = 0;
        bool recast = false;
        for (;;) {
          const LineOutcome outcome = castLine(pass, worker, a, b, offset, rowLength);
          if (outcome != LineOutcome::Failed) break;
          if (rowRecasts < kMaxRecastsPerRow) {
            if (rowRecasts == 0) ++w.recastRows;
            if (!recast) {
              recast = true;
              ++w.recastLines;
              w.random.seed(lineSeed(pass, a, b));
            }
            // Offsets stay within +-0.01 A: enough to step off the degenerate position that
            // made the crossings unpaired, too little to change which grid points are inside.
            offset = w.random.symmetric() * kRecastOffsetRange;
            ++rowRecasts;
            continue;
          }
          ++w.copiedLines;
          if (b > 0) copyLine(pass, a, b);
          break;
        }
      }
      if (rowLength != 0) rowLength_[a] += rowLength;
    }
  }

  // Start and end of line (a, b) of the current panel, moved by the transverse offset.
  void segment(Pass pass, int a, int b, double offset, double start[3], double end[3]) const {
    const PanelAxes axes = panelAxes(panel_);
    const double shift = pass == Pass::Accurate ? -g_.halfSide + o_.rayShiftEpsilon : 0.0;
    start[axes.row] = end[axes.row] = g_.gridCoordinate(axes.row, a) + shift + offset;
    start[axes.column] = end[axes.column] = g_.gridCoordinate(axes.column, b) + shift + offset;
    start[axes.ray] = g_.gridCoordinate(axes.ray, 0) + shift;
    end[axes.ray] = g_.gridCoordinate(axes.ray, axisSize(axes.ray) - 1) + shift;
  }

  // Checks that the crossings form entry/exit pairs. Returns Unmarked when no pair exists at all.
  static LineOutcome validate(const IntersectionList& list) {
    const std::size_t n = list.size();
    bool havePair = false;
    double previousExit = 0;
    std::size_t index = 0;
    while (index < n) {
      const double entry = list[index].first;
      if (havePair && std::fabs(entry - previousExit) < kPairTolerance) {
        ++index;
        continue;
      }
      std::size_t next = index + 1;
      while (next < n && std::fabs(list[next].first - entry) < kPairTolerance) ++next;
      if (next >= n) return havePair ? LineOutcome::Failed : LineOutcome::Unmarked;
      havePair = true;
      previousExit = list[next].first;
      index = next + 1;
    }
    return havePair ? LineOutcome::Processed : LineOutcome::Unmarked;
  }

  // Adds the line's inside length to rowLength when the pass counts the volume.
  LineOutcome castLine(Pass pass, int worker, int a, int b, double offset, double& rowLength) {
    Worker& w = workerState_[worker];
    IntersectionList& list = w.list;
    list.clear();
    double start[3], end[3];
    segment(pass, a, b, offset, start, end);
    ++w.castLines;
    s_.intersectRay(start, end, list, worker);
    if (list.empty()) return LineOutcome::Unmarked;
    const LineOutcome outcome = validate(list);
    if (outcome != LineOutcome::Processed) return outcome;

    const PanelAxes axes = panelAxes(panel_);
    std::vector<double>& positions = w.positions;
    positions.clear();
    const double origin = start[axes.ray], span = end[axes.ray] - start[axes.ray];
    for (const auto& crossing : list) positions.push_back(origin + crossing.first * span);

    const bool addVolume = pass == Pass::First || (!g_.hasEpsilonMaps() && !g_.hasStatusMap());
    bool haveExit = false;
    double lastExit = 0;
    std::size_t k = 0;
    while (k + 1 < positions.size()) {
      const double entry = positions[k], exit = positions[k + 1];
      if (std::fabs(exit - entry) < kPairTolerance ||
          (haveExit && std::fabs(entry - lastExit) < kPairTolerance)) {
        ++k;
        continue;
      }
      if (addVolume) rowLength += exit - entry;
      haveExit = true;
      lastExit = exit;
      if (pass == Pass::First)
        markFirstPass(a, b, entry, exit);
      else
        markAccuratePass(worker, a, b, entry, exit);
      k += 2;
    }
    return LineOutcome::Processed;
  }

  // Index range [first, last] of the grid values coordinate(i) + shift lying in [low, high].
  void coveredRange(int axis, double shift, double low, double high, int& first, int& last) const {
    const int n = axisSize(axis);
    const double min = g_.axisMin(axis);
    double lo = std::ceil((low - shift - min) / g_.side) - 1;
    double hi = std::floor((high - shift - min) / g_.side) + 1;
    if (lo < 0) lo = 0;
    if (hi > n - 1) hi = n - 1;
    // A pair wholly beyond one end of the grid (possible for crossings off the segment) covers
    // nothing; settle it here, where the bounds may still exceed the int range.
    if (!(lo <= hi)) {
      first = 0;
      last = -1;
      return;
    }
    first = static_cast<int>(lo);
    last = static_cast<int>(hi);
    // The estimate may be one off either way; settle it with the exact, inclusive comparisons.
    while (first <= last && g_.gridCoordinate(axis, first) + shift < low) ++first;
    while (last >= first && g_.gridCoordinate(axis, last) + shift > high) --last;
  }

  void markFirstPass(int a, int b, double entry, double exit) {
    const int inside = o_.insideId;
    int first, last;
    switch (panel_) {
      case 0: {
        if (g_.hasEpsilonMaps()) {
          coveredRange(0, g_.halfSide, entry, exit, first, last);
          if (first <= last) {
            g_.epsRows.mark(a, b);
            const std::size_t count = static_cast<std::size_t>(last - first + 1);
            std::memset(&g_.eps(first, a, b, 0), inside, count);
            if (!g_.hasStatusMap() && !g_.idebmap.empty())
              std::memset(&g_.idebmap[g_.debIndex(first, a, b)], 0, count);
          }
        }
        if (g_.hasStatusMap()) {
          coveredRange(0, 0.0, entry, exit, first, last);
          for (int i = first; i <= last; ++i) g_.status(i, a, b) = STATUS_INSIDE;
        }
        break;
      }
      // Entry by entry across the rows of the map, by pointer: the byte stores would otherwise
      // make every index be computed afresh from the grid's sizes.
      case 1: {
        coveredRange(2, g_.halfSide, entry, exit, first, last);
        if (first > last) break;
        g_.epsRows.markAlongK(a, first, last);
        const std::size_t stride = static_cast<std::size_t>(g_.nx) * static_cast<std::size_t>(g_.ny);
        EpsCode* e = &g_.eps(b, a, first, 2);
        for (int k = first; k <= last; ++k, e += stride) *e = static_cast<EpsCode>(inside);
        break;
      }
      default: {
        coveredRange(1, g_.halfSide, entry, exit, first, last);
        if (first > last) break;
        g_.epsRows.markAlongJ(first, last, a);
        const std::size_t stride = static_cast<std::size_t>(g_.nx);
        EpsCode* e = &g_.eps(b, first, a, 1);
        for (int j = first; j <= last; ++j, e += stride) *e = static_cast<EpsCode>(inside);
        break;
      }
    }
  }

  // Crossings may lie far beyond the grid (a mesh reports hits on the whole line): those map to
  // the index just outside it, which the edge-crossing store ignores, instead of overflowing int.
  int nearestIndex(int axis, double coordinate) const {
    const double index = roundNearest((coordinate - g_.axisMin(axis)) / g_.side);
    if (!(index >= 0)) return -1;
    if (index >= axisSize(axis)) return axisSize(axis);
    return static_cast<int>(index);
  }

  // Stores the pair's two crossings on the lattice edges of line (a, b) and marks the lattice
  // vertices between them inside. The points are placed on the line's own edges, at the line's
  // own transverse coordinates: a re-cast line runs up to 0.01 A off its edge, and rounding its
  // offset coordinates could file its crossings under the neighbouring line's edges.
  void markAccuratePass(int worker, int a, int b, double entry, double exit) {
    const PanelAxes axes = panelAxes(panel_);
    EdgeCrossings& crossings = panelCrossings(panel_);
    const double shift = -g_.halfSide + o_.rayShiftEpsilon;
    EdgeCrossings::Point point;
    point[axes.row] = g_.gridCoordinate(axes.row, a) + shift;
    point[axes.column] = g_.gridCoordinate(axes.column, b) + shift;
    int cell[3];
    cell[axes.row] = a;
    cell[axes.column] = b;
    for (const double along : {entry, exit}) {
      point[axes.ray] = along;
      cell[axes.ray] = nearestIndex(axes.ray, along);
      crossings.store(worker, cell[0], cell[1], cell[2], point);
    }
    int first, last;
    coveredRange(axes.ray, -g_.halfSide, entry, exit, first, last);
    int index[3];
    index[axes.row] = a;
    index[axes.column] = b;
    for (int n = first; n <= last; ++n) {
      index[axes.ray] = n;
      r_.dualVertexOutside(index[0], index[1], index[2]) = 0;
    }
  }

  void copyLine(Pass pass, int a, int b) {
    const PanelAxes axes = panelAxes(panel_);
    const int length = axisSize(axes.ray);
    if (pass == Pass::Accurate) {
      int to[3], from[3];
      to[axes.row] = from[axes.row] = a;
      to[axes.column] = b;
      from[axes.column] = b - 1;
      for (int n = 0; n < length; ++n) {
        to[axes.ray] = from[axes.ray] = n;
        r_.dualVertexOutside(to[0], to[1], to[2]) = r_.dualVertexOutside(from[0], from[1], from[2]);
      }
      return;
    }
    // The copied line's rows are marked whatever it holds: a mark is only an upper bound.
    switch (panel_) {
      case 0:
        if (g_.hasEpsilonMaps()) g_.epsRows.mark(a, b);
        for (int i = 0; i < length; ++i) {
          if (g_.hasEpsilonMaps()) g_.eps(i, a, b, 0) = g_.eps(i, a, b - 1, 0);
          if (g_.hasStatusMap())
            g_.status(i, a, b) = g_.status(i, a, b - 1);
          else if (!g_.idebmap.empty())
            g_.idebmap[g_.debIndex(i, a, b)] = g_.idebmap[g_.debIndex(i, a, b - 1)];
        }
        break;
      case 1:
        for (int k = 0; k < length; ++k) {
          g_.epsRows.mark(a, k);
          g_.eps(b, a, k, 2) = g_.eps(b - 1, a, k, 2);
        }
        break;
      default:
        for (int j = 0; j < length; ++j) {
          g_.epsRows.mark(j, a);
          g_.eps(b, j, a, 1) = g_.eps(b - 1, j, a, 1);
        }
        break;
    }
  }

  const Surface& s_;
  KorvaneShared& g_;
  const CastOptions& o_;
  CastResult& r_;
  const int workers_;
  int panel_ = 0;
  std::vector<Worker> workerState_;
  std::vector<double> rowLength_;  // inside length of each row of the current panel
};

}  // namespace

CastResult castRays(const Surface& surface, KorvaneShared& g, const CastOptions& options) {
  // The epsilon maps hold one byte per entry.
  if (options.insideId < 1 || options.insideId > EPS_CODE_MAX)
    throw Error("Inside id must be in [1, 255], got " + std::to_string(options.insideId));
  g.awaitMaps();
  CastResult result;
  if (options.accurateTriangulation) result.dualVertexOutside.allocate(g.nx, g.ny, g.nz, 1);
  RayCaster caster(surface, g, options, result);
  std::cout << INFO << "Using " << options.threads << " thread[s]";

  std::time_t started = std::time(nullptr);
  double panelLength[3] = {0, 0, 0};
  static const char* const kPanelPhase[3] = {"panel_0", "panel_1", "panel_2"};
  for (int panel = 0; panel < 3; ++panel) {
    if (options.beforePanel) {
      PhaseTimer timer("ray_index");  // the kind's per-panel lookup structure, all panels summed
      options.beforePanel(panel);
    }
    PhaseTimer timer(kPanelPhase[panel]);
    std::cout << INFO << "Ray-tracing panel " << panel << "....";
    std::cout.flush();
    panelLength[panel] = caster.castPanel(panel);
    std::cout << "ok!" << std::flush;
  }
  // The count printed and recorded is the number of rows that needed a re-cast (each row
  // shares one budget of re-casts); the lines themselves are recorded beside it.
  result.approximatedRows = caster.approximatedRows();
  result.recastLines = caster.recastLines();
  result.copiedLines = caster.copiedLines();
  result.castLines = caster.castLines();
  recordCount("approximated_rays", result.approximatedRows);
  recordCount("recast_lines", result.recastLines);
  recordCount("copied_lines", result.copiedLines);
  recordCount("rays_cast", result.castLines);
  std::cout << INFO << "Ray-tracing computation time.. " << static_cast<double>(std::time(nullptr) - started)
            << " [s]";
  const int passes = options.accurateTriangulation && !options.scalarFieldMode ? 6 : 3;
  char line[256];
  std::snprintf(line, sizeof line, "\n%sApproximated %lld rays (%.5f %%)", INFO_TAG, result.approximatedRows,
                result.approximatedRows / (static_cast<double>(g.nx) * passes * g.ny) * 100);
  std::cout << line;

  for (double& length : panelLength) length *= g.rayArea;
  if (g.hasStatusMap() && !g.hasEpsilonMaps())
    result.volume = panelLength[0];
  else
    result.volume = (panelLength[0] + panelLength[1] + panelLength[2]) / 3;
  return result;
}

void writeIdebmap(KorvaneShared& g, int threads) {
  if (g.idebmap.empty() || !g.hasStatusMap()) return;
  // Points of a filled cavity keep their cavity label in the status map, but they belong to the
  // inside now, as in the epsilon maps. The idebmap value of every status value, from a table:
  // the copy below then has no branch.
  std::vector<EpsCode> debOf(1 << 16);
  for (int value = -32768; value < 32768; ++value) {
    const int cavity = value - STATUS_FIRST_CAVITY;
    const bool inside = value == STATUS_INSIDE ||
                        (cavity >= 0 && cavity < static_cast<int>(g.cavityFilled.size()) && g.cavityFilled[cavity]);
    debOf[static_cast<std::uint16_t>(value)] = inside ? 0 : 1;
  }
  // The status map runs over k fastest and the idebmap over i fastest: transpose in blocks so
  // that both are read and written a cache line at a time. Each y slab is one worker's.
  constexpr int kBlock = 32;
  const std::int16_t* status = g.status.data();
  EpsCode* deb = g.idebmap.data();
  const std::size_t nx = static_cast<std::size_t>(g.nx), ny = static_cast<std::size_t>(g.ny),
                    nz = static_cast<std::size_t>(g.nz);
  runDynamic(threads, g.ny, chunkSize(g.ny, threads, 4, 8), [&](int, int firstJ, int endJ) {
    for (std::size_t j = static_cast<std::size_t>(firstJ); j < static_cast<std::size_t>(endJ); ++j)
      for (std::size_t i0 = 0; i0 < nx; i0 += kBlock)
        for (std::size_t k0 = 0; k0 < nz; k0 += kBlock) {
          const std::size_t iEnd = std::min(i0 + kBlock, nx), kEnd = std::min(k0 + kBlock, nz);
          for (std::size_t k = k0; k < kEnd; ++k) {
            EpsCode* row = deb + nx * (j + ny * k);
            const std::int16_t* column = status + j * nz + k;  // status(i, j, k) at column[i ny nz]
            for (std::size_t i = i0; i < iEnd; ++i) row[i] = debOf[static_cast<std::uint16_t>(column[i * ny * nz])];
          }
        }
  });
}

bool Surface::computeGridMaps(bool cavityDetectionFilling, double volumeThreshold, int threads) {
  if (!grid) {
    std::cout << WARNING << "Cannot get surface without Korvane environment!";
    return false;
  }
  KorvaneShared& g = *grid;
  // The previous run's results go before the new ones are allocated.
  edgeIntersectionsX.release();
  edgeIntersectionsY.release();
  edgeIntersectionsZ.release();
  dualVertexOutside.release();

  std::cout << INFO << "Inside id value is " << insideId;
  const int workers = resolveWorkerCount(threads, true);
  CastOptions options;
  options.threads = workers;
  options.accurateTriangulation = accurateTriangulation;
  options.scalarFieldMode = scalarFieldMode;
  options.insideId = insideId;
  options.rayShiftEpsilon = rayShiftEpsilon;
  options.beforePanel = [this](int p) {
    panel = p;
    prepareRayPanel();
  };
  CastResult cast = castRays(*this, g, options);
  edgeIntersectionsX = std::move(cast.crossingsX);
  edgeIntersectionsY = std::move(cast.crossingsY);
  edgeIntersectionsZ = std::move(cast.crossingsZ);
  dualVertexOutside = std::move(cast.dualVertexOutside);

  const std::time_t started = std::time(nullptr);
  if (cavityDetectionFilling) {
    PhaseTimer timer("cavities");
    std::cout << INFO << "Performing cavity detection and conditional filling...";
    const int cavities = varnelo::detectCavities(g, workers);
    std::cout << "ok!";
    std::cout << INFO << "Detected " << cavities << " cavitiy[ies]";
    fillCavitiesByVolume(volumeThreshold);
    if (keepWaterShapedCavities) {
      std::cout << INFO << "Performing cavities shape filtering..";
      filterCavityShapes();
    }
  }
  std::cout << INFO << "Cavity detection time is " << static_cast<double>(std::time(nullptr) - started) << " [s]";

  if (g.hasEpsilonMaps() && g.hasStatusMap() && !g.idebmap.empty()) {
    PhaseTimer timer("idebmap");
    std::cout << INFO << "Writing idebmap...";
    writeIdebmap(g, workers);
    std::cout << "ok!";
  }

  g.nbgp = 0;
  releaseRayPanel();
  if (projectBGP) projectBoundaryGridPoints(workers);
  volume = cast.volume;
  return true;
}

}  // namespace varnelo
