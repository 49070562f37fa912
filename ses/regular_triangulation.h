#ifndef VARNELO_SES_REGULAR_TRIANGULATION_H
#define VARNELO_SES_REGULAR_TRIANGULATION_H

// The regular triangulation of weighted points that both the ses (alpha complex) and the skin
// (mixed complex) are built from: the CGAL types, the insertion on one thread or several, and an
// order of the cells that depends on the points only. Only the two builds include it, so that
// CGAL's heavy headers stay out of the rest of the program.

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Regular_triangulation_3.h>
#include <CGAL/Regular_triangulation_cell_base_3.h>
#include <CGAL/Regular_triangulation_vertex_base_3.h>
#include <CGAL/Triangulation_cell_base_with_info_3.h>
#include <CGAL/Triangulation_data_structure_3.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>

#include "surface/patch_index.h"

namespace varnelo {
namespace regular {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
// Vertices carry the index of their point, cells an index the builds assign. Hidden points are of
// no use once the triangulation is built (nothing is ever removed), so the cells do not keep them
// (a list per cell, and a node per hidden point moved around during every insertion).
using VertexBase =
    CGAL::Triangulation_vertex_base_with_info_3<int, Kernel, CGAL::Regular_triangulation_vertex_base_3<Kernel>>;
using RegularCellBase =
    CGAL::Regular_triangulation_cell_base_3<Kernel, CGAL::Triangulation_cell_base_3<Kernel>, CGAL::Discard_hidden_points>;
using CellBase = CGAL::Triangulation_cell_base_with_info_3<int, Kernel, RegularCellBase>;
using SerialTriangulation = CGAL::Regular_triangulation_3<Kernel, CGAL::Triangulation_data_structure_3<VertexBase, CellBase>>;
#ifdef CGAL_LINKED_WITH_TBB
// The same triangulation built by concurrent insertion: a thread-safe data structure and a grid
// of locks over the points' box.
using ParallelTriangulation =
    CGAL::Regular_triangulation_3<Kernel, CGAL::Triangulation_data_structure_3<VertexBase, CellBase, CGAL::Parallel_tag>>;
#endif
using WeightedPoint = Kernel::Weighted_point_3;
using BarePoint = Kernel::Point_3;
using IndexedPoint = std::pair<WeightedPoint, int>;

// Below this many points a concurrent insertion does not pay for its thread-safe containers and
// its locks, and its retrying workers can take many times as long when the machine is busy.
// Inserting on 8 threads of a shared machine against one (medians of 3): 16.6k atoms 0.12 s
// against 0.09 s, 24.8k 0.19 against 0.12, 33k 0.24 against 0.20, 50k 0.16-0.20 against
// 0.27-0.35, 99k 0.24 against 0.49; with 8 threads on 4 cores, outliers of 1 to 15 s from 25k
// to 50k atoms.
constexpr std::size_t PARALLEL_MIN_POINTS = 50000;

// Whether `points` points are inserted concurrently on `workers` threads (only with TBB). A
// property of the input and the thread count only: callers may base the order of their output on it.
bool insertsConcurrently(std::size_t points, int workers, std::size_t parallelFrom = PARALLEL_MIN_POINTS);
// Whether a concurrent insertion should start now: its workers spin on the locks of the cells
// they share, and when a lock holder loses its processor the others wait for it. 99k atoms on 8
// threads of a machine at load 20 took 1.6-11.5 s (once 73 s) against 1.1 s on one thread, so it
// runs only while the machine has a processor for every worker; else the insertion is serial,
// which gives the same triangulation.
bool concurrentInsertionHasRoom(int workers);

// Inserts the points with their indices on one thread, in CGAL's biased randomised order (rounds
// of growing size, each in Hilbert order, from a fixed seed: the same in every call), each point
// located from the cell of the last one. Points hidden by others get no vertex.
void insertSerially(SerialTriangulation& triangulation, std::vector<IndexedPoint>& points);
#ifdef CGAL_LINKED_WITH_TBB
// The same by concurrent insertion on `workers` threads (in an arena of that size), but for the
// last `lastSerially` points, inserted afterwards on one thread. Points far outside the others
// (the skin's bounding points) are best left to the end: inserted early, they make the first
// cells span the whole box, so that every insertion conflicts with every other and the threads
// spend their time retrying (16.6k atoms took 0.2 to 7 s on 8 threads against 0.08 s on one; 0.08
// to 0.13 s with the six points last).
void insertConcurrently(ParallelTriangulation& triangulation, const std::vector<IndexedPoint>& points, int workers,
                        std::size_t lastSerially = 0);
#endif

// The regular triangulation of points in general position is unique, and CGAL breaks the ties of
// degenerate ones by a symbolic perturbation that depends on the points, not on the order of
// insertion: any insertion gives the same cells. Where they sit in memory, and so the order of
// the iterators, how each cell lists its vertices and which of two handles is the lesser, depends
// on the insertion. A canonical order fixes all three from the point indices alone: the cells
// sorted by their vertices' indices (finite cells first), and in each cell its vertices in
// increasing index, the last two swapped when that is an odd permutation of the cell's own order
// (so the canonical order keeps the cell's positive orientation).
template <class Triangulation>
struct CanonicalCells {
  using Cell_handle = typename Triangulation::Cell_handle;
  std::vector<Cell_handle> cells;  // by rank; cells[r]->info() == r
  std::size_t finite = 0;          // the finite cells are ranks [0, finite)
  // Per rank: local[4r + k] is the cell's own index of its k-th vertex in canonical order, and
  // position[4r + i] the canonical position of its own vertex i.
  // Both empty when every cell keeps its own vertex order.
  std::vector<std::uint8_t> local, position;

