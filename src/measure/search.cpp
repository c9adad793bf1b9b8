// The zudod measure: an exact branch-and-bound over the matchings of
// structure points to reference vertices, with lower bounds from groups of
// four points and the reference's symmetry permutations to skip matchings
// that score alike.
#include "measure/search.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "measure/measure.h"
#include "state/failure.h"

namespace korva {

namespace match {

double HI[MAXP + 1][MAXP + 1][3][3];
int IPF[MAXP + 1];

namespace {

double H[3][3];   // cross matrix of the matching IPO
double H0[3][3];  // cross matrix of the identity matching
double PMD[MAXP + 1], QMD[MAXP + 1];  // squared norms of reference and structure points
double MU[MAXP / 4 + 1];              // least entry of each group (0 when not reduced)
double D2MN[MAXP + 1];                // lower bound of the residual at each level
int IP[MAXP + 1], IPO[MAXP + 1];  // matching being built; matching held in H
// Symmetry permutations that fix every vertex chosen at levels 1..k:
// ACT[k][0..NACT[k]) (permutation numbers 2..npe).
int ACT[MAXP + 1][MAXPER];
int NACT[MAXP + 1];

inline void add_outer(double (&A)[3][3], const double* p, const double* q) {
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) A[a][b] += p[a + 1] * q[b + 1];
}

// A = A + B, element by element.
inline void add_to(double (&A)[3][3], const double (&B)[3][3]) {
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) A[a][b] += B[a][b];
}

// A = B + C
inline void set_sum(double (&A)[3][3], const double (&B)[3][3], const double (&C)[3][3]) {
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) A[a][b] = B[a][b] + C[a][b];
}

// Structure point j moves from reference vertex `from` to `to`.
inline void swap_term(int j, int from, int to) {
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) H[a][b] = (H[a][b] - HI[j][from][a][b]) + HI[j][to][a][b];
}

inline double sq_norm(const double* p) { return p[1] * p[1] + p[2] * p[2] + p[3] * p[3]; }

}  // namespace

void cross_terms(const double (*q)[4]) {
  const Cominfo& c = cominfo;
  const int n = c.mnf;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) HI[j][i][a][b] = c.pw[i][a + 1] * q[j][b + 1];
  double F[3][3] = {};
  std::memset(H, 0, sizeof H);
  for (int j = 1; j <= n; ++j) add_to(H, HI[j][j]);
  for (int j = n + 1; j <= c.m; ++j) add_outer(F, c.pw[j], q[j]);
  add_to(H, F);
  std::memcpy(H0, H, sizeof H);
}

std::int64_t bound_size(int mef) {
  const std::int64_t n = mef;
  return (n / 4) * n * n * n * n;
}

BoundTable::BoundTable() {
  const std::int64_t n = bound_size(cominfo.mef);
  if (n == 0) return;
  t = static_cast<double*>(std::malloc(std::size_t(n) * sizeof(double)));
  if (!t) fail_memory("lower-bound table of the matching search");
}

BoundTable::~BoundTable() { std::free(t); }

void fill_bounds(BoundTable& b, const double (*q)[4], bool reduce) {
  const Cominfo& c = cominfo;
  const int n = c.mef;
  const std::int64_t n2 = std::int64_t(n) * n, n3 = n2 * n, n4 = n3 * n;
  for (int i = 1; i <= n; ++i) {
    PMD[i] = sq_norm(c.pw[i]);
    QMD[i] = sq_norm(q[i]);
  }
  D2MN[0] = 0;
  double A1[3][3], A2[3][3], A3[3][3], HCP[3][3];
  for (int L = 1; L <= n - 3; L += 4) {
    const int g = (L - 1) / 4 + 1;
    const double Q = QMD[L] + QMD[L + 1] + QMD[L + 2] + QMD[L + 3];
    QMD[L] = Q;
    double* tg = b.t + (g - 1) * n4;
    double mu = NAN;
    for (int i1 = 1; i1 <= n; ++i1) {
      std::memcpy(A1, HI[L][i1], sizeof A1);
      const double p1 = PMD[i1];
      for (int i2 = 1; i2 <= n; ++i2) {
        if (i2 == i1) continue;
        set_sum(A2, A1, HI[L + 1][i2]);
        const double p2 = p1 + PMD[i2];
        for (int i3 = 1; i3 <= n; ++i3) {
          if (i3 == i1 || i3 == i2) continue;
          set_sum(A3, A2, HI[L + 2][i3]);
          const double p3 = p2 + PMD[i3];
          double* row = tg + (i1 - 1) * n3 + (i2 - 1) * n2 + (i3 - 1) * n;
          const double (*h4)[3][3] = HI[L + 3];
          for (int i4 = 1; i4 <= n; ++i4) {
            if (i4 == i1 || i4 == i2 || i4 == i3) continue;
            set_sum(HCP, A3, h4[i4]);
            const double s = suml(HCP);
            const double v = Q - s * s / (p3 + PMD[i4]);
            row[i4 - 1] = v;
            if (v < mu || std::isnan(mu)) mu = v;
          }
        }
      }
    }
    MU[g] = reduce ? mu : 0;
    D2MN[0] += MU[g];
  }
}

