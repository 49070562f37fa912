// The skin model built on several threads, with its triangulation inserted serially or
// concurrently, is the one-thread model byte for byte: the same cells in the same slots, the same
// flat arrays, every view at the same offset. The concurrent insertion leaves its cells and
// vertices wherever its threads put them, so only the canonical order keeps the listing (and with
// it the ray index, the maps and the projections) independent of the thread count.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "skin_support.h"

namespace varnelo {
namespace {

using test::dataFile;
using test::readAtoms;


// The model as bytes: the flat arrays as they are, each cell's own fields, and every pointer as
// its offset into the array it points into (so that two builds at other addresses compare).
class Bytes {
 public:
  template <class T>
  void raw(const T* data, std::size_t count) {
    out_.append(reinterpret_cast<const char*>(data), count * sizeof(T));
  }
  template <class T>
  void value(const T& v) {
    raw(&v, 1);
  }
  template <class T, class A>
  void offset(const T* p, const std::vector<T, A>& array) {
    value(p == nullptr ? std::int64_t{-1} : static_cast<std::int64_t>(p - array.data()));
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

std::string modelBytes(const SkinCellStore& s) {
  Bytes b;
  b.raw(s.quadrics.data(), s.quadrics.size());
  b.raw(s.shrunkVertices.data(), s.shrunkVertices.size());
  b.raw(s.cornerIndices.data(), s.cornerIndices.size());
  b.raw(s.lateralPlanes.data(), s.lateralPlanes.size());
  b.raw(s.unpatched.data(), s.unpatched.size());
  auto common = [&](const MixedCell& c) {
    b.offset(c.quadric.values, s.quadrics);
    b.offset(c.corners.base, s.shrunkVertices);
    b.offset(c.corners.index, s.cornerIndices);
    b.value(c.corners.count);
    b.value(c.patchType);
  };
  for (const Del3Cell& c : s.tetrahedra) {
    common(c);
    b.raw(c.atomIds, 4);
    b.raw(&c.facePlanes[0][0], 16);
    b.raw(c.orthocentre, 3);
  }
  // A vertex's clipping planes are cap planes of edges: as byte offsets into the edge array.
  const char* edges = reinterpret_cast<const char*>(s.edges.data());
  for (const Del0Cell& c : s.vertices) {
    common(c);
    b.value(c.atomId);
    b.offset(c.clippingPlanes.first, s.clippingPlanes);
    b.value(c.clippingPlanes.count);
    for (const double* plane : c.clippingPlanes) b.value(reinterpret_cast<const char*>(plane) - edges);
  }
  for (const Del1Cell& c : s.edges) {
    common(c);
    b.raw(c.atomIds, 2);
    b.offset(c.lateralPlanes.first, s.lateralPlanes);
    b.value(c.lateralPlanes.count);
    b.raw(&c.capPlanes[0][0], 8);
  }
  for (const Del2Cell& c : s.facets) {
    common(c);
    b.raw(c.atomIds, 3);
    b.raw(&c.lateralPlanes[0][0], 12);
    b.raw(&c.capPlanes[0][0], 8);
  }
  // The cell list as (kind, index) through the address of each cell in its kind's array.
  for (const MixedCell* c : s.cells) {
    b.value(c->patchType);
    const char* at = reinterpret_cast<const char*>(c);
    switch (c->patchType) {
      case SKIN_TETRAHEDRON_CELL: b.value(at - reinterpret_cast<const char*>(s.tetrahedra.data())); break;
      case SKIN_VERTEX_CELL: b.value(at - reinterpret_cast<const char*>(s.vertices.data())); break;
      case SKIN_EDGE_CELL: b.value(at - edges); break;
      default: b.value(at - reinterpret_cast<const char*>(s.facets.data())); break;
    }
  }
  return b.str();
}

TEST(SkinBuildThreads, ModelIsTheSameForAnyThreadCountAndInsertion) {
  const std::vector<Atom> atoms = readAtoms(dataFile("1a63.xyzr"));
  // Below the concurrent threshold (0: the default, far above these atoms) the cells keep the
  // serial insertion's order; from it (1: every input) they are in canonical order, which the
  // serial insertion on one thread and the concurrent one on several must give alike.
  const struct {
    std::size_t concurrentFrom;
    std::vector<int> threads;
  } groups[] = {{0, {3, 8}}, {1, {2, 3, 8}}};
  for (const auto& group : groups) {
    SCOPED_TRACE(testing::Message() << "concurrent from " << group.concurrentFrom);
    const test::SkinRun reference = test::buildSkinWith(atoms, 1, group.concurrentFrom);
    ASSERT_TRUE(reference.built);
    const SkinCellStore& expected = reference.skin->store();
    ASSERT_GT(expected.tetrahedra.size() + expected.facets.size(), 4 * 4096u);  // several chunks of work
    const std::string expectedBytes = modelBytes(expected);
    for (int threads : group.threads) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      const test::SkinRun run = test::buildSkinWith(atoms, threads, group.concurrentFrom);
      ASSERT_TRUE(run.built);
      const SkinCellStore& store = run.skin->store();
      EXPECT_EQ(store.tetrahedra.size(), expected.tetrahedra.size());
      EXPECT_EQ(store.vertices.size(), expected.vertices.size());
      EXPECT_EQ(store.edges.size(), expected.edges.size());
      EXPECT_EQ(store.facets.size(), expected.facets.size());
      EXPECT_TRUE(modelBytes(store) == expectedBytes);
    }
  }
}

}  // namespace
}  // namespace varnelo
