// Sum of singular values and best orthogonal fit of 3 x 3 cross matrices.
// Both diagonalise B = H^T H by cyclic Jacobi sweeps; the singular values are
// the square roots of its eigenvalues.
#include <cmath>

#include "measure/measure.h"
#include "state/cominfo.h"
#include "state/failure.h"

namespace korva {

namespace {

constexpr double EPS = 2.220446049250313e-16;  // double-precision machine epsilon
constexpr double ECUT = 10 * EPS;              // eigenvalues below count as zero
constexpr double TINY = 1e-10;                 // L(1) or a vector component taken as zero
// Below FLAT * L(1) a smaller singular value is taken as zero. Working on
// H^T H, the iteration leaves the zero singular values of a collinear or
// planar set at up to about 2e-8 * L(1).
constexpr double FLAT = 1e-6;

// One Jacobi rotation of the pair (j, k), c = 6 / (j * k) naming the pair's
// off-diagonal element F[c]; F[j] and F[k] hold the elements that couple the
// pair with the third index. Returns false when the pair was already zero.
template <bool WithV>
inline bool rotate(double (&E)[4], double (&F)[4], double (&V)[4][4], int j, int k, int c) {
  const double e = F[c];
  if (e * e <= 1e-20) return false;  // a NaN fails this test and is rotated
  const double g = E[j], h = E[k], d = g - h;
  const double o = std::sqrt(d * d + 4 * e * e) + std::fabs(d);
  // -2e/o is -(2e/o) bit for bit: one division serves both signs.
  const double q = 2 * e / o, t = d > 0 ? q : -q;
  const double cs = 1 / std::sqrt(1 + t * t), sn = t * cs;
  E[j] = cs * cs * g + sn * sn * h + 2 * cs * sn * e;
  E[k] = cs * cs * h + sn * sn * g - 2 * cs * sn * e;
  F[c] = 0;
  const double a = F[j], b = F[k];
  F[j] = cs * a - sn * b;
  F[k] = sn * a + cs * b;
  if constexpr (WithV) {
    for (int r = 1; r <= 3; ++r) {
      const double p = V[r][j], q = V[r][k];
      V[r][j] = sn * q + cs * p;
      V[r][k] = cs * q - sn * p;
    }
  }
  return true;
}

// Eigenvalues E[1..3] of B = H^T H (H 0-based), as absolute values; with
// WithV the eigenvectors in the columns of V[1..3][1..3]. Returns false when
// the iteration did not converge within its 100 sweeps.
template <bool WithV>
inline bool jacobi(const double (&H)[3][3], double (&E)[4], double (&V)[4][4]) {
  double F[4];
  for (int i = 0; i < 3; ++i) E[i + 1] = H[0][i] * H[0][i] + H[1][i] * H[1][i] + H[2][i] * H[2][i];
  F[1] = H[0][1] * H[0][2] + H[1][1] * H[1][2] + H[2][1] * H[2][2];
  F[2] = H[0][0] * H[0][2] + H[1][0] * H[1][2] + H[2][0] * H[2][2];
  F[3] = H[0][0] * H[0][1] + H[1][0] * H[1][1] + H[2][0] * H[2][1];
  if constexpr (WithV) {
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 3; ++c) V[r][c] = r == c ? 1 : 0;
  }
  bool done = false;
  for (int sweep = 1; sweep <= 100 && !done; ++sweep) {
    // Pairs in the order (2,1), (3,1), (3,2); all three are always visited.
    const bool r1 = rotate<WithV>(E, F, V, 2, 1, 3);
    const bool r2 = rotate<WithV>(E, F, V, 3, 1, 2);
    const bool r3 = rotate<WithV>(E, F, V, 3, 2, 1);
    done = !(r1 || r2 || r3);
  }
  if (!done) return false;
  for (int i = 1; i <= 3; ++i) E[i] = std::fabs(E[i]);
  return true;
}

// Sum of the square roots of the eigenvalues that are not taken as zero.
inline double root_sum(const double (&E)[4]) {
  double s = 0;
  for (int i = 1; i <= 3; ++i)
    if (E[i] > ECUT) s += std::sqrt(E[i]);
  return s;
}

// Unit vector perpendicular to u[1..3].
void perpendicular(const double (&u)[4], double (&w)[4]) {
  if (std::fabs(u[1]) > TINY) {
    w[1] = u[2], w[2] = -u[1], w[3] = 0;
  } else if (std::fabs(u[2]) > TINY) {
    w[1] = 0, w[2] = u[3], w[3] = -u[2];
  } else {
    w[1] = 1, w[2] = 0, w[3] = 0;
    return;
  }
  const double n = std::sqrt(w[1] * w[1] + w[2] * w[2] + w[3] * w[3]);
  for (int a = 1; a <= 3; ++a) w[a] /= n;
}

}  // namespace

