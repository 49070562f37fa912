#include "ses/regular_triangulation.h"

#include <CGAL/Spatial_sort_traits_adapter_3.h>
#include <CGAL/property_map.h>
#include <CGAL/spatial_sort.h>

#include "surface/workers.h"
#ifdef CGAL_LINKED_WITH_TBB
#include <tbb/task_arena.h>
#endif

namespace varnelo {
namespace regular {

namespace {

// The bare point of an indexed weighted point, for the spatial sort.
struct BareOf {
  using key_type = IndexedPoint;
  using value_type = BarePoint;
  using reference = const BarePoint&;
  using category = boost::readable_property_map_tag;
};
const BarePoint& get(const BareOf&, const IndexedPoint& p) { return p.first.point(); }

}  // namespace

bool insertsConcurrently(std::size_t points, int workers, std::size_t parallelFrom) {
#ifdef CGAL_LINKED_WITH_TBB
  return workers > 1 && points >= parallelFrom;
#else
  (void)points;
  (void)workers;
  (void)parallelFrom;
  return false;
#endif
}

bool concurrentInsertionHasRoom(int workers) { return processorsFreeFor(workers); }

void insertSerially(SerialTriangulation& triangulation, std::vector<IndexedPoint>& points) {
  // CGAL's spatial sort shuffles with a generator of its own that starts from the same seed in
  // every call (std::rand, which CGAL's range insertion used to rely on, depends on what ran
  // before in the process). The rounds keep each insertion near the last one like a plain Hilbert
  // order, without the long thin cells a single space-filling curve leaves behind for the point
  // location and conflict search to walk through.
  using SortTraits = CGAL::Spatial_sort_traits_adapter_3<Kernel, BareOf>;
  CGAL::spatial_sort(points.begin(), points.end(), SortTraits());
  SerialTriangulation::Cell_handle hint;
  for (const IndexedPoint& p : points) {
    const SerialTriangulation::Vertex_handle v = triangulation.insert(p.first, hint);
    if (v == SerialTriangulation::Vertex_handle()) continue;  // hidden by other points
    v->info() = p.second;
    hint = v->cell();
  }
}

#ifdef CGAL_LINKED_WITH_TBB
void insertConcurrently(ParallelTriangulation& triangulation, const std::vector<IndexedPoint>& points, int workers,
                        std::size_t lastSerially) {
  lastSerially = std::min(lastSerially, points.size());
  const auto split = points.end() - static_cast<std::ptrdiff_t>(lastSerially);
  CGAL::Bbox_3 box;
  for (auto p = points.begin(); p != split; ++p) box += p->first.point().bbox();
  ParallelTriangulation::Lock_data_structure locks(box, 50);
  triangulation.set_lock_data_structure(&locks);
  tbb::task_arena arena(workers);
  arena.execute([&] { triangulation.insert(points.begin(), split); });
  triangulation.set_lock_data_structure(nullptr);
  for (auto p = split; p != points.end(); ++p) {
    const ParallelTriangulation::Vertex_handle v = triangulation.insert(p->first);
    if (v != ParallelTriangulation::Vertex_handle()) v->info() = p->second;
  }
}

#endif

}  // namespace regular
}  // namespace varnelo
