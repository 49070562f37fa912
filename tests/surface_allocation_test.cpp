// The engine's hot path allocates nothing per ray: the allocations of a run grow with the rows
// (per-row sums, thread start-up, buffers that double), not with the lines cast.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "grid/run_record.h"
#include "support/spheres_surface.h"

namespace {
std::atomic<long long> allocations{0};
}  // namespace

// The sanitizers replace every form of operator new themselves; a partial replacement here would
// pair their allocations with this file's deallocations, so the count is taken without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNELO_COUNTS_ALLOCATIONS 0
#else
#define VARNELO_COUNTS_ALLOCATIONS 1

// GCC 12 takes the free() in a replaced operator delete for a mismatch with the operator new
// it was inlined beside; the pair below is matched by construction.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace varnelo {
namespace {

struct Counted {
  long long allocations;
  long long lines;
};

Counted castOnce(double scale, bool accurate, int threads) {
  const test::Ball ball{{0.137, -0.211, 0.093}, 3.0, false};
  KorvaneShared grid(scale, 80, test::boxAtoms(-3.2, 3.3), true, true);
  test::SpheresSurface surface(&grid, {ball});
  surface.accurateTriangulation = accurate;
  surface.projectBGP = false;
  clearRunRecord();
  testing::internal::CaptureStdout();
  const long long before = allocations.load();
  surface.computeGridMaps(false, 11.4, threads);
  const long long used = allocations.load() - before;
  testing::internal::GetCapturedStdout();
  return {used, recordedCount("rays_cast")};
}

TEST(RayCastingAllocations, DoNotGrowWithTheLinesCast) {
  if (!VARNELO_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under a sanitizer";
  for (bool accurate : {false, true})
    for (int threads : {1, 3}) {
      const Counted coarse = castOnce(2, accurate, threads), fine = castOnce(8, accurate, threads);
      ASSERT_GT(fine.lines, 10 * coarse.lines);
      const double perLine = static_cast<double>(fine.allocations - coarse.allocations) / (fine.lines - coarse.lines);
      EXPECT_LT(perLine, 0.02) << "accurate " << accurate << ", " << threads << " threads: " << coarse.allocations
                               << " allocations for " << coarse.lines << " lines, " << fine.allocations << " for "
                               << fine.lines;
    }
}

}  // namespace
}  // namespace varnelo
