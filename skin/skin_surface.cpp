/*
 * Supplies the groundwork of the skin model: writing a sphere as quadric coefficients, releasing
 * and measuring the cell storage, reporting on the model, testing points against cells, and 4x4
 * matrix arithmetic. The cells in store_ and the flag mixedComplexBuilt are the shared state;
 * releaseCells resets both together, and the summary and the save consult the flag before going
 * on. The inside test reads just the cell it is given, and the matrix helpers work purely on their
 * arguments.
 */
#include "skin/skin_surface.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>

#include "grid/console.h"
#include "skin/matrix_cofactors.h"

namespace varnelo {

// Expands |p - c|^2 - rho, where rho is already squared, so the value is negative inside the
// sphere. The linear terms hold -c rather than -2c because skinQuadricValue doubles the
// off-diagonal entries. For c = (1, 2, 3) and rho = 4 the constant is 14 - 4 = 10, and the point
// (1, 2, 5) gives 30 - 2 - 8 - 30 + 10 = 0, on the surface.
void sphereQuadric(const double c[3], double rho, double* quadric) {
  quadric[0] = 1;
  quadric[1] = 1;
  quadric[2] = 1;
  quadric[3] = c[0] * c[0] + c[1] * c[1] + c[2] * c[2] - rho;
  quadric[4] = 0;
  quadric[5] = 0;
  quadric[6] = -c[2];
  quadric[7] = 0;
  quadric[8] = -c[1];
  quadric[9] = -c[0];
}

SkinSurface::SkinSurface(KorvaneShared* gridObject) : Surface(gridObject) {}

SkinSurface::~SkinSurface() = default;

void SkinSurface::releaseCells() {
  // The flat copy goes first because its records and possibly its quadric pointer refer into
  // store_, which the next line empties.
  releaseCellData();
  // Assigning into store_ keeps the object itself in place, so the reference mixedCells stays
  // bound and now sees an empty list.
  store_ = SkinCellStore();
  unpatchedTetrahedra.clear();
  mixedComplexBuilt = false;
}

const std::vector<std::unique_ptr<Del3Cell>>& SkinSurface::unpatched() const {
  // Equal sizes mean the cached cells are current; this relies on releaseCells clearing the cache
  // along with the store. Returned pointers last until then.
  if (unpatchedTetrahedra.size() != store_.unpatched.size()) {
    unpatchedTetrahedra.clear();
    unpatchedTetrahedra.reserve(store_.unpatched.size());
    for (const UnpatchedTetrahedron& t : store_.unpatched) {
      auto cell = std::make_unique<Del3Cell>();
      std::copy(t.atomIds, t.atomIds + 4, cell->atomIds);
      std::copy(t.orthocentre, t.orthocentre + 3, cell->orthocentre);
      unpatchedTetrahedra.push_back(std::move(cell));
    }
  }
  return unpatchedTetrahedra;
}

// Counts capacity rather than size, since reserved but unused room is also held. The cells cached
// by unpatched() and the per-slot copy are not included.
std::size_t SkinCellStore::bytes() const {
  return tetrahedra.capacity() * sizeof(Del3Cell) + vertices.capacity() * sizeof(Del0Cell) +
         edges.capacity() * sizeof(Del1Cell) + facets.capacity() * sizeof(Del2Cell) +
         unpatched.capacity() * sizeof(UnpatchedTetrahedron) + quadrics.capacity() * sizeof(double) +
         shrunkVertices.capacity() * sizeof(double) + cornerIndices.capacity() * sizeof(std::uint32_t) +
         lateralPlanes.capacity() * sizeof(SkinPlane) + clippingPlanes.capacity() * sizeof(const double*) +
         cells.capacity() * sizeof(const MixedCell*);
}

void SkinSurface::setShrinkFactor(double s) {
  // The negated test also rejects NaN.
  if (!(s > 0.05 && s <= 0.95)) {
    std::cout << WARNING << "Cannot set " << s << ". s parameter is in (0+e,1-e], where e is " << 0.05
              << ".Setting " << 0.45;
    s = 0.45;
  }
  // Just stores the value; cells already built keep the factor they were made with.
  shrinkFactor = s;
}

void SkinSurface::reportSummary() {
  std::cout << INFO << "Shrinking value " << shrinkFactor;
  if (!mixedComplexBuilt) {
    std::cout << WARNING << "Skin surface not loaded!";
    return;
  }
  std::cout << INFO << "Number of mixed cells -> " << mixedCellCount();
  std::cout << INFO << "Number of del_point/vor_cell -> " << delPointCount;
  std::cout << INFO << "Number of del_edge/vor_facet -> " << delEdgeCount;
  std::cout << INFO << "Number of del_facet/vor_edge -> " << delFacetCount;
  std::cout << INFO << "Number of del_cell/vor_point -> " << delCellCount;
}

bool SkinSurface::saveSurface(const std::string& fileName) {
  std::ofstream out(fileName, std::ios::out | std::ios::trunc);
  std::cout << INFO << "Writing skin in .skin file format in " << fileName << "...";
  if (!out.is_open()) {
    std::cout << WARNING << "Cannot write file " << fileName;
    return false;
  }
  if (!mixedComplexBuilt) {
    std::cout << WARNING << "Cannot write null mesh!";
    return false;
  }
  // The skin keeps no file format of its own: the file is only created.
  return true;
}

bool SkinSurface::loadSurface(const std::string& fileName) {
  if (fileName.empty()) {
    std::cout << WARNING_TAG << "Cannot load with empty file name!";
    return false;
  }
  return true;
}

bool SkinSurface::isInsideMixedCell(const MixedCell& cell, const double p[3]) const {
  switch (cell.patchType) {
    case SKIN_VERTEX_CELL: {
      const auto& c = static_cast<const Del0Cell&>(cell);
      // These planes are the caps of neighbouring edge cells, seen from the other side, hence the
      // reversed sign. With no planes the loop is skipped and every point is inside.
      for (const double* plane : c.clippingPlanes)
        if (skinPlaneValue(plane, p) < 0) return false;
      return true;
    }
    case SKIN_EDGE_CELL: {
      const auto& c = static_cast<const Del1Cell&>(cell);
      for (const SkinPlane& plane : c.lateralPlanes)
        if (skinPlaneValue(plane.data(), p) > 0) return false;
      if (skinPlaneValue(c.capPlanes[0], p) > 0) return false;
      return skinPlaneValue(c.capPlanes[1], p) <= 0;
    }
    case SKIN_FACET_CELL: {
      const auto& c = static_cast<const Del2Cell&>(cell);
      for (const auto& plane : c.lateralPlanes)
        if (skinPlaneValue(plane, p) > 0) return false;
      if (skinPlaneValue(c.capPlanes[0], p) > 0) return false;
      return skinPlaneValue(c.capPlanes[1], p) <= 0;
    }
    case SKIN_TETRAHEDRON_CELL: {
      const auto& c = static_cast<const Del3Cell&>(cell);
      for (const auto& plane : c.facePlanes)
        if (skinPlaneValue(plane, p) > 0) return false;
      return true;
    }
    default: {
      // The test may run on several threads, so the shared output stream is guarded.
      boost::mutex::scoped_lock lock(messageMutex);
      std::cout << ERR << "Unrecognized patch type!";
      return false;
    }
  }
}

void SkinSurface::multiply4x4(const double A[16], const double B[16], double C[16]) {
  // Written out so that the compiler keeps everything in registers; each entry is still summed
  // from zero in k order, so the products are the same to the last bit (the quadrics of the
  // model, and through them every map, depend on that). C may alias neither A nor B.
  for (int r = 0; r < 4; ++r) {
    const double a0 = A[4 * r], a1 = A[4 * r + 1], a2 = A[4 * r + 2], a3 = A[4 * r + 3];
    double row[4];
    for (int c = 0; c < 4; ++c) {
      // Starting from zero matters even for the sign: a sum of -0 products gives +0 here, but
      // would stay -0 if it began with the first product.
      double sum = 0;
      sum += a0 * B[c];
      sum += a1 * B[4 + c];
      sum += a2 * B[8 + c];
      sum += a3 * B[12 + c];
      row[c] = sum;
    }
    for (int c = 0; c < 4; ++c) C[4 * r + c] = row[c];
  }
}

namespace {

using cofactors::cofactorOf;

template <int R>
inline void cofactorRow(const double M[16], double* row) {
  row[0] = cofactorOf<R, 0>(M);
  row[1] = cofactorOf<R, 1>(M);
  row[2] = cofactorOf<R, 2>(M);
  row[3] = cofactorOf<R, 3>(M);
}

}  // namespace

// Inverts in place. All sixteen cofactors are taken before M is written, and a zero determinant
// returns false with M unchanged.
bool SkinSurface::invert4x4(double M[16]) {
  double cofactor[16];
  cofactorRow<0>(M, cofactor);
  cofactorRow<1>(M, cofactor + 4);
  cofactorRow<2>(M, cofactor + 8);
  cofactorRow<3>(M, cofactor + 12);
  // Expansion along the first column.
  double det = 0;
  for (int r = 0; r < 4; ++r) det += M[4 * r] * cofactor[4 * r];
  if (det == 0) {
    std::cout << "\nSingular 4x4 matrix inversion!";
    return false;
  }
  // Inverse = adjugate / det, the adjugate being the transposed cofactor matrix.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) M[4 * r + c] = cofactor[4 * c + r] / det;
  return true;
}

}  // namespace varnelo
