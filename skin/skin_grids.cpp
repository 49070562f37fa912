// Auxiliary grids of the skin: the panel grid across the ray direction (ray casting) and the 3D
// grid (projection). A cell is listed in every grid cell its bounding box touches.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/memory.h"
#include "grid/numeric.h"
#include "skin/skin_surface.h"
#include "surface/auxiliary_grid_size.h"
#include "surface/panel_axes.h"
#include "surface/patch_index.h"

namespace varnelo {

namespace {

constexpr const char* NO_COMPLEX_WARNING = "Cannot get surface without a computed mixed complex!";
constexpr const char* PANEL_OVERFLOW =
    "Number of mixed cells is superior to maximum allowed, please increase "
    "Max_skin_patches_per_auxiliary_grid_2d_cell";
constexpr const char* GRID_OVERFLOW =
    "Number of mixed cells is superior to maximum allowed, please increase "
    "Max_skin_patches_per_auxiliary_grid_cell";

// Cell sides (angstrom) that grids sized from the input do not exceed.
constexpr double kPanelCellSide = 2.5;
constexpr double kAuxCellSide = 1.5;

// Cells per task of the parallel loops over the cells.
constexpr std::size_t CELL_CHUNK = 8192;
// Bins per task of the parallel loops over the bins.


}  // namespace

int auxiliaryGridSize(int gridPoints, int limit, int* step) {
  const AuxiliaryGridSize size = auxiliaryGridSize(gridPoints, static_cast<unsigned>(limit < 0 ? 0 : limit));
  if (step) *step = size.multiplier;
  return size.cells;
}

unsigned SkinSurface::sizedLimit(unsigned limit, double cellSide) const {
  return sizedFromInput(limit, grid->nx, grid->side, cellSide);
}

PatchLattice SkinSurface::sizedLattice(unsigned limit, int dims, const int axes[3]) const {
  const AuxiliaryGridSize size = auxiliaryGridSize(grid->nx, limit);
  return centredLattice(dims, axes, grid->baricenter, grid->scale / size.multiplier, size.cells);
}

bool SkinSurface::cellBox(const MixedCell& cell, double lo[3], double hi[3]) const {
  if (cell.patchType == SKIN_VERTEX_CELL) {
    const int id = static_cast<const Del0Cell&>(cell).atomId;
    if (id < 0 || id >= grid->numAtoms) return false;
    const Atom& atom = grid->atoms[id];
    for (int d = 0; d < 3; ++d) {
      lo[d] = atom.pos[d] - atom.radius;
      hi[d] = atom.pos[d] + atom.radius;
    }
    return true;
  }
  if (cell.corners.empty()) return false;
  for (int d = 0; d < 3; ++d) {
    lo[d] = 1e100;
    hi[d] = -1e100;
  }
  for (const double* p : cell.corners)
    for (int d = 0; d < 3; ++d) {
      lo[d] = std::min(lo[d], p[d]);
      hi[d] = std::max(hi[d], p[d]);
    }
  return true;
}

bool SkinSurface::boxRange(const PatchLattice& lattice, std::size_t cellIndex, int low[3], int high[3]) const {
  return latticeRange(lattice, cellData_.hasBox[cellIndex] ? cellBoxOf(cellIndex) : nullptr, low, high);
}

bool SkinSurface::latticeRange(const PatchLattice& lattice, const double* box, int low[3], int high[3]) {
  if (!box) {
    for (int n = 0; n < 3; ++n) {
      low[n] = 1;
      high[n] = 0;
    }
    return false;
  }
  const double* lo = box;
  const double* hi = lo + 3;
  for (int n = 0; n < 3; ++n) {
    if (n < lattice.dims) {
      low[n] = lattice.cell(n, lo[lattice.axes[n]]);
      high[n] = lattice.cell(n, hi[lattice.axes[n]]);
    } else {
      low[n] = high[n] = 0;
    }
  }
  return low[0] <= high[0] && low[1] <= high[1] && low[2] <= high[2];
}

SkinSurface::BinRanges SkinSurface::binRanges(const PatchLattice& lattice) const {
  BinRanges ranges(mixedCells.size());  // every entry is written below
  parallelChunks(buildThreads, mixedCells.size(), CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      int low[3], high[3];
      const std::size_t slot = static_cast<std::size_t>(cellData_.cellSlot[i]);
      if (slotHeldOff(slot)) {
        low[0] = low[1] = low[2] = 1;
        high[0] = high[1] = high[2] = 0;
      } else {
        boxRange(lattice, i, low, high);
      }
      BinRange& r = ranges[i];
      for (int n = 0; n < 3; ++n) {
        r[2 * n] = low[n];
        r[2 * n + 1] = high[n];
      }
    }
  });
  return ranges;
}

