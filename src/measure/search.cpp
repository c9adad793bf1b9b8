// The zudod measure: an exact branch-and-bound over the matchings of
// structure points to reference vertices, with lower bounds from groups of
// four points and the reference's symmetry permutations to skip matchings
// that score alike.
#include "measure/search.h"

#include <sys/mman.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "measure/measure.h"
#include "state/failure.h"
#include "state/workers.h"

namespace korva {

namespace match {

namespace {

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
inline void swap_term(Workspace& ws, int j, int from, int to) {
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) ws.H[a][b] = (ws.H[a][b] - ws.HI[j][from][a][b]) + ws.HI[j][to][a][b];
}

inline double sq_norm(const double* p) { return p[1] * p[1] + p[2] * p[2] + p[3] * p[3]; }

// The least of the entries, by a rule that gives the same value in any
// order of combination: the first least number, NaN only when nothing else.
inline void fold_min(double& mu, double v) {
  if (v < mu || std::isnan(mu)) mu = v;
}

std::atomic<int> kernel_choice{-1};  // -1: the widest the CPU has

// Tables from this size up are asked for in huge pages.
constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

// Fills the entries of group g (structure points L..L+3) whose first vertex
// is i1 and returns their least entry; row g of the table starts at tg.
double fill_block(const Workspace& ws, int n, int L, int i1, double Q, double* tg, lanes::Kernel kern) {
  const std::int64_t n2 = std::int64_t(n) * n, n3 = n2 * n;
  double mu = NAN;
  double A2[3][3], A3[3][3], HCP[3][3];
  const double(&A1)[3][3] = ws.HI[L][i1];
  const double p1 = ws.PMD[i1];
  const double(*h4)[3][3] = ws.HI[L + 3];
  // The lane kernels take the same matrices in the same order in batches;
  // each result lands where the scalar loop puts it.
  const bool scalar = kern == lanes::SCALAR;
  lanes::Batch batch;
  double* dest[lanes::BATCH];
  double den[lanes::BATCH];
  double s[lanes::BATCH];
  int nb = 0;
  auto flush = [&] {
    lanes::suml_batch(kern, batch, nb, s);
    for (int k = 0; k < nb; ++k) {
      const double v = Q - s[k] * s[k] / den[k];
      *dest[k] = v;
      fold_min(mu, v);
    }
    nb = 0;
  };
  for (int i2 = 1; i2 <= n; ++i2) {
    if (i2 == i1) continue;
    set_sum(A2, A1, ws.HI[L + 1][i2]);
    const double p2 = p1 + ws.PMD[i2];
    for (int i3 = 1; i3 <= n; ++i3) {
      if (i3 == i1 || i3 == i2) continue;
      set_sum(A3, A2, ws.HI[L + 2][i3]);
      const double p3 = p2 + ws.PMD[i3];
      double* row = tg + (i1 - 1) * n3 + (i2 - 1) * n2 + (i3 - 1) * n;
      for (int i4 = 1; i4 <= n; ++i4) {
        if (i4 == i1 || i4 == i2 || i4 == i3) continue;
        if (scalar) {
          set_sum(HCP, A3, h4[i4]);
          const double r = suml(HCP);
          const double v = Q - r * r / (p3 + ws.PMD[i4]);
          row[i4 - 1] = v;
          fold_min(mu, v);
          continue;
        }
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) batch.h[3 * a + b][nb] = A3[a][b] + h4[i4][a][b];
        dest[nb] = row + (i4 - 1);
        den[nb] = p3 + ws.PMD[i4];
        if (++nb == lanes::BATCH) flush();
      }
    }
  }
  if (nb > 0) flush();
  return mu;
}

}  // namespace

Workspace& workspace() {
  // Reserved uninitialised, when a thread first searches: a search writes
  // every entry before it reads it, and untouched pages cost nothing. The
  // workspaces are kept until the program ends, so that a thread needs no
  // destructor of its own.
  static std::mutex mu;
  static std::vector<std::unique_ptr<Workspace>> all;
  thread_local Workspace* ws = nullptr;
  if (!ws) {
    std::unique_ptr<Workspace> w(new (std::nothrow) Workspace);
    if (!w) fail_memory("work storage of the matching search");
    std::lock_guard<std::mutex> lock(mu);
    all.push_back(std::move(w));
    ws = all.back().get();
  }
  return *ws;
}

