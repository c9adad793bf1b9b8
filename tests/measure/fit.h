// Least-squares fit of one point set onto another by a method independent of
// the engine's: the closed-form quaternion solution for the best rotation,
// tried on the set and on its mirror image, with the optimal scale.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace korva::shapes {

// Best map of rows 1..m of A onto B: B(l) ~ scale * R * A(l), R orthogonal
// (indexed [1..3][1..3]).
struct Fit {
  double R[4][4] = {};
  double scale = 0;
};

// Eigenvector of the largest eigenvalue of the symmetric 4 x 4 matrix N, by
// cyclic Jacobi rotations run to full convergence; returns the eigenvalue.
inline double largest_eigenvector(double (&N)[4][4], double (&q)[4]) {
  double V[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) off += N[i][j] * N[i][j];
    if (off == 0) break;
    for (int p = 0; p < 4; ++p)
      for (int r = p + 1; r < 4; ++r) {
        if (N[p][r] == 0) continue;
        const double theta = (N[r][r] - N[p][p]) / (2 * N[p][r]);
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < 4; ++k) {  // N = N J
          const double a = N[k][p], b = N[k][r];
          N[k][p] = c * a - s * b;
          N[k][r] = s * a + c * b;
        }
        for (int k = 0; k < 4; ++k) {  // N = J^T N
          const double a = N[p][k], b = N[r][k];
          N[p][k] = c * a - s * b;
          N[r][k] = s * a + c * b;
        }
        for (int k = 0; k < 4; ++k) {
          const double a = V[k][p], b = V[k][r];
          V[k][p] = c * a - s * b;
          V[k][r] = s * a + c * b;
        }
      }
  }
  int best = 0;
  for (int i = 1; i < 4; ++i)
    if (N[i][i] > N[best][best]) best = i;
  const double n = std::sqrt(V[0][best] * V[0][best] + V[1][best] * V[1][best] + V[2][best] * V[2][best] +
                             V[3][best] * V[3][best]);
  for (int k = 0; k < 4; ++k) q[k] = V[k][best] / n;
  return N[best][best];
}

// Best rotation of rows 1..m of A (x negated when `mirror`) onto B; returns
// the largest sum of B(l) . R A(l).
inline double horn_rotation(const double (*A)[4], const double (*B)[4], int m, bool mirror, double (&R)[4][4]) {
  double S[3][3] = {};  // S[a][b] = sum of A(l)_a B(l)_b
  for (int l = 1; l <= m; ++l)
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) S[a][b] += (mirror && a == 0 ? -A[l][1] : A[l][a + 1]) * B[l][b + 1];
  const double xx = S[0][0], xy = S[0][1], xz = S[0][2], yx = S[1][0], yy = S[1][1], yz = S[1][2], zx = S[2][0],
               zy = S[2][1], zz = S[2][2];
  double N[4][4] = {{xx + yy + zz, yz - zy, zx - xz, xy - yx},
                    {yz - zy, xx - yy - zz, xy + yx, zx + xz},
                    {zx - xz, xy + yx, -xx + yy - zz, yz + zy},
                    {xy - yx, zx + xz, yz + zy, -xx - yy + zz}};
  double q[4];
  const double lambda = largest_eigenvector(N, q);
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  const double Q[3][3] = {{w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)},
                          {2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)},
                          {2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z}};
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b) R[a][b] = mirror && b == 1 ? -Q[a - 1][0] : Q[a - 1][b - 1];
  return lambda;
}

inline Fit quaternion_fit(const double (*A)[4], const double (*B)[4], int m) {
  Fit f, g;
  const double lp = horn_rotation(A, B, m, false, f.R);
  const double lm = horn_rotation(A, B, m, true, g.R);
  if (lm > lp) f = g;
  double aa = 0;
  for (int l = 1; l <= m; ++l) aa += A[l][1] * A[l][1] + A[l][2] * A[l][2] + A[l][3] * A[l][3];
  f.scale = std::max(lp, lm) / aa;
  return f;
}

// Point l of the copy scale * R * A.
inline void copy_point(const Fit& f, const double (*A)[4], int l, double (&out)[4]) {
  for (int a = 1; a <= 3; ++a) out[a] = f.scale * (f.R[a][1] * A[l][1] + f.R[a][2] * A[l][2] + f.R[a][3] * A[l][3]);
}

// Sum of squared distances between B and the copy scale * R * A.
inline double residual(const Fit& f, const double (*A)[4], const double (*B)[4], int m) {
  double s = 0;
  for (int l = 1; l <= m; ++l) {
    double c[4];
    copy_point(f, A, l, c);
    for (int a = 1; a <= 3; ++a) s += (B[l][a] - c[a]) * (B[l][a] - c[a]);
  }
  return s;
}

// C (rows 1..m) as the fitted copy of A onto B: a true scaled copy (the
// Gram matrix of A times the optimal scale squared) whose residual is the
// least one; with `unique`, the quaternion copy itself.
inline void expect_closest_copy(const double (*A)[4], const double (*B)[4], const double (*C)[4], int m, bool unique,
                                const std::string& what) {
  const Fit f = quaternion_fit(A, B, m);
  const double least = residual(f, A, B, m);
  double res = 0;
  for (int l = 1; l <= m; ++l)
    for (int a = 1; a <= 3; ++a) res += (B[l][a] - C[l][a]) * (B[l][a] - C[l][a]);
  EXPECT_GE(res, least - 1e-9) << what << ": below the least residual, not a true copy";
  EXPECT_LE(res, least + 1e-9) << what << ": above the least residual";
  for (int i = 1; i <= m; ++i)
    for (int j = i; j <= m; ++j) {
      const double c = C[i][1] * C[j][1] + C[i][2] * C[j][2] + C[i][3] * C[j][3];
      const double a = A[i][1] * A[j][1] + A[i][2] * A[j][2] + A[i][3] * A[j][3];
      EXPECT_NEAR(c, f.scale * f.scale * a, 1e-9) << what << ": Gram entry " << i << "." << j;
    }
  if (unique)
    for (int l = 1; l <= m; ++l) {
      double h[4];
      copy_point(f, A, l, h);
      for (int a = 1; a <= 3; ++a) EXPECT_NEAR(C[l][a], h[a], 1e-9) << what << ": point " << l << "." << a;
    }
}

}  // namespace korva::shapes