namespace {

// Transverse bins of the ray index: about a grid step, but never much finer than the cells
// (a typical cell spans a few angstrom), so a cell is listed in a few dozen bins at most.
constexpr double RAY_BIN_MIN_SIDE = 0.5;
constexpr int RAY_BIN_MAX_SIZE = 2048;
// Cells over more fine bins than this are looked up through the panel grid instead.
constexpr int WIDE_CELL_BINS = 256;
// Lattice step (angstrom) of the space-filling curve that orders the flat cell data.
constexpr double SLOT_SIDE = 2.0;

float roundDown(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) > v) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}
float roundUp(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// One stable counting pass of the LSD radix sort below on the digit at `shift`: (keys, order)
// of [0, n) into (keysOut, orderOut). The items are cut into chunks in order; every chunk
// counts its digits, and writes them after those of the chunks before it, so the pass is
// stable for any number of workers.
constexpr int SORT_DIGIT = 11;
constexpr std::size_t SORT_BUCKETS = std::size_t(1) << SORT_DIGIT;

void radixPass(int workers, std::size_t n, int shift, const std::uint64_t* keys, const int* order,
               std::uint64_t* keysOut, int* orderOut) {
  // A chunk per worker at most, and none below 2^16 items: each parallel loop starts its threads,
  // and the counts are summed across the chunks digit by digit.
  const std::size_t tasks = std::min<std::size_t>(n / (std::size_t(1) << 16) + 1, static_cast<std::size_t>(std::max(workers, 1)));
  const std::size_t perChunk = std::max<std::size_t>(1, (n + tasks - 1) / tasks);
  const std::size_t chunks = (n + perChunk - 1) / perChunk;  // as parallelChunks cuts them
  std::vector<std::size_t> start(chunks * SORT_BUCKETS, 0);
  parallelChunks(workers, n, perChunk, [&](int, std::size_t first, std::size_t end) {
    std::size_t* count = start.data() + first / perChunk * SORT_BUCKETS;
    for (std::size_t i = first; i < end; ++i) ++count[(keys[i] >> shift) & (SORT_BUCKETS - 1)];
  });
  std::size_t position = 0;
  for (std::size_t digit = 0; digit < SORT_BUCKETS; ++digit)
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
      std::size_t& s = start[chunk * SORT_BUCKETS + digit];
      const std::size_t count = s;
      s = position;
      position += count;
    }
  parallelChunks(workers, n, perChunk, [&](int, std::size_t first, std::size_t end) {
    std::size_t* at = start.data() + first / perChunk * SORT_BUCKETS;
    for (std::size_t i = first; i < end; ++i) {
      const std::size_t p = at[(keys[i] >> shift) & (SORT_BUCKETS - 1)]++;
      keysOut[p] = keys[i];
      orderOut[p] = order[i];
    }
  });
}

// The indices 0..n-1 in increasing order of (key, index): a stable radix sort of the indices by
// their keys, the same order as sorting the (key, index) pairs. A pass over a digit that every
// key shares keeps the order, so only digits where keys differ are sorted on. The slot keys
// straddle a power of two on each axis (the lattice is centred on 2^20), where all their low
// bits differ; so the keys are first split by their top digit (the side of 2^20 on each axis),
// and each part, whose keys then share their middle bits, takes least-significant-digit passes
// over the digits where its own keys differ. The keys move with the indices, so that each pass
// reads them in order.
void sortByKey(const std::vector<std::uint64_t>& keys, MapVector<int>& order, int workers) {
  const std::size_t n = keys.size();
  constexpr int TOP = 64 - SORT_DIGIT;
  MapVector<int> other(n);
  MapVector<std::uint64_t> keysA(n), keysB(n);
  parallelChunks(workers, n, 1 << 16, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) other[i] = static_cast<int>(i);
  });
  // The split by the top digit, into (keysA, order).
  radixPass(workers, n, TOP, keys.data(), other.data(), keysA.data(), order.data());
  std::vector<std::size_t> parts;  // where each part begins
  for (std::size_t i = 0; i < n; ++i)
    if (i == 0 || (keysA[i] >> TOP) != (keysA[i - 1] >> TOP)) parts.push_back(i);
  parts.push_back(n);
  const std::size_t partCount = parts.size() - 1;
  auto sortPart = [&](std::size_t k, int partWorkers) {
    const std::size_t first = parts[k], count = parts[k + 1] - first;
    std::uint64_t differ = 0;
    for (std::size_t i = first; i < first + count; ++i) differ |= keysA[i] ^ keysA[first];
    std::uint64_t* keysIn = keysA.data() + first;
    std::uint64_t* keysOut = keysB.data() + first;
    int* orderIn = order.data() + first;
    int* orderOut = other.data() + first;
    for (int shift = 0; shift < TOP && (differ >> shift) != 0; shift += SORT_DIGIT) {
      if (((differ >> shift) & (SORT_BUCKETS - 1)) == 0) continue;
      radixPass(partWorkers, count, shift, keysIn, orderIn, keysOut, orderOut);
      std::swap(keysIn, keysOut);
      std::swap(orderIn, orderOut);
    }
    if (orderIn != order.data() + first) std::copy(orderIn, orderIn + count, order.data() + first);
  };
  // As many parts as workers or more: a part per worker at a time; else each part on them all.
  if (partCount >= static_cast<std::size_t>(std::max(workers, 1)) && workers > 1) {
    parallelChunks(workers, partCount, 1, [&](int, std::size_t k, std::size_t) { sortPart(k, 1); });
  } else {
    for (std::size_t k = 0; k < partCount; ++k) sortPart(k, workers);
  }
}

// Sphere (centre, radius) of a sphere quadric; false when it is not one.
bool quadricSphere(const SkinQuadric& q, double c[3], double* radius) {
  if (q.size() != QUADRIC_SIZE || q[0] == 0) return false;
  c[0] = -q[9] / q[0];
  c[1] = -q[8] / q[0];
  c[2] = -q[6] / q[0];
  const double rho = c[0] * c[0] + c[1] * c[1] + c[2] * c[2] - q[3] / q[0];
  *radius = std::sqrt(std::max(rho, 0.0));
  return std::isfinite(*radius) && std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]);
}

}  // namespace