double search(const BoundTable& b, int mode) {
  Cominfo& c = cominfo;
  const int n = c.mef, idw = c.idw;
  const std::int64_t n2 = std::int64_t(n) * n, n3 = n2 * n, n4 = n3 * n;
  const double md = c.m;
  const double T = double(c.m * c.m) - 1e-8;  // acceptance of a symmetry permutation
  const int npe = mode == FIND_BEST ? c.npe[idw] : 0;
  const bool sym = npe >= 2;
  const int (*pmt)[MAXP + 1] = c.pmt[idw];

  for (int j = 1; j <= n; ++j) {
    IPO[j] = j;
    IP[j] = 0;
  }
  NACT[0] = 0;
  for (int e = 2; e <= npe; ++e) ACT[0][NACT[0]++] = e;
  if (mode == FIND_SYMMETRIES) c.npe[idw] = 0;

  // Bit v set: reference vertex v is not used by a shallower level.
  std::uint64_t free = ((std::uint64_t(1) << n) - 1) << 1;
  double B = 0;
  bool first = true;
  double thr = mode == FIND_BEST ? md - B / md : md - T / md;
  int leaves = 0;
  int k = 1;
  for (;;) {
    // Next candidate of level k: the least unused vertex above IP(k).
    const std::uint64_t cand = free & (~std::uint64_t(0) << (IP[k] + 1));
    if (cand == 0) {
      IP[k] = 0;
      if (--k == 0) break;
      free |= std::uint64_t(1) << IP[k];
      continue;
    }
    const int v = std::countr_zero(cand);
    IP[k] = v;

    if (sym) {
      // Skip v when a symmetry fixing the vertices chosen so far maps it to
      // a smaller vertex: that branch has an equivalent one searched earlier.
      const int* act = ACT[k - 1];
      const int na = NACT[k - 1];
      bool skip = false;
      for (int x = 0; x < na; ++x)
        if (pmt[act[x]][v] < v) {
          skip = true;
          break;
        }
      if (skip) continue;
      int nk = 0;
      for (int x = 0; x < na; ++x)
        if (pmt[act[x]][v] == v) ACT[k][nk++] = act[x];
      NACT[k] = nk;
    }

    double d = D2MN[k - 1];
    if ((k & 3) == 0) {
      const int g = k >> 2;
      d += b.t[(g - 1) * n4 + (IP[k - 3] - 1) * n3 + (IP[k - 2] - 1) * n2 + (IP[k - 1] - 1) * n + (v - 1)] - MU[g];
    }
    D2MN[k] = d;
    if (thr < d) continue;  // a NaN bound never prunes

    if (k < n) {
      free &= ~(std::uint64_t(1) << v);
      ++k;
      continue;
    }

    // A complete matching. Every 1000th starts again from the identity
    // matrix, so that rounding in the incremental updates cannot build up.
    if (++leaves == 1000) {
      std::memcpy(H, H0, sizeof H);
      for (int j = 1; j <= n; ++j) IPO[j] = j;
      leaves = 0;
    }
    for (int j = 1; j <= n; ++j)
      if (IP[j] != IPO[j]) {
        swap_term(j, IPO[j], IP[j]);
        IPO[j] = IP[j];
      }
    const double s = suml(H);
    const double s2 = s * s;
    if (mode == FIND_BEST) {
      // A later matching must beat the best by more than 1e-7, so among
      // matchings that score alike the first one reached stays.
      if (first || s2 > B + 1e-7) {
        first = false;
        B = s2;
        std::memcpy(IPF, IP, sizeof IPF);
        thr = md - B / md;
      }
    } else if (s2 > T) {
      if (++c.npe[idw] > MAXPER) stop("* ERROR ** ERROR * Too many equivalent permutations");
      for (int j = 1; j <= n; ++j) c.pmt[idw][c.npe[idw]][j] = IP[j];
    }
  }
  return B;
}

double fixed_score() {
  const Cominfo& c = cominfo;
  for (int j = 1; j <= c.mef; ++j) {
    IP[j] = c.fixp[j];
    if (IP[j] != j) swap_term(j, j, IP[j]);
  }
  std::memcpy(IPF, IP, sizeof IPF);
  const double s = suml(H);
  return s * s;
}

}  // namespace match

double csm(int iflag) {
  using namespace match;
  Cominfo& c = cominfo;
  const int idw = c.idw;
  for (int i = 1; i <= c.m; ++i)
    for (int a = 1; a <= 3; ++a) c.pw[i][a] = c.p0[idw][i][a];
  double B;
  if (c.ifixp && iflag != -1) {
    cross_terms(c.qn);
    B = fixed_score();
  } else {
    BoundTable t;
    cross_terms(c.qn);
    fill_bounds(t, c.qn, true);
    B = search(t, FIND_BEST);
  }
  const double measure = (1 - B / double(c.m * c.m)) * 100;

  if (c.iout) {
    // The closest reference copy, moved onto the structure's input frame.
    for (int i = 1; i <= c.mef; ++i) {
      for (int a = 1; a <= 3; ++a) c.pw[i][a] = c.p0[idw][IPF[i]][a];
      c.ef[i] = c.ep[IPF[i]];
    }
    double scale, R[4][4];
    svd(c.pw, c.qn, scale, R);
    for (int l = 1; l <= c.m; ++l)
      for (int a = 1; a <= 3; ++a) {
        double s = 0;
        for (int b = 1; b <= 3; ++b) s += R[a][b] * c.pw[l][b];
        c.pf[l][a] = (scale * s) / c.fnor + c.cmq[a];
      }
  }
  return measure;
}

}  // namespace korva