  int rank(Cell_handle c) const { return c->info(); }
  int vertexAt(Cell_handle c, int k) const {
    return local.empty() ? k : local[4 * static_cast<std::size_t>(c->info()) + k];
  }
  int positionOf(Cell_handle c, int i) const {
    return position.empty() ? i : position[4 * static_cast<std::size_t>(c->info()) + i];
  }
};

// The canonical order of a three-dimensional triangulation's cells; sets each cell's info to its
// rank. The cells are counted into buckets by their lowest vertex index (the infinite ones into a
// last bucket), and each bucket sorted on its own: a bucket holds a handful of cells, so this
// costs about a third of one sort of all keys. Keys, buckets and ranks are made on `workers`
// threads.
template <class Triangulation>
CanonicalCells<Triangulation> canonicalCells(Triangulation& triangulation, int workers) {
  using Cell_handle = typename Triangulation::Cell_handle;
  struct Keyed {
    std::array<int, 4> key;  // the vertices' indices ascending, INT_MAX for the infinite vertex
    Cell_handle cell;
    std::array<std::uint8_t, 4> local;  // the cell's own index of its k-th vertex in canonical order
  };
  std::vector<Cell_handle> handles;
  handles.reserve(triangulation.number_of_cells());
  for (auto c = triangulation.all_cells_begin(); c != triangulation.all_cells_end(); ++c) handles.push_back(c);
  const auto infinite = triangulation.infinite_vertex();
  std::vector<Keyed> keyed(handles.size());
  const std::size_t blocks = std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)),
                                                                           handles.size() / 16384));
  const std::size_t perBlock = (handles.size() + blocks - 1) / blocks;
  std::vector<int> blockHighest(blocks, 0);
  parallelChunks(workers, blocks, 1, [&](int, std::size_t block, std::size_t) {
    int highest = 0;
    for (std::size_t k = block * perBlock; k < std::min(handles.size(), (block + 1) * perBlock); ++k) {
      Keyed& entry = keyed[k];
      entry.cell = handles[k];
      int id[4];
      for (int i = 0; i < 4; ++i) {
        const auto v = handles[k]->vertex(i);
        id[i] = v == infinite ? INT_MAX : v->info();
        if (id[i] != INT_MAX) highest = std::max(highest, id[i]);
      }
      std::uint8_t* local = entry.local.data();
      for (int i = 0; i < 4; ++i) local[i] = static_cast<std::uint8_t>(i);
      // Insertion sort by index, counting the swaps for the parity of the permutation.
      int swaps = 0;
      for (int i = 1; i < 4; ++i)
        for (int j = i; j > 0 && id[local[j - 1]] > id[local[j]]; --j) {
          std::swap(local[j - 1], local[j]);
          ++swaps;
        }
      for (int i = 0; i < 4; ++i) entry.key[static_cast<std::size_t>(i)] = id[local[i]];
      if (swaps % 2 == 1) std::swap(local[2], local[3]);
    }
    blockHighest[block] = highest;
  });
  std::vector<Cell_handle>().swap(handles);

  // Buckets 0 .. highest by lowest index, then one for the infinite cells.
  const std::size_t buckets = static_cast<std::size_t>(*std::max_element(blockHighest.begin(), blockHighest.end())) + 2;
  auto bucketOf = [&](const Keyed& k) {
    return k.key[3] == INT_MAX ? buckets - 1 : static_cast<std::size_t>(k.key[0]);
  };
  std::vector<std::size_t> start(buckets + 1, 0);
  for (const Keyed& k : keyed) ++start[bucketOf(k) + 1];
  for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  std::vector<Keyed> sorted(keyed.size());
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const Keyed& k : keyed) sorted[next[bucketOf(k)]++] = k;
  }
  std::vector<Keyed>().swap(keyed);
  auto less = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  parallelChunks(workers, buckets, 4096, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t b = first; b < end; ++b)
      std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(start[b]),
                sorted.begin() + static_cast<std::ptrdiff_t>(start[b + 1]), less);
  });

  CanonicalCells<Triangulation> out;
  out.cells.resize(sorted.size());
  out.local.resize(4 * sorted.size());
  out.position.resize(4 * sorted.size());
  parallelChunks(workers, sorted.size(), 8192, [&](int, std::size_t first, std::size_t end) {
    for (std::size_t r = first; r < end; ++r) {
      const Keyed& entry = sorted[r];
      out.cells[r] = entry.cell;
      entry.cell->info() = static_cast<int>(r);
      for (int k = 0; k < 4; ++k) {
        out.local[4 * r + static_cast<std::size_t>(k)] = entry.local[static_cast<std::size_t>(k)];
        out.position[4 * r + entry.local[static_cast<std::size_t>(k)]] = static_cast<std::uint8_t>(k);
      }
    }
  });
  out.finite = start[buckets - 1];
  return out;
}

// The cells in the triangulation's own order instead (finite ones first), each listing its
// vertices as it does itself: the same for the same insertion on one thread, so it serves for
// the serial insertion, at a fraction of the cost of the canonical order.
template <class Triangulation>
CanonicalCells<Triangulation> storageCells(Triangulation& triangulation) {
  CanonicalCells<Triangulation> out;
  out.cells.reserve(triangulation.number_of_cells());
  for (int pass = 0; pass < 2; ++pass)
    for (auto c = triangulation.all_cells_begin(); c != triangulation.all_cells_end(); ++c)
      if (triangulation.is_infinite(c) == (pass == 1)) {
        c->info() = static_cast<int>(out.cells.size());
        out.cells.push_back(c);
      }
  out.finite = triangulation.number_of_finite_cells();
  return out;
}

}  // namespace regular
}  // namespace varnelo

#endif
