// Boundary grid points: grid points where the epsilon value changes along one of the six grid
// edges that meet there, found and projected on the surface by the workers.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

#include "grid/console.h"
#include "grid/memory.h"
#include "grid/run_record.h"
#include "surface/engine.h"
#include "surface/surface.h"
#include "surface/workers.h"

namespace varnelo {

namespace {

// Appends the boundary points of grid row (j, k), i = 1..nx-1. A point is one when any of the
// six half-step entries on the grid edges that meet there differs from the x entry: the y and z
// entries at (i, j, k), the x entry at (i-1, j, k), the y entry at (i, j-1, k) and the z entry
// at (i, j, k-1). The five neighbouring rows are read as plain arrays and the test is
// branch-free, since most rows lie wholly inside or outside.
void appendBoundaryPoints(const KorvaneShared& g, int j, int k, std::vector<int>& list) {
  const auto* maps = g.epsmap.data();
  const auto* x = maps + g.epsIndex(0, j, k, 0);
  const auto* y = maps + g.epsIndex(0, j, k, 1);
  const auto* z = maps + g.epsIndex(0, j, k, 2);
  const auto* yBelow = maps + g.epsIndex(0, j - 1, k, 1);
  const auto* zBelow = maps + g.epsIndex(0, j, k - 1, 2);
  const auto differs = [&](int i) {
    const auto v = x[i];
    return (y[i] != v) | (z[i] != v) | (x[i - 1] != v) | (yBelow[i] != v) | (zBelow[i] != v);
  };
  // Eight entries at a time: the six runs of bytes are compared as words, and only a block
  // where some byte differs is looked at entry by entry.
  static_assert(sizeof(*x) == 1, "the word test reads one byte per entry");
  const auto word = [](const EpsCode* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  int i = 1;
  for (; i + 8 <= g.nx; i += 8) {
    const std::uint64_t v = word(x + i);
    if (((v ^ word(y + i)) | (v ^ word(z + i)) | (v ^ word(x + i - 1)) | (v ^ word(yBelow + i)) |
         (v ^ word(zBelow + i))) == 0)
      continue;
    for (int b = i; b < i + 8; ++b)
      if (differs(b)) list.insert(list.end(), {b, j, k});
  }
  for (; i < g.nx; ++i)
    if (differs(i)) list.insert(list.end(), {i, j, k});
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Lists the boundary points with i fastest, then j, then k. Each z slab is scanned by one worker
// into its own list; the lists are then laid end to end in slab order, so the result does not
// depend on the thread count. A row whose five source rows are all unmarked holds no boundary
// point (every entry it compares is outside) and is skipped unread: on a large grid most rows
// are, and reading them would fault in page after page of zeros.
MapVector<int> findBoundaryPoints(const KorvaneShared& g, int workers) {
  const int slabs = g.nz > 1 ? g.nz - 1 : 0;  // k = 1 .. nz-1
  std::vector<std::vector<int>> found(static_cast<std::size_t>(slabs));
  runDynamic(workers, slabs, chunkSize(slabs, workers, 8, 4), [&](int, int first, int end) {
    for (int slab = first; slab < end; ++slab) {
      const int k = slab + 1;
      std::vector<int>& list = found[slab];
      for (int j = 1; j < g.ny; ++j)
        if (g.epsRows.marked(j, k) || g.epsRows.marked(j - 1, k) || g.epsRows.marked(j, k - 1))
          appendBoundaryPoints(g, j, k, list);
    }
  });
  std::vector<std::size_t> offset(found.size() + 1, 0);
  for (std::size_t n = 0; n < found.size(); ++n) offset[n + 1] = offset[n] + found[n].size();
  MapVector<int> all;
  allocateVector(all, offset.back(), 0, workers);  // a large block is first touched by the copies below
  runDynamic(workers, slabs, chunkSize(slabs, workers, 4, 16), [&](int, int first, int end) {
    for (int slab = first; slab < end; ++slab) {
      std::copy(found[slab].begin(), found[slab].end(), all.begin() + static_cast<std::ptrdiff_t>(offset[slab]));
      std::vector<int>().swap(found[slab]);
    }
  });
  return all;
}

// The boundary points grouped by cubes of kTile grid points per side (a counting sort, cubes in
// x-fastest order, points within a cube in list order); empty for fewer than two points.
// The detected list runs along grid rows, whose successive points lie far apart across the
// molecule. It runs in increasing k, so the points of each slab of cubes (kTile planes of k) are
// a run of it and keep their place as a run in the order: the slabs are sorted by the workers,
// each on its own. A list that is not in increasing k is sorted as a single slab.
constexpr int kTile = 8;
MapVector<int> tileOrder(const KorvaneShared& g, int workers) {
  const std::size_t tx = static_cast<std::size_t>(g.nx) / kTile + 1, ty = static_cast<std::size_t>(g.ny) / kTile + 1,
                    tz = static_cast<std::size_t>(g.nz) / kTile + 1;
  MapVector<int> order;
  if (g.nbgp <= 1) return order;
  const std::size_t points = static_cast<std::size_t>(g.nbgp);
  // runs[s], runs[s + 1]: the points of slab s; one run of all points when k ever decreases.
  std::vector<std::size_t> runs(tz + 1, 0);
  std::size_t slab = 0;
  bool sorted = true;
  for (std::size_t n = 0; n < points && sorted; ++n) {
    const std::size_t s = static_cast<std::size_t>(g.ibgp[3 * n + 2] / kTile);
    sorted = s >= slab && s < tz;
    for (; slab < s && sorted; ++slab) runs[slab + 1] = n;
  }
  if (sorted) {
    for (; slab < tz; ++slab) runs[slab + 1] = points;
  } else {
    runs.assign(2, 0);
    runs[1] = points;
  }
  const std::size_t perSlab = sorted ? tx * ty : tx * ty * tz;
  allocateVector(order, points, 0, workers);
  runDynamic(workers, static_cast<int>(runs.size() - 1), 1, [&](int, int first, int end) {
    std::vector<int> start(perSlab + 1);
    for (int s = first; s < end; ++s) {
      const std::size_t low = runs[static_cast<std::size_t>(s)], high = runs[static_cast<std::size_t>(s) + 1];
      if (low == high) continue;
      std::fill(start.begin(), start.end(), 0);
      auto tile = [&](std::size_t n) {
        const std::size_t i = static_cast<std::size_t>(g.ibgp[3 * n] / kTile),
                          j = static_cast<std::size_t>(g.ibgp[3 * n + 1] / kTile),
                          k = static_cast<std::size_t>(g.ibgp[3 * n + 2] / kTile);
        return i + tx * (j + ty * (sorted ? 0 : k));
      };
      for (std::size_t n = low; n < high; ++n) ++start[tile(n) + 1];
      for (std::size_t t = 1; t < start.size(); ++t) start[t] += start[t - 1];
      for (std::size_t n = low; n < high; ++n) order[low + static_cast<std::size_t>(start[tile(n)]++)] = static_cast<int>(n);
    }
  });
  return order;
}

}  // namespace

void detectBoundaryPoints(KorvaneShared& g, int threads) {
  const auto started = std::chrono::steady_clock::now();
  std::cout << INFO << "Detecting boundary grid points...";
  MapVector<int> found;
  if (g.hasEpsilonMaps())
    found = findBoundaryPoints(g, threads);
  else
    std::cout << WARNING << "Cannot detect boundary grid points without epsilon maps";
  g.nbgp = static_cast<int>(found.size() / 3);
  // Zero until projected; a large block stays untouched until the projecting workers write it.
  allocateVector(g.scspos, found.size(), 0.0, threads);
  allocateVector(g.scsnor, found.size(), 0.0, threads);
  g.ibgp.swap(found);
  g.boundaryPointsAllocated = true;
  std::cout << "ok!";
  std::cout << INFO << "Detected " << g.nbgp << " boundary grid points (bgp)";
  recordPhase("bgp_detection", secondsSince(started));
}

double projectBoundaryPoints(const Surface& surface, KorvaneShared& g, int threads) {
  const auto started = std::chrono::steady_clock::now();
  std::cout << INFO << "Scaling bgps...";
  std::cout.flush();
  if (g.scspos.size() < g.ibgp.size() || g.scsnor.size() < g.ibgp.size()) {
    g.nbgp = 0;  // allocation failed: nothing can be projected
    return -1;
  }
  // The cost of a projection varies with the patches near the point; each point writes only its
  // own six outputs, so any split and any order give the same arrays. The points go out tile by
  // tile, so that consecutive ones read the same patches while they are still in cache.
  const MapVector<int> order = tileOrder(g, threads);
  runDynamic(threads, g.nbgp, chunkSize(g.nbgp, threads, 64, 256), [&](int, int first, int end) {
    for (int m = first; m < end; ++m) {
      const int n = order.empty() ? m : order[static_cast<std::size_t>(m)];
      const double point[3] = {g.gridX[g.ibgp[3 * n]], g.gridY[g.ibgp[3 * n + 1]], g.gridZ[g.ibgp[3 * n + 2]]};
      surface.getProjection(point, &g.scspos[3 * n], &g.scsnor[3 * n]);
    }
  });
  const double seconds = secondsSince(started);
  std::cout << "ok!" << std::flush;
  return seconds;
}

void Surface::projectBoundaryGridPoints(int threads) {
  const auto started = std::chrono::steady_clock::now();
  prepareProjection();
  const double preparation = secondsSince(started);
  detectBoundaryPoints(*grid, threads);
  const double projection = projectBoundaryPoints(*this, *grid, threads);
  // The kind's projection index counts as part of the projection.
  if (projection >= 0) recordPhase("projection", preparation + projection);
}

}  // namespace varnelo
