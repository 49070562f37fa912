#ifndef VARNELO_SKIN_MATRIX_COFACTORS_H
#define VARNELO_SKIN_MATRIX_COFACTORS_H

// The cofactors of a 4x4 matrix (row-major), one expression each. SkinSurface::invert4x4 is
// built from them, and so is the skin build's fast frame quadric: there the matrix has constant
// entries written in, and the compiler folds only what IEEE arithmetic allows (x * 1), so both
// give the same bits.

namespace varnelo {
namespace cofactors {

// Index k (0, 1, 2) of the rows or columns of a 4x4 matrix without `skip`.
constexpr int otherIndex(int skip, int k) { return k < skip ? k : k + 1; }

// Cofactor (R, C) of M: the signed determinant of the 3x3 minor without row R and column C,
// expanded along its first row. The indices are constants, so each of the sixteen is a short
// run of straight-line arithmetic (a loop that copied the minor out took seven times as long).
template <int R, int C>
inline double cofactorOf(const double M[16]) {
  constexpr int r0 = otherIndex(R, 0), r1 = otherIndex(R, 1), r2 = otherIndex(R, 2);
  constexpr int c0 = otherIndex(C, 0), c1 = otherIndex(C, 1), c2 = otherIndex(C, 2);
  const double m0 = M[4 * r0 + c0], m1 = M[4 * r0 + c1], m2 = M[4 * r0 + c2];
  const double m3 = M[4 * r1 + c0], m4 = M[4 * r1 + c1], m5 = M[4 * r1 + c2];
  const double m6 = M[4 * r2 + c0], m7 = M[4 * r2 + c1], m8 = M[4 * r2 + c2];
  const double minor = m0 * (m4 * m8 - m5 * m7) - m1 * (m3 * m8 - m5 * m6) + m2 * (m3 * m7 - m4 * m6);
  return ((R + C) % 2) ? -1.0 * minor : minor;
}

}  // namespace cofactors
}  // namespace varnelo

#endif