void cross_terms(Workspace& ws, const double (*q)[4]) {
  const Cominfo& c = cominfo;
  const int n = c.mnf;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) ws.HI[j][i][a][b] = ws.pw[i][a + 1] * q[j][b + 1];
  double F[3][3] = {};
  std::memset(ws.H, 0, sizeof ws.H);
  for (int j = 1; j <= n; ++j) add_to(ws.H, ws.HI[j][j]);
  for (int j = n + 1; j <= c.m; ++j) add_outer(F, ws.pw[j], q[j]);
  add_to(ws.H, F);
  std::memcpy(ws.H0, ws.H, sizeof ws.H);
}

std::int64_t bound_size(int mef) {
  const std::int64_t n = mef;
  return (n / 4) * n * n * n * n;
}

std::int64_t fill_sums(int mef) {
  const std::int64_t n = mef;
  return n < 4 ? 0 : (n / 4) * n * (n - 1) * (n - 2) * (n - 3);
}

BoundTable::BoundTable(int mef) {
  const std::int64_t n = bound_size(mef);
  if (n == 0) return;
  const std::size_t bytes = std::size_t(n) * sizeof(double);
  if (bytes >= HUGE_PAGE) {
    t = static_cast<double*>(std::aligned_alloc(HUGE_PAGE, (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE));
    if (t) ::madvise(t, bytes, MADV_HUGEPAGE);  // fewer page faults while it is filled
  } else {
    t = static_cast<double*>(std::malloc(bytes));
  }
  if (!t) fail_memory("lower-bound table of the matching search");
}

BoundTable::~BoundTable() { std::free(t); }

void use_kernel(lanes::Kernel k) { kernel_choice.store(k); }

lanes::Kernel kernel() {
  const int k = kernel_choice.load(std::memory_order_relaxed);
  return k < 0 ? lanes::best() : lanes::Kernel(k);
}

void fill_bounds(Workspace& ws, BoundTable& b, const double (*q)[4], bool reduce) {
  const int n = cominfo.mef;
  const std::int64_t n4 = std::int64_t(n) * n * n * n;
  for (int i = 1; i <= n; ++i) {
    ws.PMD[i] = sq_norm(ws.pw[i]);
    ws.QMD[i] = sq_norm(q[i]);
  }
  ws.D2MN[0] = 0;
  const int groups = n / 4;
  if (groups == 0) return;
  for (int g = 1; g <= groups; ++g) {
    const int L = 4 * g - 3;
    ws.QMD[L] = ws.QMD[L] + ws.QMD[L + 1] + ws.QMD[L + 2] + ws.QMD[L + 3];
  }
  const lanes::Kernel kern = kernel();
  // A block is one group and one first vertex. Large tables are filled on
  // several threads; the group minima are then taken in block order, as
  // the single-threaded fill takes them.
  const int blocks = groups * n;
  double block_mu[(MAXP / 4) * MAXP];
  auto one = [&](int k) {
    const int g = k / n + 1, i1 = k % n + 1, L = 4 * g - 3;
    block_mu[k] = fill_block(ws, n, L, i1, ws.QMD[L], b.t + (g - 1) * n4, kern);
  };
  if (n >= 12 && workers::threads() > 1)
    workers::parallel_for(blocks, one);
  else
    for (int k = 0; k < blocks; ++k) one(k);
  for (int g = 1; g <= groups; ++g) {
    double mu = NAN;
    for (int i1 = 1; i1 <= n; ++i1) fold_min(mu, block_mu[(g - 1) * n + (i1 - 1)]);
    ws.MU[g] = reduce ? mu : 0;
    ws.D2MN[0] += ws.MU[g];
  }
}

double search(Workspace& ws, const BoundTable& b, int mode, int idw) {
  Cominfo& c = cominfo;
  const int n = c.mef;
  const std::int64_t n2 = std::int64_t(n) * n, n3 = n2 * n, n4 = n3 * n;
  const double md = c.m;
  const double T = double(c.m * c.m) - 1e-8;  // acceptance of a symmetry permutation
  const int npe = mode == FIND_BEST ? c.npe[idw] : 0;
  const bool sym = npe >= 2;
  const int (*pmt)[MAXP + 1] = c.pmt[idw];
  int* const IP = ws.IP;
  int* const IPO = ws.IPO;
  double* const D2MN = ws.D2MN;

  for (int j = 1; j <= n; ++j) {
    IPO[j] = j;
    IP[j] = 0;
  }
  ws.NACT[0] = 0;
  for (int e = 2; e <= npe; ++e) ws.ACT[0][ws.NACT[0]++] = e;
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
      // Back near the root: work that a stop has cancelled ends here.
      if (k <= 4 && workers::cancelled()) throw workers::Cancelled{};
      continue;
    }
    const int v = std::countr_zero(cand);
    IP[k] = v;

    if (sym) {
      // Skip v when a symmetry fixing the vertices chosen so far maps it to
      // a smaller vertex: that branch has an equivalent one searched earlier.
      const int* act = ws.ACT[k - 1];
      const int na = ws.NACT[k - 1];
      bool skip = false;
      for (int x = 0; x < na; ++x)
        if (pmt[act[x]][v] < v) {
          skip = true;
          break;
        }
      if (skip) continue;
      int nk = 0;
      for (int x = 0; x < na; ++x)
        if (pmt[act[x]][v] == v) ws.ACT[k][nk++] = act[x];
      ws.NACT[k] = nk;
    }

    double d = D2MN[k - 1];
    if ((k & 3) == 0) {
      const int g = k >> 2;
      d += b.t[(g - 1) * n4 + (IP[k - 3] - 1) * n3 + (IP[k - 2] - 1) * n2 + (IP[k - 1] - 1) * n + (v - 1)] -
           ws.MU[g];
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
      std::memcpy(ws.H, ws.H0, sizeof ws.H);
      for (int j = 1; j <= n; ++j) IPO[j] = j;
      leaves = 0;
    }
    for (int j = 1; j <= n; ++j)
      if (IP[j] != IPO[j]) {
        swap_term(ws, j, IPO[j], IP[j]);
        IPO[j] = IP[j];
      }
    const double s = suml(ws.H);
    const double s2 = s * s;
    if (mode == FIND_BEST) {
      // A later matching must beat the best by more than 1e-7, so among
      // matchings that score alike the first one reached stays.
      if (first || s2 > B + 1e-7) {
        first = false;
        B = s2;
        std::memcpy(ws.IPF, IP, sizeof ws.IPF);
        thr = md - B / md;
      }
    } else if (s2 > T) {
      if (++c.npe[idw] > MAXPER) stop("* ERROR ** ERROR * Too many equivalent permutations");
      for (int j = 1; j <= n; ++j) c.pmt[idw][c.npe[idw]][j] = IP[j];
    }
  }
  return B;
}

