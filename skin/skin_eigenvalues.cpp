/*
 * Finds the eigenvalues of a small real matrix in two stages that work in place on one array.
 * Reflections first reduce it to Hessenberg form, then shifted double QR sweeps split one or two
 * eigenvalues at a time off the bottom of the active block. The order is fixed, because the second
 * stage treats entries below the first subdiagonal as zero.
 */
#include "skin/skin_eigenvalues.h"

#include <algorithm>
#include <cmath>

namespace varnelo {

namespace {

using std::fabs;
using std::sqrt;

// Householder reduction of H to upper Hessenberg form.
void orthes(double H[SMALL_EIGEN_MAX][SMALL_EIGEN_MAX], int n) {
  double ort[SMALL_EIGEN_MAX] = {0, 0, 0, 0, 0, 0};
  const int low = 0, high = n - 1;
  for (int m = low + 1; m <= high - 1; m++) {
    double scale = 0.0;
    for (int i = m; i <= high; i++) scale = scale + fabs(H[i][m - 1]);
    // Nothing to eliminate in this column, and a zero scale would divide 0 by 0.
    if (scale == 0.0) continue;
    double h = 0.0;
    for (int i = high; i >= m; i--) {
      ort[i] = H[i][m - 1] / scale;
      h += ort[i] * ort[i];
    }
    double g = sqrt(h);
    // The sign keeps ort[m] - g from cancelling, and h becomes half of |u|^2. For a column (3, 4):
    // scale = 7, g = -5/7, h = 40/49, u = (8/7, 4/7), and the new subdiagonal entry is -5.
    if (ort[m] > 0) g = -g;
    h = h - ort[m] * g;
    ort[m] = ort[m] - g;
    // H = (I - u u' / h) H (I - u u' / h)
    for (int j = m; j < n; j++) {
      double f = 0.0;
      for (int i = high; i >= m; i--) f += ort[i] * H[i][j];
      f = f / h;
      for (int i = m; i <= high; i++) H[i][j] -= f * ort[i];
    }
    for (int i = 0; i <= high; i++) {
      double f = 0.0;
      for (int j = high; j >= m; j--) f += ort[j] * H[i][j];
      f = f / h;
      for (int j = m; j <= high; j++) H[i][j] -= f * ort[j];
    }
    ort[m] = scale * ort[m];
    H[m][m - 1] = scale * g;
  }
}

// Hessenberg to real Schur form; the eigenvalues are read off the 1x1 and 2x2 diagonal blocks.
void hqr(double H[SMALL_EIGEN_MAX][SMALL_EIGEN_MAX], int nn, double d[SMALL_EIGEN_MAX],
         double e[SMALL_EIGEN_MAX]) {
  int n = nn - 1;
  const int low = 0;
  const double eps = std::pow(2.0, -52.0);
  // Sum of the shifts taken off the diagonal for good; each root gets it back when it splits off.
  double exshift = 0.0;
  double p = 0, q = 0, r = 0, s = 0, z = 0, w = 0, x = 0, y = 0;

  double norm = 0.0;
  for (int i = 0; i < nn; i++)
    for (int j = std::max(i - 1, 0); j < nn; j++) norm = norm + fabs(H[i][j]);

  int iter = 0;
  while (n >= low) {
    // Look for a single small sub-diagonal element.
    int l = n;
    while (l > low) {
      s = fabs(H[l - 1][l - 1]) + fabs(H[l][l]);
      if (s == 0.0) s = norm;
      if (fabs(H[l][l - 1]) < eps * s) break;
      l--;
    }
    if (l == n) {
      // One root found.
      H[n][n] = H[n][n] + exshift;
      d[n] = H[n][n];
      e[n] = 0.0;
      n--;
      iter = 0;
    } else if (l == n - 1) {
      // Two roots found.
      w = H[n][n - 1] * H[n - 1][n];
      p = (H[n - 1][n - 1] - H[n][n]) / 2.0;
      q = p * p + w;
      z = sqrt(fabs(q));
      H[n][n] = H[n][n] + exshift;
      H[n - 1][n - 1] = H[n - 1][n - 1] + exshift;
      x = H[n][n];
      if (q >= 0) {
        // Real pair.
        if (p >= 0) {
          z = p + z;
        } else {
          z = p - z;
        }
        d[n - 1] = x + z;
        d[n] = d[n - 1];
        if (z != 0.0) d[n] = x - w / z;
        e[n - 1] = 0.0;
        e[n] = 0.0;
        x = H[n][n - 1];
        s = fabs(x) + fabs(z);
        p = x / s;
        q = z / s;
        r = sqrt(p * p + q * q);
        p = p / r;
        q = q / r;
        for (int j = n - 1; j < nn; j++) {
          z = H[n - 1][j];
          H[n - 1][j] = q * z + p * H[n][j];
          H[n][j] = q * H[n][j] - p * z;
        }
        for (int i = 0; i <= n; i++) {
          z = H[i][n - 1];
          H[i][n - 1] = q * z + p * H[i][n];
          H[i][n] = q * H[i][n] - p * z;
        }
      } else {
        // Complex pair.
        d[n - 1] = x + p;
        d[n] = x + p;
        e[n - 1] = z;
        e[n] = -z;
      }
      n = n - 2;
      iter = 0;
    } else {
      // No convergence yet: form the shift.
      x = H[n][n];
      y = 0.0;
      w = 0.0;
      if (l < n) {
        y = H[n - 1][n - 1];
        w = H[n][n - 1] * H[n - 1][n];
      }
      // Wilkinson's original ad hoc shift.
      if (iter == 10) {
        // After ten sweeps without a split, x moves from the diagonal into exshift and substitute
        // shift values break a possible cycle.
        exshift += x;
        for (int i = low; i <= n; i++) H[i][i] -= x;
        s = fabs(H[n][n - 1]) + fabs(H[n - 1][n - 2]);
        x = y = 0.75 * s;
        w = -0.4375 * s * s;
      }
      // MATLAB's ad hoc shift.
      if (iter == 30) {
        s = (y - x) / 2.0;
        s = s * s + w;
        if (s > 0) {
          s = sqrt(s);
          // With the sign of y - x the denominator grows, so the shift is the trailing block's
          // eigenvalue nearer to x.
          if (y < x) s = -s;
          s = x - w / ((y - x) / 2.0 + s);
          for (int i = low; i <= n; i++) H[i][i] -= s;
          exshift += s;
          x = y = w = 0.964;
        }
      }
      iter = iter + 1;

      // Look for two consecutive small sub-diagonal elements.
      int m = n - 2;
      while (m >= l) {
        z = H[m][m];
        r = x - z;
        s = y - z;
        p = (r * s - w) / H[m + 1][m] + H[m][m + 1];
        q = H[m + 1][m + 1] - z - r - s;
        r = H[m + 2][m + 1];
        s = fabs(p) + fabs(q) + fabs(r);
        p = p / s;
        q = q / s;
        r = r / s;
        // Must precede the test below, which reads column m - 1: outside the array when m is 0.
        if (m == l) break;
        if (fabs(H[m][m - 1]) * (fabs(q) + fabs(r)) <
            eps * (fabs(p) * (fabs(H[m - 1][m - 1]) + fabs(z) + fabs(H[m + 1][m + 1]))))
          break;
        m--;
      }
      // The sweep reads H[k + 1][k - 1] and H[k + 2][k - 1] as its bulge, so leftovers of orthes
      // and earlier sweeps must go first.
      for (int i = m + 2; i <= n; i++) {
        H[i][i - 2] = 0.0;
        if (i > m + 2) H[i][i - 3] = 0.0;
      }

      // Double QR step involving rows l:n and columns m:n.
      for (int k = m; k <= n - 1; k++) {
        const bool notlast = (k != n - 1);
        if (k != m) {
          p = H[k][k - 1];
          q = H[k + 1][k - 1];
          r = (notlast ? H[k + 2][k - 1] : 0.0);
          x = fabs(p) + fabs(q) + fabs(r);
          if (x != 0.0) {
            p = p / x;
            q = q / x;
            r = r / x;
          }
        }
        if (x == 0.0) break;
        s = sqrt(p * p + q * q + r * r);
        if (p < 0) s = -s;
        if (s != 0) {
          if (k != m) {
            H[k][k - 1] = -s * x;
          } else if (l != m) {
            H[k][k - 1] = -H[k][k - 1];
          }
          // The reflection is I - (x, y, z)' (1, q, r). For p : q : r = 3 : 4 : 0 it has x = 1.6,
          // y = 0.8, q = 0.5, and takes a column (3, 4) to (3 - 5 * 1.6, 4 - 5 * 0.8) = (-5, 0).
          p = p + s;
          x = p / s;
          y = q / s;
          z = r / s;
          q = q / p;
          r = r / p;
          for (int j = k; j < nn; j++) {
            p = H[k][j] + q * H[k + 1][j];
            if (notlast) {
              p = p + r * H[k + 2][j];
              H[k + 2][j] = H[k + 2][j] - p * z;
            }
            H[k][j] = H[k][j] - p * x;
            H[k + 1][j] = H[k + 1][j] - p * y;
          }
          // Rows below k + 3 are still zero in these columns, and rows past n belong to roots
          // already split off.
          for (int i = 0; i <= std::min(n, k + 3); i++) {
            p = x * H[i][k] + y * H[i][k + 1];
            if (notlast) {
              p = p + z * H[i][k + 2];
              H[i][k + 2] = H[i][k + 2] - p * r;
            }
            H[i][k] = H[i][k] - p;
            H[i][k + 1] = H[i][k + 1] - p * q;
          }
        }
      }
    }
  }
}

}  // namespace

// Results follow diagonal position, not size; a complex pair takes neighbouring slots, positive
// imaginary part first. With n = 0 nothing is written.
void smallEigenvalues(double a[SMALL_EIGEN_MAX][SMALL_EIGEN_MAX], int n, double re[SMALL_EIGEN_MAX],
                      double im[SMALL_EIGEN_MAX]) {
  orthes(a, n);
  hqr(a, n, re, im);
}

}  // namespace varnelo