// A lower bound of |q| over a cell, the convex hull of its corners; 0 when none is found. On a
// sphere the hull is inside the ball when its corners are. The hyperboloids of edge and facet
// cells have two eigenvalues l+ > 0 > l-, so with v = x - y, q = h+(v) - h-(v) + R where
// h+ = l+ v^T (A - l- I) v / (l+ - l-) and h- = -l- v^T (l+ I - A) v / (l+ - l-) are convex and
// >= 0: over the hull q <= max h+ + R and q >= R - max h-, the maxima taken at the corners.
// A patch whose cell has a gap meets no ray and takes no projection inside the cell.
double SkinSurface::cellQuadricGap(const MixedCell& cell, const double* q, const HyperboloidFrame& frame) {
  if (cell.corners.empty()) return 0;
  if (cell.patchType == SKIN_TETRAHEDRON_CELL) {
    if (!(q[0] != 0 && q[1] == q[0] && q[2] == q[0] && q[4] == 0 && q[5] == 0 && q[7] == 0)) return 0;
    const double sign = q[0] > 0 ? 1.0 : -1.0;  // the ball is sign * q < 0
    double worst = -std::numeric_limits<double>::infinity(), scale = 0;
    for (const double* c : cell.corners) {
      const double v = sign * skinQuadricValue(q, c);
      worst = std::max(worst, v);
      scale = std::max(scale, std::fabs(v));
    }
    const double gap = -worst - quadricMargin(scale + std::fabs(q[3]));
    return gap > 0 ? gap : 0;
  }
  if (cell.patchType != SKIN_EDGE_CELL && cell.patchType != SKIN_FACET_CELL) return 0;
  if (!frame.usable) return 0;
  // The eigenvalue extremes back from the interval ends.
  const double lp = -1 / (2 * (frame.lo / (1 - 1e-9))), ln = -1 / (2 * (frame.hi / (1 - 1e-9)));
  const double A[3][3] = {{q[0], q[4], q[7]}, {q[4], q[1], q[5]}, {q[7], q[5], q[2]}};
  // Exactly two eigenvalues: (A - l+ I)(A - l- I) = 0, checked far below the margin.
  double residual = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double sum = 0;
      for (int k = 0; k < 3; ++k) sum += (A[i][k] - (i == k ? lp : 0.0)) * (A[k][j] - (k == j ? ln : 0.0));
      residual = std::max(residual, std::fabs(sum));
    }
  const double spread = lp - ln;
  if (!(residual <= 1e-10 * spread * spread)) return 0;
  double hpMax = 0, hnMax = 0, reach = 0;
  for (const double* c : cell.corners) {
    const double v[3] = {c[0] - frame.centre[0], c[1] - frame.centre[1], c[2] - frame.centre[2]};
    double vAv = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) vAv += v[i] * A[i][j] * v[j];
    const double vv = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    hpMax = std::max(hpMax, lp * (vAv - ln * vv) / spread);
    hnMax = std::max(hnMax, -ln * (lp * vv - vAv) / spread);
    reach = std::max(reach, vv);
  }
  // The decomposition is off by about residual |v|^2; the margin covers that and the rounding.
  const double margin = quadricMargin(hpMax + hnMax + std::fabs(frame.R)) + 1e-6 * residual * reach / (spread * spread);
  const double below = -(hpMax + frame.R) - margin, above = frame.R - hnMax - margin;
  const double gap = std::max(below, above);
  return gap > 0 ? gap : 0;
}

