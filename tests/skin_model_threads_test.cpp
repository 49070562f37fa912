// The vertex cells' clipping-plane lists of a model built on several threads: the lists are
// filled by blocks of edges, one block per worker, and each must still hold the caps of the
// vertex's edges in edge order. (Two builds in one process may list the edges in another order,
// so each build is checked against its own edge list.)

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "skin_support.h"

namespace varnelo {
namespace {

using test::dataFile;
using test::readAtoms;


// Each vertex cell's clipping planes as (edge, side) of the caps they point to.
std::vector<std::vector<std::pair<std::size_t, int>>> capOwners(const SkinCellStore& store) {
  std::map<const double*, std::pair<std::size_t, int>> owner;
  for (std::size_t e = 0; e < store.edges.size(); ++e)
    for (int side = 0; side < 2; ++side) owner[store.edges[e].capPlanes[side]] = {e, side};
  std::vector<std::vector<std::pair<std::size_t, int>>> out;
  for (const Del0Cell& v : store.vertices) {
    out.emplace_back();
    for (const double* plane : v.clippingPlanes) {
      const auto found = owner.find(plane);
      out.back().push_back(found == owner.end() ? std::make_pair(store.edges.size(), -1) : found->second);
    }
  }
  return out;
}

// The same lists made directly from the edges, in edge order.
std::vector<std::vector<std::pair<std::size_t, int>>> capsInEdgeOrder(const SkinCellStore& store) {
  std::map<int, std::size_t> vertexOf;
  for (std::size_t k = 0; k < store.vertices.size(); ++k) vertexOf[store.vertices[k].atomId] = k;
  std::vector<std::vector<std::pair<std::size_t, int>>> out(store.vertices.size());
  for (std::size_t e = 0; e < store.edges.size(); ++e)
    for (int side = 0; side < 2; ++side) {
      const auto v = vertexOf.find(store.edges[e].atomIds[side]);
      if (v != vertexOf.end()) out[v->second].emplace_back(e, side);
    }
  return out;
}

TEST(SkinModelThreads, ClippingPlanesFollowTheEdgeOrderOnAnyNumberOfThreads) {
  const std::vector<Atom> atoms = readAtoms(dataFile("1a63.xyzr"));
  std::size_t planes = 0;
  for (int threads : {1, 3, 8}) {
    const test::SkinRun run = test::buildSkinWith(atoms, threads);
    ASSERT_TRUE(run.built);
    const SkinCellStore& store = run.skin->store();
    ASSERT_GT(store.edges.size(), 3 * 2048u);  // several blocks of edges from three threads on
    const auto lists = capOwners(store);
    EXPECT_EQ(lists, capsInEdgeOrder(store)) << threads;
    std::size_t total = 0;
    for (const auto& list : lists) total += list.size();
    EXPECT_EQ(total, store.clippingPlanes.size()) << threads;
    if (threads == 1) planes = total;
    EXPECT_EQ(total, planes) << threads;
  }
}

}  // namespace
}  // namespace varnelo