void not_converged() { stop("* ERROR * Jacobi diagonalization did not converge"); }

bool suml_converges(const double (&H)[3][3], double& s) {
  double E[4];
  double V[4][4];  // not used without eigenvectors
  if (!jacobi<false>(H, E, V)) return false;
  s = root_sum(E);
  return true;
}

double suml(const double (&H)[3][3]) {
  double s;
  if (!suml_converges(H, s)) not_converged();
  return s;
}

void svd(const double (*CI)[4], const double (*CD)[4], double& scale, double (&rotation)[4][4]) {
  const int m = cominfo.m;
  double H[3][3];
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b) {
      double s = 0;
      for (int l = 1; l <= m; ++l) s += CI[l][a] * CD[l][b];
      H[a - 1][b - 1] = s;
    }

  double E[4], W[4][4];
  if (!jacobi<true>(H, E, W)) not_converged();
  scale = root_sum(E) / double(m);

  // Singular values largest first, with their right vectors.
  int imax = 1, imin = 1;
  for (int i = 2; i <= 3; ++i) {
    if (E[i] > E[imax]) imax = i;
    if (E[i] < E[imin]) imin = i;
  }
  double L[4], V[4][4];
  if (imax == imin) {
    for (int i = 1; i <= 3; ++i) {
      L[i] = std::sqrt(E[imax]);
      for (int r = 1; r <= 3; ++r) V[r][i] = r == i ? 1 : 0;
    }
  } else {
    const int order[4] = {0, imax, 6 / (imax * imin), imin};
    for (int i = 1; i <= 3; ++i) {
      L[i] = std::sqrt(E[order[i]]);
      for (int r = 1; r <= 3; ++r) V[r][i] = W[r][order[i]];
    }
  }

  // Left vectors U = H V / L. The second is made orthogonal to the first
  // and of unit length, and the third is the cross product of the two, in
  // the direction of H v3: a small singular value, left by the iteration
  // with an absolute error, would otherwise give a column of noise. Where a
  // set is collinear or planar, a zero singular value takes a perpendicular
  // unit vector, or the cross product as it stands.
  double U[4][4];
  if (L[1] > TINY) {
    for (int r = 1; r <= 3; ++r)
      for (int i = 1; i <= 3; ++i)
        U[r][i] = H[r - 1][0] * V[1][i] + H[r - 1][1] * V[2][i] + H[r - 1][2] * V[3][i];
    for (int r = 1; r <= 3; ++r) U[r][1] /= L[1];
    if (L[2] > FLAT * L[1]) {
      const double d = U[1][1] * U[1][2] + U[2][1] * U[2][2] + U[3][1] * U[3][2];
      for (int r = 1; r <= 3; ++r) U[r][2] -= d * U[r][1];
      const double n = std::sqrt(U[1][2] * U[1][2] + U[2][2] * U[2][2] + U[3][2] * U[3][2]);
      for (int r = 1; r <= 3; ++r) U[r][2] /= n;
    } else {
      const double u[4] = {0, U[1][1], U[2][1], U[3][1]};
      double w[4];
      perpendicular(u, w);
      for (int r = 1; r <= 3; ++r) U[r][2] = w[r];
    }
    const double w[4] = {0, U[2][1] * U[3][2] - U[3][1] * U[2][2], U[3][1] * U[1][2] - U[1][1] * U[3][2],
                         U[1][1] * U[2][2] - U[2][1] * U[1][2]};
    const bool flip = L[3] > FLAT * L[1] && U[1][3] * w[1] + U[2][3] * w[2] + U[3][3] * w[3] < 0;
    for (int r = 1; r <= 3; ++r) U[r][3] = flip ? -w[r] : w[r];
  } else {
    for (int r = 1; r <= 3; ++r)
      for (int i = 1; i <= 3; ++i) U[r][i] = r == i ? 1 : 0;
  }

  // rotation = V U^T
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b) rotation[a][b] = V[a][1] * U[b][1] + V[a][2] * U[b][2] + V[a][3] * U[b][3];
}

}  // namespace korva