// The flat copy of the cells. Per cell: whether it has a box (the atom's for vertex cells, the
// corners' otherwise; recomputed where needed, as it is cheap), its gap and frame, and a pointer
// to its record. The quadrics and the planes stay in the store (read through slotCell and the
// record): a second copy of them all cost about 3 KB per atom. Only the vertex cells, whose
// planes sit in a dozen edge records each, get theirs gathered by slot (below).
void SkinSurface::ensureCellData() {
  if (cellData_.built) return;
  CellData& c = cellData_;
  const std::size_t cellCount = mixedCells.size();
  const int workers = modelWorkers(buildThreads);
  // Written, and so first touched, by the workers below.
  c.slotCell.resize(cellCount);
  c.cellSlot.resize(cellCount);
  c.type.resize(cellCount);
  c.hasBox.resize(cellCount);
  c.box.resize(6 * cellCount);
  c.finite.resize(cellCount);
  c.gap.resize(cellCount);
  c.record.resize(cellCount);
  // Slots in Morton order of the cells' box centres on a lattice of SLOT_SIDE angstrom (ties,
  // and so the whole order, by cell index); cells without a box go last.
  // The gaps and frames are found in the same pass as the boxes, while the corners are at hand,
  // and moved to their slots below; the same pass sees whether the store holds every cell's
  // quadric at the cell's index (see the quadrics by slot below).
  MapVector<double> gapByCell(cellCount);
  const bool storeSized = store_.quadrics.size() == cellCount * QUADRIC_SIZE;
  std::atomic<bool> aligned{storeSized};
  {
    std::vector<std::uint64_t> keys(cellCount);
    const double* origin = grid->baricenter;
    parallelChunks(workers, cellCount, CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) {
        double lo[3], hi[3];
        std::uint64_t code = ~std::uint64_t(0) >> 1;
        const MixedCell& cell = *mixedCells[i];
        if (storeSized && aligned.load(std::memory_order_relaxed)) {
          const double* own = store_.quadrics.data() + QUADRIC_SIZE * i;
          const bool here = cell.quadric.empty()
                                ? std::all_of(own, own + QUADRIC_SIZE, [](double v) { return v == 0; })
                                : cell.quadric.data() == own;
          if (!here) aligned.store(false, std::memory_order_relaxed);
        }
        gapByCell[i] = 0;
        if (cell.quadric.size() == QUADRIC_SIZE) {
          const double* q = cell.quadric.data();
          if (std::all_of(q, q + QUADRIC_SIZE, [](double v) { return std::isfinite(v); }))
            gapByCell[i] = cellQuadricGap(cell, q, cellFrame(cell));
        }
        c.hasBox[i] = cellBox(cell, lo, hi);
        double* box = &c.box[6 * i];
        for (int d = 0; d < 3; ++d) {
          box[d] = c.hasBox[i] ? lo[d] : 0.0;
          box[3 + d] = c.hasBox[i] ? hi[d] : 0.0;
        }
        if (c.hasBox[i]) {
          std::uint32_t cell[3];
          for (int d = 0; d < 3; ++d) {
            const double x = ((lo[d] + hi[d]) / 2 - origin[d]) / SLOT_SIDE + (1 << 20);
            cell[d] = static_cast<std::uint32_t>(std::min(std::max(x, 0.0), double((1 << 21) - 1)));
          }
          code = 0;
          for (int bit = 20; bit >= 0; --bit)
            for (int d = 0; d < 3; ++d) code = code << 1 | ((cell[d] >> bit) & 1u);
        }
        keys[i] = code;
      }
    });
    sortByKey(keys, c.slotCell, workers);
    parallelChunks(workers, cellCount, CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
      for (std::size_t slot = first; slot < end; ++slot) c.cellSlot[c.slotCell[slot]] = static_cast<int>(slot);
    });
  }
  // One array of quadrics, by slot: the rays and the projection read them in slot order, where
  // the listing order made every candidate a cache miss. When the store holds every cell's at the
  // cell's index (as the build lays them out), the store's array itself is put in slot order and
  // the cells' views follow it; otherwise (cells made by hand) a copy by slot is kept.
  {
    const bool storeQuadrics = aligned.load();
    MapVector<double> bySlot(cellCount * QUADRIC_SIZE);  // written, and so first touched, below
    parallelChunks(workers, cellCount, CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
      for (std::size_t slot = first; slot < end; ++slot) {
        const SkinQuadric& q = mixedCells[static_cast<std::size_t>(c.slotCell[slot])]->quadric;
        double* out = bySlot.data() + QUADRIC_SIZE * slot;
        if (q.size() == QUADRIC_SIZE)
          std::copy(q.begin(), q.end(), out);
        else
          std::fill(out, out + QUADRIC_SIZE, 0.0);
      }
    });
    if (storeQuadrics) {
      store_.quadrics.swap(bySlot);
      MapVector<double>().swap(bySlot);
      // The cells live in the store's arrays, so the views may be moved.
      parallelChunks(workers, cellCount, CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
        for (std::size_t slot = first; slot < end; ++slot) {
          MixedCell& cell = const_cast<MixedCell&>(*mixedCells[static_cast<std::size_t>(c.slotCell[slot])]);
          if (!cell.quadric.empty()) cell.quadric.values = store_.quadrics.data() + QUADRIC_SIZE * slot;
        }
      });
      c.quadric = store_.quadrics.data();
    } else {
      c.quadricCopy.swap(bySlot);
      c.quadric = c.quadricCopy.data();
    }
  }
  // The cells are read in their own order (the order they sit in on the heap) and written to
  // their slots.
  parallelChunks(workers, cellCount, CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t cellIndex = first; cellIndex < end; ++cellIndex) {
      const MixedCell& cell = *mixedCells[cellIndex];
      const std::size_t i = static_cast<std::size_t>(c.cellSlot[cellIndex]);
      c.type[i] = static_cast<unsigned char>(cell.patchType);
      c.record[i] = &cell;
      const double* q = c.quadric + i * QUADRIC_SIZE;
      c.finite[i] = std::all_of(q, q + QUADRIC_SIZE, [](double v) { return std::isfinite(v); });
      const double gap = gapByCell[cellIndex];
      c.gap[i] = heldOff(cell.patchType, gap) ? GAP_HELD_OFF : gap > 0 ? GAP_CLEAR : GAP_NONE;
    }
  });
  c.built = true;
}

SkinSurface::HyperboloidFrame SkinSurface::cellFrame(const MixedCell& cell) {
  if (cell.quadric.size() == QUADRIC_SIZE && (cell.patchType == SKIN_EDGE_CELL || cell.patchType == SKIN_FACET_CELL))
    return hyperboloidFrame(cell.quadric.data());
  return HyperboloidFrame{{0, 0, 0}, 0, 0, 0, false};
}

// Frames only for the hyperboloids that are not held off, in slot order: the projection's. The
// gaps needed them too, but only the projection reads them again, so they are made (once more,
// from the same quadrics, so the same values) when its grid is built: kept from the flat copy on,
// they would sit through the ray panels, where the memory peaks.
MapVector<std::uint32_t> SkinSurface::numberFrames() {
  const CellData& c = cellData_;
  MapVector<std::uint32_t> frameIndex;
  const std::size_t cellCount = mixedCells.size();
  const int workers = modelWorkers(buildThreads);
  auto kept = [&](std::size_t slot) {
    const int type = c.type[slot];
    return (type == SKIN_EDGE_CELL || type == SKIN_FACET_CELL) && !slotHeldOff(slot);
  };
  // Frame numbers by a count per chunk of slots, then each chunk from its own start.
  const std::size_t chunks = (cellCount + CELL_CHUNK - 1) / CELL_CHUNK;
  std::vector<std::uint32_t> chunkStart(chunks + 1, 0);
  parallelChunks(workers, cellCount, CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
    std::uint32_t n = 0;
    for (std::size_t slot = first; slot < end; ++slot) n += kept(slot) ? 1 : 0;
    chunkStart[first / CELL_CHUNK + 1] = n;
  });
  chunkStart[0] = 1;  // frame 0 is the unusable one
  for (std::size_t k = 0; k < chunks; ++k) chunkStart[k + 1] += chunkStart[k];
  frameIndex.resize(cellCount);
  hyperboloidFrames.resize(chunkStart[chunks]);
  hyperboloidFrames[0] = HyperboloidFrame{{0, 0, 0}, 0, 0, 0, false};
  parallelChunks(workers, cellCount, CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
    std::uint32_t next = chunkStart[first / CELL_CHUNK];
    for (std::size_t slot = first; slot < end; ++slot) {
      if (!kept(slot)) {
        frameIndex[slot] = 0;
        continue;
      }
      frameIndex[slot] = next;
      hyperboloidFrames[next++] = projectionFrame(*c.record[slot]);
    }
  });
  return frameIndex;
}

