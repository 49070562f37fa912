#ifndef VARNELO_SKIN_SKIN_EIGENVALUES_H
#define VARNELO_SKIN_SKIN_EIGENVALUES_H

// Eigenvalues of small real non-symmetric matrices in fixed storage, for the companion matrices
// of the projection polynomials: Householder reduction to Hessenberg form and the shifted double
// QR iteration to real Schur form (the EISPACK orthes and hqr2 procedures as JAMA implements
// them, with the same operations in the same order, so the eigenvalues agree bit for bit; only
// the eigenvector accumulation, which never feeds back into the eigenvalues, is left out).

namespace varnelo {

constexpr int SMALL_EIGEN_MAX = 6;

// A is n x n (n <= SMALL_EIGEN_MAX), row-major in a[i][j]; it is overwritten. Writes the real
// and imaginary parts of the n eigenvalues in JAMA's order. A must be finite and not symmetric
// (JAMA treats symmetric matrices by another method).
void smallEigenvalues(double a[SMALL_EIGEN_MAX][SMALL_EIGEN_MAX], int n, double re[SMALL_EIGEN_MAX],
                      double im[SMALL_EIGEN_MAX]);

}  // namespace varnelo

#endif
