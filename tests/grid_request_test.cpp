// The grid a request asks for: an imposed size and centre give exactly that grid, a grid too
// small for the molecule is refused with the smallest size that fits, a centre alone grows the
// grid to hold the molecule, and extra bounds (a mesh) enter the box.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "grid/error.h"
#include "grid/korvane_shared.h"

namespace varnelo {
namespace {

// Zero-radius atoms spanning the box [0, 10] x [0, 4] x [0, 4]: rmaxdim 10, centre (5, 2, 2).
// With perfil 80 and scale 2 the margin is 10 * (100/80 - 1) / 2 - 0.5 = 0.75 A on every side.
std::vector<Atom> boxAtoms() {
  std::vector<Atom> atoms(4);
  atoms[1].pos[0] = 10;
  atoms[2].pos[1] = 4;
  atoms[3].pos[2] = 4;
  return atoms;
}

std::unique_ptr<KorvaneShared> build(const GridRequest& request, bool maps = true) {
  testing::internal::CaptureStdout();
  try {
    auto grid = std::make_unique<KorvaneShared>(request, boxAtoms(), maps, maps);
    testing::internal::GetCapturedStdout();
    return grid;
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
}

std::string refusal(const GridRequest& request) {
  try {
    build(request);
  } catch (const Error& error) {
    return error.what();
  }
  return "accepted";
}

struct ImposedCase {
  int size;
  double scale;
  std::array<double, 3> center;
};

// The coordinates below are exact in binary, so the closed form origin = centre - (N - 1) h / 2
// must hold to the last bit.
TEST(GridRequest, ImposedSizeAndCentreGiveExactlyThatGrid) {
  const ImposedCase cases[] = {{129, 2, {1.25, -3.5, 10}}, {24, 2, {5, 2, 2}}, {65, 4, {5.5, 2, 1.75}}, {28, 2, {6, 2, 2}}};
  for (const ImposedCase& c : cases) {
    GridRequest request;
    request.scale = c.scale;
    request.size = c.size;
    request.hasCenter = true;
    request.center = c.center;
    const auto grid = build(request);
    ASSERT_EQ(grid->nx, c.size);
    EXPECT_EQ(grid->ny, c.size);
    EXPECT_EQ(grid->nz, c.size);
    EXPECT_EQ(grid->epsmap.size(), 3u * c.size * c.size * c.size);
    EXPECT_EQ(grid->status.size(), static_cast<std::size_t>(c.size) * c.size * c.size);
    const double h = 1 / c.scale;
    for (int d = 0; d < 3; ++d) {
      const double origin = c.center[d] - (c.size - 1) * h / 2;
      EXPECT_EQ(grid->origin()[d], origin) << c.size << " axis " << d;
      EXPECT_EQ(grid->gridCoordinate(d, c.size - 1), origin + (c.size - 1) * h);
      EXPECT_EQ(grid->gridCenter[d], c.center[d]);
    }
    // The baricenter stays the molecule's: the auxiliary grids of the kinds are laid around it.
    EXPECT_EQ(grid->baricenter[0], 5);
    EXPECT_EQ(grid->baricenter[1], 2);
  }
}

// Smallest N by hand: the grid spans (N - 1) h and must reach, from its centre, the farthest
// face of the box plus the margin.
//   centre (5, 2, 2): 5 + 0.75 = 5.75 A each way along x: N - 1 >= 2 * 5.75 * 2 = 23, N = 24
//     (the perfil grid, 25, passes its own check).
//   centre (6, 2, 2): 6 - 0 + 0.75 = 6.75 A towards -x: N - 1 >= 27, N = 28.
//   centre (5, 2, 2), perfil 50: margin 10 * (2 - 1) / 2 - 0.5 = 4.5, 9.5 A each way: N = 39.
//   centre (5, 2, 2), perfil 100: the margin is one spacing, 0.5 A: 5.5 A, N = 23.
TEST(GridRequest, GridTooSmallIsRefusedWithTheSmallestSizeThatFits) {
  struct Case {
    std::array<double, 3> center;
    double perfil;
    int smallest;
  };
  for (const Case& c : {Case{{5, 2, 2}, 80, 24}, Case{{6, 2, 2}, 80, 28}, Case{{5, 2, 2}, 50, 39},
                        Case{{5, 2, 2}, 100, 23}}) {
    GridRequest request;
    request.perfil = c.perfil;
    request.hasCenter = true;
    request.center = c.center;
    request.size = c.smallest - 1;
    const std::string message = refusal(request);
    EXPECT_NE(message.find("cannot hold the molecule"), std::string::npos) << message;
    EXPECT_NE(message.find("smallest Grid_Size that fits is " + std::to_string(c.smallest)), std::string::npos)
        << message;
    request.size = c.smallest;
    EXPECT_EQ(refusal(request), "accepted") << c.smallest;
  }
  // A size without a centre is checked around the box's centre.
  GridRequest request;
  request.size = 23;
  EXPECT_NE(refusal(request).find("fits is 24"), std::string::npos);
  request.size = 25;  // what perfil gives
  EXPECT_EQ(refusal(request), "accepted");
  // A centre far away cannot be held at all.
  request.hasCenter = true;
  request.center = {1e9, 0, 0};
  EXPECT_NE(refusal(request).find("cannot hold the molecule"), std::string::npos);
}

TEST(GridRequest, CentreAloneGrowsThePerfilGridToHoldTheMolecule) {
  GridRequest request;
  const auto plain = build(request);
  EXPECT_EQ(plain->nx, 25);  // floor(10 * 2 * 100 / 80) = 25, odd
  request.hasCenter = true;
  request.center = {6, 2, 2};
  const auto moved = build(request);
  EXPECT_EQ(moved->nx, 29);  // 28 fits, made odd so that the centre is a grid point
  EXPECT_EQ(moved->origin()[0], 6 - 14 * 0.5);
  EXPECT_LE(moved->xmin, 0 - 0.75);
  EXPECT_GE(moved->xmax, 10 + 0.75);
  // A centre at the box's centre changes nothing.
  request.center = {5, 2, 2};
  EXPECT_EQ(build(request)->nx, 25);
}

TEST(GridRequest, ExtraBoundsEnterTheBox) {
  GridRequest request;
  request.hasExtraBounds = true;
  request.extraLow = {-10, 1, 1};
  request.extraHigh = {20, 3, 3};  // inside the atoms' box across x
  const auto grid = build(request);
  EXPECT_DOUBLE_EQ(grid->rmaxdim, 30);
  EXPECT_EQ(grid->nx, 75);  // floor(30 * 2 * 1.25)
  EXPECT_DOUBLE_EQ(grid->baricenter[0], 5);
  EXPECT_DOUBLE_EQ(grid->baricenter[1], 2);
  EXPECT_LE(grid->xmin, -10);
  EXPECT_GE(grid->xmax, 20);
  // And an imposed size is checked against the union.
  request.size = 61;
  // Margin 30 * 0.25 / 2 - 0.5 = 3.25 A: 15 + 3.25 = 18.25 A each way, N - 1 >= 73.
  EXPECT_NE(refusal(request).find("fits is 74"), std::string::npos);
}

TEST(GridRequest, RunNeedingMoreMemoryThanAvailableIsRefusedUpFront) {
  GridRequest request;
  request.modelBytesPerAtom = 1e18;  // four atoms: 4e18 bytes, beyond any machine
  const std::string message = refusal(request);
  EXPECT_NE(message.find("needs about"), std::string::npos) << message;
  EXPECT_NE(message.find("MB, more than the"), std::string::npos) << message;
  EXPECT_NE(message.find("MB available ("), std::string::npos) << message;
  try {
    build(request);
  } catch (const Error& error) {
    ASSERT_EQ(error.remarks().size(), 2u);
    EXPECT_NE(error.remarks()[0].find("model 3814697265625.0 MB"), std::string::npos) << error.remarks()[0];
  }
}

TEST(GridRequest, MemoryNeedCountsEveryPart) {
  GridRequest request;
  request.auxiliaryBytesPerPoint = 8;
  const MemoryNeed need = KorvaneShared::memoryNeed(100, 1000, request, true, true, 40);
  EXPECT_DOUBLE_EQ(need.maps, 1e6 * (3 + 1 + 2));  // three epsilon bytes, idebmap byte, int16 status
  EXPECT_DOUBLE_EQ(need.auxiliary, 8e6);
  EXPECT_DOUBLE_EQ(need.model, 1000 * MODEL_BYTES_PER_ATOM);
  // Two layers over the six faces of an 80-cell cube, 60 bytes a point.
  EXPECT_DOUBLE_EQ(need.boundaryPoints, 2 * 6 * 80.0 * 80 * 60);
  EXPECT_DOUBLE_EQ(need.total(), need.maps + need.auxiliary + need.boundaryPoints + need.model);
  const MemoryNeed bare = KorvaneShared::memoryNeed(100, 1000, GridRequest(), false, false, 40);
  EXPECT_EQ(bare.maps, 0);
  EXPECT_EQ(bare.boundaryPoints, 0);
}

}  // namespace
}  // namespace varnelo