// The vertex cells' planes by slot, for the rays only: the projection tests far fewer points and
// reads the records, so these go before its arrays come (a later panel makes them again).
void SkinSurface::ensureVertexPlanes() {
  CellData& c = cellData_;
  const std::size_t cellCount = mixedCells.size();
  if (!c.built || c.vertexPlaneBegin.size() == cellCount + 1) return;
  const int workers = modelWorkers(buildThreads);
  c.vertexPlaneBegin.resize(cellCount + 1);
  parallelChunks(workers, cellCount, CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t slot = first; slot < end; ++slot)
      c.vertexPlaneBegin[slot + 1] = c.type[slot] == SKIN_VERTEX_CELL && !slotHeldOff(slot)
                                         ? static_cast<const Del0Cell*>(c.record[slot])->clippingPlanes.count
                                         : 0;
  });
  c.vertexPlaneBegin[0] = 0;
  for (std::size_t i = 0; i < cellCount; ++i) c.vertexPlaneBegin[i + 1] += c.vertexPlaneBegin[i];
  c.vertexPlanes.resize(4 * static_cast<std::size_t>(c.vertexPlaneBegin[cellCount]));
  parallelChunks(workers, cellCount, CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t slot = first; slot < end; ++slot) {
      if (c.vertexPlaneBegin[slot] == c.vertexPlaneBegin[slot + 1]) continue;
      double* out = &c.vertexPlanes[4 * static_cast<std::size_t>(c.vertexPlaneBegin[slot])];
      for (const double* plane : static_cast<const Del0Cell*>(c.record[slot])->clippingPlanes)
        for (int k = 0; k < 4; ++k) *out++ = -plane[k];
    }
  });
}

void SkinSurface::releaseVertexPlanes() {
  MapVector<std::uint32_t>().swap(cellData_.vertexPlaneBegin);
  MapVector<double>().swap(cellData_.vertexPlanes);
}

// Per cell, the box of the points where a ray can cross its patch inside it: the patch's sphere
// for vertex cells, the corners' box, cut by the sphere for tetrahedra, otherwise; padded far
// beyond rounding so that skipping a cell whose box misses a ray never loses a crossing. Only the
// ray index reads them: they are made for the ray panels and released before the projection.
void SkinSurface::ensurePatchBoxes() {
  CellData& c = cellData_;
  const std::size_t cellCount = mixedCells.size();
  if (!c.built || c.patchBox.size() == 6 * cellCount) return;
  ensureCellBoxes();
  ensureCellSlots();
  c.patchBox.resize(6 * cellCount);  // written, and so first touched, by the workers below
  parallelChunks(modelWorkers(buildThreads), cellCount, CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t cellIndex = first; cellIndex < end; ++cellIndex)
      patchBoxOf(*mixedCells[cellIndex], c.hasBox[cellIndex] ? cellBoxOf(cellIndex) : nullptr,
                 &c.patchBox[6 * static_cast<std::size_t>(c.cellSlot[cellIndex])]);
  });
}

void SkinSurface::patchBoxOf(const MixedCell& cell, const double* box, float patch[6]) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  if (!box) {
    std::fill(patch, patch + 6, 0.0f);
    return;
  }
  double lo[3] = {-INF, -INF, -INF}, hi[3] = {INF, INF, INF};
  double centre[3], radius;
  const bool sphere = (cell.patchType == SKIN_VERTEX_CELL || cell.patchType == SKIN_TETRAHEDRON_CELL) &&
                      quadricSphere(cell.quadric, centre, &radius);
  if (sphere) {
    for (int d = 0; d < 3; ++d) {
      lo[d] = centre[d] - radius;
      hi[d] = centre[d] + radius;
    }
  }
  if (cell.patchType != SKIN_VERTEX_CELL && !cell.corners.empty()) {
    for (int d = 0; d < 3; ++d) {
      lo[d] = std::max(lo[d], box[d]);
      hi[d] = std::min(hi[d], box[3 + d]);
    }
  }
  for (int d = 0; d < 3; ++d) {
    const double pad = 1e-6 * (1 + std::max(std::fabs(lo[d]), std::fabs(hi[d])));
    // A sphere that misses its cell's box leaves an empty (inverted) box: no ray meets it.
    patch[d] = std::isfinite(lo[d]) ? roundDown(lo[d] - pad) : -std::numeric_limits<float>::infinity();
    patch[3 + d] = std::isfinite(hi[d]) ? roundUp(hi[d] + pad) : std::numeric_limits<float>::infinity();
  }
}

// The rays read the slots' cells, the projection the cells' slots; each phase drops the other
// permutation while it runs (when nothing else built reads it), and these make it again.
void SkinSurface::ensureCellSlots() {
  CellData& c = cellData_;
  const std::size_t cellCount = mixedCells.size();
  if (!c.built || c.cellSlot.size() == cellCount) return;
  c.cellSlot.resize(cellCount);
  parallelChunks(modelWorkers(buildThreads), cellCount, CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t slot = first; slot < end; ++slot) c.cellSlot[static_cast<std::size_t>(c.slotCell[slot])] = static_cast<int>(slot);
  });
}

void SkinSurface::ensureSlotCells() {
  CellData& c = cellData_;
  const std::size_t cellCount = mixedCells.size();
  if (!c.built || c.slotCell.size() == cellCount) return;
  c.slotCell.resize(cellCount);
  parallelChunks(modelWorkers(buildThreads), cellCount, CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t cell = first; cell < end; ++cell) c.slotCell[static_cast<std::size_t>(c.cellSlot[cell])] = static_cast<int>(cell);
  });
}

void SkinSurface::ensureCellBoxes() {
  CellData& c = cellData_;
  const std::size_t cellCount = mixedCells.size();
  if (!c.built || c.box.size() == 6 * cellCount) return;
  c.box.resize(6 * cellCount);
  parallelChunks(modelWorkers(buildThreads), cellCount, CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      double* box = &c.box[6 * i];
      if (!c.hasBox[i] || !cellBox(*mixedCells[i], box, box + 3)) std::fill(box, box + 6, 0.0);
    }
  });
}