double fixed_score(Workspace& ws, const int* fixp) {
  const int n = cominfo.mef;
  for (int j = 1; j <= n; ++j) {
    ws.IP[j] = fixp[j];
    if (ws.IP[j] != j) swap_term(ws, j, j, ws.IP[j]);
  }
  std::memcpy(ws.IPF, ws.IP, sizeof ws.IPF);
  const double s = suml(ws.H);
  return s * s;
}

double measure_slot(int idw, int iflag, const double (*qn)[4], const double* cmq, double fnor,
                    const int* fixp, double (*pf)[4], Label* ef) {
  const Cominfo& c = cominfo;
  Workspace& ws = workspace();
  for (int i = 1; i <= c.m; ++i)
    for (int a = 1; a <= 3; ++a) ws.pw[i][a] = c.p0[idw][i][a];
  double B;
  if (c.ifixp && iflag != -1) {
    cross_terms(ws, qn);
    B = fixed_score(ws, fixp);
  } else {
    BoundTable t(c.mef);
    cross_terms(ws, qn);
    fill_bounds(ws, t, qn, true);
    B = search(ws, t, FIND_BEST, idw);
  }
  const double measure = (1 - B / double(c.m * c.m)) * 100;

  if (pf) {
    // The closest reference copy, moved onto the structure's input frame.
    for (int i = 1; i <= c.mef; ++i) {
      for (int a = 1; a <= 3; ++a) ws.pw[i][a] = c.p0[idw][ws.IPF[i]][a];
      ef[i] = c.ep[ws.IPF[i]];
    }
    double scale, R[4][4];
    svd(ws.pw, qn, scale, R);
    for (int l = 1; l <= c.m; ++l)
      for (int a = 1; a <= 3; ++a) {
        double s = 0;
        for (int b = 1; b <= 3; ++b) s += R[a][b] * ws.pw[l][b];
        pf[l][a] = (scale * s) / fnor + cmq[a];
      }
  }
  return measure;
}

}  // namespace match

double csm(int iflag) {
  Cominfo& c = cominfo;
  const double v = match::measure_slot(c.idw, iflag, c.qn, c.cmq, c.fnor, c.fixp, c.iout ? c.pf : nullptr,
                                       c.ef);
  std::memcpy(c.pw, match::workspace().pw, sizeof c.pw);
  return v;
}

}  // namespace korva
