// The canonical order of a regular triangulation's cells depends on the weighted points only:
// the points inserted in another order, or concurrently on several threads, give the same cells
// at the same ranks, each with its vertices at the same positions and the same neighbours, and
// every finite cell read in canonical order is positively oriented (the skin's face planes rely
// on it). Both kinds list their simplices from this order, so a leak of the insertion order or
// of the memory layout would break the thread-count identity of their maps.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <vector>

#include "ses/regular_triangulation.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using regular::IndexedPoint;

// Per rank: the point indices at the four canonical positions (-1 for the infinite vertex), then
// the ranks of the neighbours opposite them.
using Listing = std::vector<std::array<int, 8>>;

template <class Triangulation>
Listing listing(Triangulation& triangulation, int workers, int* wrongOrientation) {
  const auto order = regular::canonicalCells(triangulation, workers);
  const auto orientation = triangulation.geom_traits().orientation_3_object();
  Listing out;
  for (std::size_t r = 0; r < order.cells.size(); ++r) {
    const auto c = order.cells[r];
    EXPECT_EQ(order.rank(c), static_cast<int>(r));
    EXPECT_EQ(r < order.finite, !triangulation.is_infinite(c));
    std::array<int, 8> entry{};
    for (int k = 0; k < 4; ++k) {
      const auto v = c->vertex(order.vertexAt(c, k));
      EXPECT_EQ(order.positionOf(c, order.vertexAt(c, k)), k);
      entry[static_cast<std::size_t>(k)] = triangulation.is_infinite(v) ? -1 : v->info();
      entry[static_cast<std::size_t>(4 + k)] = order.rank(c->neighbor(order.vertexAt(c, k)));
    }
    if (r < order.finite) {
      const auto p = [&](int k) { return c->vertex(order.vertexAt(c, k))->point().point(); };
      if (orientation(p(0), p(1), p(2), p(3)) != CGAL::POSITIVE) ++*wrongOrientation;
    }
    out.push_back(entry);
  }
  return out;
}

std::vector<IndexedPoint> permuted(const std::vector<IndexedPoint>& points, std::uint64_t seed) {
  std::vector<IndexedPoint> out = points;
  for (std::size_t n = out.size(); n > 1; --n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    std::swap(out[n - 1], out[static_cast<std::size_t>((seed >> 33) % n)]);
  }
  return out;
}

TEST(SesAlphaTriangulation, CanonicalCellsDependOnThePointsOnly) {
  std::vector<IndexedPoint> protein;
  {
    std::ifstream in(test::dataFile("1a63.xyzr"));
    double x, y, z, r;
    while (in >> x >> y >> z >> r)
      protein.emplace_back(regular::WeightedPoint(regular::BarePoint(x, y, z), (r + 1.4) * (r + 1.4)),
                           static_cast<int>(protein.size()));
  }
  // Cospherical and coplanar points everywhere, and points hidden by a heavier one: the ties
  // must be broken by the points, not by which of them came first.
  std::vector<IndexedPoint> lattice;
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j)
      for (int k = 0; k < 5; ++k) {
        const double w = (i + j + k) % 11 == 0 ? 4.0 : 2.25;
        lattice.emplace_back(regular::WeightedPoint(regular::BarePoint(3.1 * i, 3.1 * j, 3.1 * k), w),
                             static_cast<int>(lattice.size()));
      }
  lattice.emplace_back(regular::WeightedPoint(regular::BarePoint(3.1, 3.1, 3.1), 0.1), static_cast<int>(lattice.size()));
  const struct {
    const char* name;
    const std::vector<IndexedPoint>* points;
  } cases[] = {{"protein", &protein}, {"lattice", &lattice}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int wrong = 0;
    regular::SerialTriangulation first;
    std::vector<IndexedPoint> points = *c.points;
    regular::insertSerially(first, points);
    ASSERT_EQ(first.dimension(), 3);
    const Listing expected = listing(first, 1, &wrong);
    EXPECT_EQ(wrong, 0);
    ASSERT_GT(expected.size(), 100u);

    for (std::uint64_t seed : {7u, 2024u}) {
      SCOPED_TRACE(seed);
      regular::SerialTriangulation again;
      std::vector<IndexedPoint> shuffled = permuted(*c.points, seed);
      regular::insertSerially(again, shuffled);
      EXPECT_TRUE(listing(again, 3, &wrong) == expected);
#ifdef CGAL_LINKED_WITH_TBB
      for (int workers : {2, 5}) {
        SCOPED_TRACE(workers);
        regular::ParallelTriangulation concurrent;
        regular::insertConcurrently(concurrent, shuffled, workers);
        EXPECT_TRUE(listing(concurrent, workers, &wrong) == expected);
      }
#endif
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace varnelo