void SkinSurface::releaseCellData() {
  // The indexes list the cells of this model.
  releaseRayIndex();
  panelBins_.release();
  auxBins.release();
  MapVector<ProjectionEntry>().swap(projectionEntries);
  MapVector<int>().swap(projectionCells_);
  MapVector<HyperboloidFrame>().swap(hyperboloidFrames);
  cellData_ = CellData();
}

// The ray index of the current panel: the cells binned by their transverse patch boxes on a
// fine transverse lattice (wide ones on the panel grid). Where a cell goes is kept in 10 bytes
// per cell for the two builds (the fine lattice has at most RAY_BIN_MAX_SIZE cells a side).
void SkinSurface::buildRayIndex(const int axes[3]) {
  const std::size_t cellCount = mixedCells.size();
  const std::vector<double>* coordinates[3] = {&grid->gridX, &grid->gridY, &grid->gridZ};
  // Fine bins start half a grid step before the first grid line across the rays.
  PatchLattice& fine = rayFineBins_.lattice;
  fine = PatchLattice();
  fine.dims = 2;
  fine.setSide(std::max(grid->side, RAY_BIN_MIN_SIDE));
  const double extent = grid->nx * grid->side;
  const int fineCells = std::min(RAY_BIN_MAX_SIZE, std::max(1, static_cast<int>(std::ceil(extent / fine.side))));
  for (int a = 0; a < 2; ++a) {
    fine.axes[a] = axes[a];
    fine.cells[a] = fineCells;
    const double first = coordinates[axes[a]]->empty() ? 0.0 : coordinates[axes[a]]->front() - grid->side / 2;
    fine.origin[a] = first + fine.side / 2;
  }

  // Where a slot is binned: nowhere, in the fine bins of its patch box, or, past WIDE_CELL_BINS
  // of those, in the panel-grid bins of its range.
  enum : unsigned char { NOWHERE, FINE, WIDE };
  struct RayBin {
    std::uint16_t low[2], high[2];
    unsigned char kind;
  };
  static_assert(RAY_BIN_MAX_SIZE <= 65536, "fine bins are numbered in 16 bits");
  MapVector<RayBin> bins(cellCount);  // written, and so first touched, by the workers below
  parallelChunks(buildThreads, cellCount, CELL_CHUNK, [&](int, std::size_t firstCell, std::size_t endCell) {
    for (std::size_t i = firstCell; i < endCell; ++i) {
      RayBin& bin = bins[i];
      bin.kind = NOWHERE;
      // Listed nowhere, or the patch misses its cell.
      if (cellData_.gap[i] != GAP_NONE) continue;
      const RayBox box = rayBoxAt(i);
      if (box.range[0] > box.range[1] || box.range[2] > box.range[3]) continue;
      const int fineLow[2] = {fine.cell(0, box.lo[0]), fine.cell(1, box.lo[1])};
      const int fineHigh[2] = {fine.cell(0, box.hi[0]), fine.cell(1, box.hi[1])};
      if (fineLow[0] > fineHigh[0] || fineLow[1] > fineHigh[1]) continue;
      const double footprint = static_cast<double>(fineHigh[0] - fineLow[0] + 1) * (fineHigh[1] - fineLow[1] + 1);
      bin.kind = footprint > WIDE_CELL_BINS ? WIDE : FINE;
      for (int a = 0; a < 2; ++a) {
        bin.low[a] = static_cast<std::uint16_t>(fineLow[a]);
        bin.high[a] = static_cast<std::uint16_t>(fineHigh[a]);
      }
    }
  });
  auto slotEntry = [](std::size_t i, const int*, std::size_t) { return static_cast<int>(i); };
  rayFineBins_.build(
      buildThreads, cellCount, bucketCapacity(UNLIMITED_CELL_CAPACITY), nullptr,
      [&](std::size_t i, int low[3], int high[3]) {
        const RayBin& bin = bins[i];
        if (bin.kind != FINE) return false;
        for (int a = 0; a < 2; ++a) {
          low[a] = bin.low[a];
          high[a] = bin.high[a];
        }
        return true;
      },
      slotEntry);
  // The wide cells by slot, on the panel grid.
  rayWideBins_.lattice = panelBins_.lattice;
  rayWideBins_.build(
      buildThreads, cellCount, bucketCapacity(UNLIMITED_CELL_CAPACITY), nullptr,
      [&](std::size_t i, int low[3], int high[3]) {
        if (bins[i].kind != WIDE) return false;
        return panelRangeOf(static_cast<std::size_t>(cellData_.slotCell[i]), low, high);
      },
      slotEntry);
}

bool SkinSurface::panelRangeOf(std::size_t cellIndex, int low[3], int high[3]) const {
  if (!rayRanged_) return boxRange(panelBins_.lattice, cellIndex, low, high);
  const std::array<std::uint16_t, 6>& r = cellData_.panelRange[cellIndex];
  for (int n = 0; n < 2; ++n) {
    low[n] = r[2 * rayAxes_[n]];
    high[n] = r[2 * rayAxes_[n] + 1];
  }
  low[2] = high[2] = 0;
  return low[0] <= high[0] && low[1] <= high[1];
}

// The box is zero for a cell listed nowhere or whose patch misses it (no bin lists either).
// Past the last panel's builds (see prepareRayPanel) the box is worked out from the cell itself,
// the same values: only a ray off the axis, which takes the general path, asks then.
SkinSurface::RayBox SkinSurface::rayBoxAt(std::size_t slot) const {
  if (rayBoxes_.size() == mixedCells.size()) return rayBoxes_[slot];
  const std::size_t cellIndex = static_cast<std::size_t>(cellData_.slotCell[slot]);
  float ownPatch[6];
  const float* patch = nullptr;
  RayBox box{};
  int low[3], high[3];
  bool listed;
  if (cellData_.patchBox.size() == 6 * mixedCells.size()) {
    listed = panelRangeOf(cellIndex, low, high);
    patch = &cellData_.patchBox[6 * slot];
  } else {
    const MixedCell& cell = *mixedCells[cellIndex];
    double cellBounds[6];
    const bool hasBox = cellData_.hasBox[cellIndex] && cellBox(cell, cellBounds, cellBounds + 3);
    listed = latticeRange(panelBins_.lattice, hasBox ? cellBounds : nullptr, low, high);
    patchBoxOf(cell, hasBox ? cellBounds : nullptr, ownPatch);
    patch = ownPatch;
  }
  box.range[0] = low[0];
  box.range[1] = high[0];
  box.range[2] = low[1];
  box.range[3] = high[1];
  box.finite = cellData_.finite[slot] != 0;
  if (!listed || cellData_.gap[slot] != GAP_NONE) return box;
  for (int n = 0; n < 3; ++n) {
    box.lo[n] = patch[rayAxes_[n]];
    box.hi[n] = patch[3 + rayAxes_[n]];
  }
  return box;
}

void SkinSurface::releaseRayIndex() {
  rayFineBins_.release();
  rayWideBins_.release();
  MapVector<RayBox>().swap(rayBoxes_);
  releaseRayCulls();
}

void SkinSurface::buildProjectionEntries(const MapVector<std::uint32_t>& frameIndex,
                                         const MapVector<std::uint32_t>& entryOfCell, std::uint32_t entryCount) {
  constexpr float WIDE = std::numeric_limits<float>::infinity();
  constexpr float OPEN[6] = {-WIDE, WIDE, -WIDE, WIDE, -WIDE, WIDE};
  MapVector<ProjectionEntry>().swap(projectionEntries);
  MapVector<int>().swap(projectionCells_);
  projectionEntries.resize(entryCount);
  projectionCells_.resize(entryCount);
  gradientBound = std::max(1 / shrinkFactor, 1 / (1 - shrinkFactor));
  parallelChunks(buildThreads, mixedCells.size(), CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t cellIndex = first; cellIndex < end; ++cellIndex) {
      const std::size_t slot = static_cast<std::size_t>(cellData_.cellSlot[cellIndex]);
      if (slotHeldOff(slot)) continue;
      const std::uint32_t frame = frameIndex[slot];
      const int type = cellData_.type[slot];
      const bool sphere = type == SKIN_VERTEX_CELL || type == SKIN_TETRAHEDRON_CELL;
      projectionCells_[entryOfCell[cellIndex]] = static_cast<int>(cellIndex);
      ProjectionEntry& entry = projectionEntries[entryOfCell[cellIndex]];
      entry = {static_cast<std::uint32_t>(slot), sphere ? SPHERE_CANDIDATE : frame, {}};
      std::copy(OPEN, OPEN + 6, entry.box);
      if (frame == 0) continue;
      const MixedCell& cell = *mixedCells[cellIndex];
      if (cell.quadric.empty() || cell.corners.empty()) continue;
      // Accepted projections lie inside the cell, the hull of its corners.
      const double* lo = cellBoxOf(cellIndex);
      const double* hi = lo + 3;
      for (int d = 0; d < 3; ++d) {
        const double pad = 1e-9 * (1 + std::fabs(lo[d]) + std::fabs(hi[d]));
        entry.box[2 * d] = roundDown(lo[d] - pad);
        entry.box[2 * d + 1] = roundUp(hi[d] + pad);
      }
    }
  });
}

bool SkinSurface::ensurePanelRanges(const PatchLattice& space) {
  CellData& c = cellData_;
  const std::size_t cellCount = mixedCells.size();
  for (int n = 0; n < 3; ++n)
    if (space.cells[n] > std::numeric_limits<std::uint16_t>::max()) return false;
  const PatchLattice& had = c.panelRangeLattice;
  bool same = c.panelRange.size() == cellCount && had.side == space.side;
  for (int n = 0; n < 3; ++n) same = same && had.origin[n] == space.origin[n] && had.cells[n] == space.cells[n];
  if (same) return true;
  ensureCellBoxes();
  MapVector<std::array<std::uint16_t, 6>>().swap(c.panelRange);
  c.panelRange.resize(cellCount);  // written, and so first touched, by the workers below
  parallelChunks(modelWorkers(buildThreads), cellCount, CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      int low[3], high[3];
      boxRange(space, i, low, high);
      for (int n = 0; n < 3; ++n) {
        c.panelRange[i][2 * n] = static_cast<std::uint16_t>(low[n]);
        c.panelRange[i][2 * n + 1] = static_cast<std::uint16_t>(high[n]);
      }
    }
  });
  c.panelRangeLattice = space;
  return true;
}

void SkinSurface::prepareRayPanel() {
  const PanelAxes across = panelAxes(panel);
  const int axes[3] = {across.row, across.column, across.ray};
  const unsigned limit = sizeAuxGrid2DFromInput ? sizedLimit(maxAuxGrid2DSize, kPanelCellSide) : maxAuxGrid2DSize;
  panelBins_.lattice = sizedLattice(limit, 2, axes);
  panelGridRows = panelBins_.lattice.cells[0];
  panelGridColumns = panelBins_.lattice.cells[1];
  if (!mixedComplexBuilt) {
    panelBins_.buildEmpty();  // a ray finds no cell
    releaseRayIndex();
    std::cout << WARNING << NO_COMPLEX_WARNING;
    return;
  }
  ensureCellData();
  ensureSlotCells();
  // This panel's ray structures replace the last one's: those go first (the index keeps the
  // memory of its entries, which it rebuilds in place).
  MapVector<RayBox>().swap(rayBoxes_);
  releaseRayCulls();
  ensurePatchBoxes();
  ensureVertexPlanes();
  // The panel grid over all three axes, whose cells on the panel's two are the panel grid's.
  const int spaceAxes[3] = {0, 1, 2};
  const PatchLattice space = sizedLattice(limit, 3, spaceAxes);
  const PatchLattice& lattice = panelBins_.lattice;
  bool shared = lattice.side == space.side;
  for (int n = 0; n < 2; ++n)
    shared = shared && lattice.origin[n] == space.origin[axes[n]] && lattice.cells[n] == space.cells[axes[n]];
  rayRanged_ = shared && ensurePanelRanges(space);
  // With the patch boxes and the panel ranges made, the cell boxes are read again only by the
  // projection grid, which makes them anew: they would sit through the rays, where the memory
  // peaks.
  if (rayRanged_)
    MapVector<double>().swap(cellData_.box);
  else
    ensureCellBoxes();
  std::copy(axes, axes + 3, rayAxes_);
  panelBins_.build(
      buildThreads, mixedCells.size(), bucketCapacity(maxPatchesPerAux2DCell), PANEL_OVERFLOW,
      [this](std::size_t cellIndex, int low[3], int high[3]) { return panelRangeOf(cellIndex, low, high); },
      [](std::size_t i, const int*, std::size_t) { return static_cast<int>(i); });
  buildRayIndex(axes);
  buildRayCulls(axes);
  if (rayCulls_.empty() && rayFineBins_.built()) {
    // Without cull records every candidate reads its RayBox: they are kept.
    MapVector<RayBox> boxes(mixedCells.size());  // written, and so first touched, by the workers below
    parallelChunks(buildThreads, mixedCells.size(), CELL_CHUNK, [&](int, std::size_t first, std::size_t end) {
      for (std::size_t slot = first; slot < end; ++slot) boxes[slot] = rayBoxAt(slot);
    });
    rayBoxes_.swap(boxes);
  }
  // The engine casts the panels in order, this one last: what only the index builds read goes
  // now, while the maps fill up (a later panel makes it again). The kept RayBoxes read the
  // panel ranges.
  if (panel == 2 && rayBoxes_.empty()) {
    MapVector<float>().swap(cellData_.patchBox);
    MapVector<std::array<std::uint16_t, 6>>().swap(cellData_.panelRange);
  }
  // The rays read the cells' slots only without their index; the projection grid, were it
  // built, does in any case.
  if (rayFineBins_.built() && !auxBins.built())
    MapVector<int>().swap(cellData_.cellSlot);
  else
    ensureCellSlots();
}

void SkinSurface::releaseRayPanel() {
  panelBins_.release();
  releaseRayIndex();
}

bool SkinSurface::prepareProjection() {
  if (!projectBGP) return false;
  return buildProjectionGrid();
}

bool SkinSurface::buildProjectionGrid() {
  const int axes[3] = {0, 1, 2};
  auxBins.release();
  auxBins.lattice = sizedLattice(sizeAuxGridFromInput ? sizedLimit(maxAuxGridSize, kAuxCellSide) : maxAuxGridSize, 3, axes);
  const int a = auxBins.lattice.cells[0];
  std::cout << INFO << "Auxiliary grid is " << a;
  // The figure is what is allocated here, the list offsets; the lists themselves are stored
  // compactly by the mapping, at the size the cells really need.
  const double megabytes = (static_cast<double>(a) * a * a + 1) * sizeof(std::size_t) / 1024 / 1024;
  std::cout << INFO << "Allocating " << megabytes << " MB" << " for the auxiliary grid...";
  auxBins.buildEmpty();
  std::cout << "ok!";
  if (!mixedComplexBuilt) {
    std::cout << WARNING << NO_COMPLEX_WARNING;
    return false;
  }
  std::cout << INFO << "Mapping auxiliary grid...";
  ensureCellData();
  ensureCellSlots();
  // Only the ray index reads the slots' cells (a later panel makes them again).
  if (!rayFineBins_.built()) MapVector<int>().swap(cellData_.slotCell);
  // Only a ray index build reads the patch boxes and the panel ranges (a later panel makes them
  // again): they go before the projection's arrays come.
  MapVector<float>().swap(cellData_.patchBox);
  MapVector<std::array<std::uint16_t, 6>>().swap(cellData_.panelRange);
  releaseVertexPlanes();
  ensureCellBoxes();
  const BinRanges ranges = binRanges(auxBins.lattice);
  // The entries are numbered in cell order over the cells the projection may ask (the others
  // are listed nowhere), so that the bins' order and the lower index of a tie are the cells'.
  MapVector<std::uint32_t> entryOfCell(mixedCells.size());
  std::uint32_t entryCount = 0;
  for (std::size_t i = 0; i < mixedCells.size(); ++i) {
    entryOfCell[i] = entryCount;
    entryCount += slotHeldOff(static_cast<std::size_t>(cellData_.cellSlot[i])) ? 0 : 1;
  }
  buildProjectionEntries(numberFrames(), entryOfCell, entryCount);
  // The projection reads none of the boxes (a later panel makes them again): they go before the
  // bins' counters come.
  MapVector<double>().swap(cellData_.box);
  auxBins.build(
      buildThreads, ranges.size(), bucketCapacity(maxPatchesPerAuxCell), GRID_OVERFLOW,
      [&](std::size_t i, int low[3], int high[3]) {
        const BinRange& r = ranges[i];
        if (r[0] > r[1] || r[2] > r[3] || r[4] > r[5]) return false;
        for (int n = 0; n < 3; ++n) {
          low[n] = r[2 * n];
          high[n] = r[2 * n + 1];
        }
        return true;
      },
      [&](std::size_t i, const int*, std::size_t) { return static_cast<int>(entryOfCell[i]); });
  std::cout << "ok!";
  std::cout << INFO << "Max mixed cells per auxiliary cell -> " << auxBins.largestBucket();
  return true;
}

}  // namespace varnelo
