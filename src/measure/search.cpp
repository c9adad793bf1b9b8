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
    for (int k = 0; k < nb; ++k) s[k] = Q - s[k] * s[k] / den[k];  // in vector lanes
    for (int k = 0; k < nb; ++k) {
      *dest[k] = s[k];
      fold_min(mu, s[k]);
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

namespace {

// The first length of a batch of leaves, and the length after an
// improvement: where improvements come often (few vertices), most of a long
// batch would be thrown away.
constexpr int FIRST_BATCH = 8;

std::atomic<int> traversal_choice{BATCHED};

inline std::uint64_t bit(int v) { return std::uint64_t(1) << v; }

// The two places of four other than a and b.
constexpr int OTHER[4][4][2] = {
    {{-1, -1}, {2, 3}, {1, 3}, {1, 2}},
    {{2, 3}, {-1, -1}, {0, 3}, {0, 2}},
    {{1, 3}, {0, 3}, {-1, -1}, {0, 1}},
    {{1, 2}, {0, 2}, {0, 1}, {-1, -1}},
};

// One search over the matchings, depth first: level k is structure point k,
// candidates in increasing reference vertex number, so that complete
// matchings come in lexicographic order. With Batched the complete
// matchings are queued and their singular-value sums taken together by the
// lane kernel, and the orders of the last four vertices are bounded at
// once; without, every complete matching is taken as it is reached. Both
// take the same complete matchings in the same order, with the same cross
// matrices, by the same rule.
template <bool Batched>
class Walk {
 public:
  Walk(Workspace& ws, const BoundTable& b, int mode, int idw)
      : ws(ws),
        t(b.t),
        c(cominfo),
        n(c.mef),
        n2(std::int64_t(n) * n),
        n3(n2 * n),
        n4(n3 * n),
        mode(mode),
        idw(idw),
        md(c.m),
        T(double(c.m * c.m) - 1e-8),
        npe(mode == FIND_BEST ? c.npe[idw] : 0),
        sym(npe >= 2),
        pmt(c.pmt[idw]),
        kern(kernel()),
        p4(n >= 4 ? n - 4 : n),
        all(((std::uint64_t(1) << n) - 1) << 1),
        free(all),
        thr(mode == FIND_BEST ? md : md - T / md) {
    for (int j = 1; j <= n; ++j) {
      IPO[j] = j;
      IP[j] = 0;
    }
    ws.NACT[0] = 0;
    for (int e = 2; e <= npe; ++e) ws.ACT[0][ws.NACT[0]++] = e;
    if (mode == FIND_SYMMETRIES) c.npe[idw] = 0;
  }

  double run();

 private:
  Workspace& ws;
  const double* const t;  // the bound table
  Cominfo& c;
  const int n;
  const std::int64_t n2, n3, n4;
  const int mode, idw;
  const double md;  // m as a double
  const double T;   // acceptance of a symmetry permutation
  const int npe;
  const bool sym;
  const int (*const pmt)[MAXP + 1];
  const lanes::Kernel kern;
  // Four vertices are left to place once level p4 is placed (p4 = n when
  // there are fewer than four vertices).
  const int p4;
  const std::uint64_t all;
  int* const IP = ws.IP;
  int* const IPO = ws.IPO;
  double* const D2MN = ws.D2MN;

  std::uint64_t free;  // bit v: reference vertex v is not used by a shallower level
  double B = 0;        // the best score
  bool first = true;   // no complete matching taken yet
  double thr;          // a bound above this prunes
  int leaves = 0;      // complete matchings since the last refresh of H
  int k = 1;
  int nb = 0, cap = FIRST_BATCH;  // queued matchings, and how many make a batch
  // Batched: the candidates of each level that can pass, set when the
  // search comes down to the level; every candidate is still tested as the
  // node-by-node search tests it, against the threshold of that moment.
  std::uint64_t gate[MAXP + 2];
  // The four vertices left after level p4: their places 0..3, and the
  // vertices of levels p4+1, p4+2 and p4+3 that begin an order of them
  // that passes (after a vertex, after two vertices, by their places).
  int place[MAXP + 1] = {};
  std::uint64_t open1 = 0, open2[4] = {}, open3[4][4] = {};

  // The bound of a level that completes group g: d, the bound of the level
  // above, plus the group's reduced entry e. Every bound is formed here, so
  // that each test of a bound has the same value wherever it is made.
  double with_entry(double d, double e, int g) const { return d + (e - ws.MU[g]); }

  // Whether a bound lets its branch on: a NaN bound never prunes.
  bool passes(double d) const { return !(thr < d); }

  // The entries of group g = k / 4 for the vertices IP(k-3..k-1), by the
  // vertex at level k (row[v - 1]).
  const double* group_row(int k) const {
    return t + ((k >> 2) - 1) * n4 + (IP[k - 3] - 1) * n3 + (IP[k - 2] - 1) * n2 + (IP[k - 1] - 1) * n;
  }

  // The bound at level k with vertex v there: the one of level k - 1, plus
  // the reduced entry of the group that level k completes.
  double bound(int k, int v) const {
    if ((k & 3) != 0) return D2MN[k - 1];
    return with_entry(D2MN[k - 1], group_row(k)[v - 1], k >> 2);
  }

  // Whether v at level k has an equivalent branch searched earlier: a
  // symmetry fixing the vertices chosen so far maps v to a smaller vertex.
  bool equivalent_earlier(int k, int v) const {
    const int* act = ws.ACT[k - 1];
    const int na = ws.NACT[k - 1];
    for (int x = 0; x < na; ++x)
      if (pmt[act[x]][v] < v) return true;
    return false;
  }

  // The symmetries that fix the vertices of levels 1..k, v at level k.
  void fix(int k, int v) {
    const int* act = ws.ACT[k - 1];
    const int na = ws.NACT[k - 1];
    int nk = 0;
    for (int x = 0; x < na; ++x)
      if (pmt[act[x]][v] == v) ws.ACT[k][nk++] = act[x];
    ws.NACT[k] = nk;
  }

  // Takes the complete matching ip of score s; true when it became the best.
  bool take(double s, const int* ip) {
    const double s2 = s * s;
    if (mode == FIND_BEST) {
      // A later matching must beat the best by more than 1e-7, so among
      // matchings that score alike the first one reached stays.
      if (first || s2 > B + 1e-7) {
        first = false;
        B = s2;
        std::memcpy(ws.IPF + 1, ip + 1, sizeof(int) * std::size_t(n));
        thr = md - B / md;
        return true;
      }
    } else if (s2 > T) {
      if (++c.npe[idw] > MAXPER) stop("* ERROR ** ERROR * Too many equivalent permutations");
      for (int j = 1; j <= n; ++j) c.pmt[idw][c.npe[idw]][j] = ip[j];
    }
    return false;
  }

  // The bounds of all orders of the vertices `rest` at levels p4+1..n
  // against thr, by the arithmetic of bound(): one group completes inside
  // these levels, at level G, so the bound of an order is that of level p4
  // plus the reduced entry of its group.
  void bound_last_four(std::uint64_t rest) {
    int r[4], y = 0;
    for (std::uint64_t f = rest; f; f &= f - 1) {
      r[y] = std::countr_zero(f);
      place[r[y]] = y;
      ++y;
    }
    const int G = n & ~3, g = G >> 2, j = G - p4;  // places p4+1..p4+j belong to the group
    const std::int64_t stride[4] = {n3, n2, n, 1};
    const double* row = t + (g - 1) * n4;
    for (int l = G - 3; l <= p4; ++l) row += (IP[l] - 1) * stride[l - (G - 3)];
    std::int64_t off[4][4] = {};  // off[q][w]: offset of vertex r[w] at place p4+1+q in the row
    for (int q = 0; q < j; ++q)
      for (int w = 0; w < 4; ++w) off[q][w] = (r[w] - 1) * stride[4 - j + q];
    const double d0 = D2MN[p4];
    auto pass = [&](const double* e) { return passes(with_entry(d0, *e, g)); };
    open1 = 0;
    for (int a = 0; a < 4; ++a) {
      const double* ra = row + off[0][a];
      std::uint64_t o2 = 0;
      for (int b = 0; b < 4; ++b) {
        if (b == a) continue;
        const double* rb = ra + off[1][b];
        const int e = OTHER[a][b][0], x = OTHER[a][b][1];
        std::uint64_t o3 = 0;
        if (pass(rb + off[2][e] + off[3][x])) o3 |= bit(r[e]);
        if (pass(rb + off[2][x] + off[3][e])) o3 |= bit(r[x]);
        open3[a][b] = o3;
        if (o3) o2 |= bit(r[b]);
      }
      open2[a] = o2;
      if (o2) open1 |= bit(r[a]);
    }
  }

  // The gate of level k, the vertices free there and IP(1..k-1) chosen:
  // within the last four, the orders that pass; at a group level, the
  // vertices whose bound passes; elsewhere every vertex.
  std::uint64_t open(int k) {
    if (k > p4) {
      if (k == p4 + 1) {
        bound_last_four(free);
        return open1;
      }
      if (k == p4 + 2) return open2[place[IP[k - 1]]];
      if (k == p4 + 3) return open3[place[IP[k - 2]]][place[IP[k - 1]]];
      return ~std::uint64_t(0);
    }
    if ((k & 3) != 0) return ~std::uint64_t(0);
    const int g = k >> 2;
    const double* row = group_row(k);
    const double d0 = D2MN[k - 1];
    std::uint64_t pass = 0;
    for (std::uint64_t f = free; f; f &= f - 1) {
      const int v = std::countr_zero(f);
      if (passes(with_entry(d0, row[v - 1], g))) pass |= bit(v);
    }
    return pass;
  }

  // Queues the complete matching IP, whose cross matrix H holds.
  void queue() {
    ws.QH.put(nb, ws.H);
    std::memcpy(ws.QIP[nb] + 1, IP + 1, sizeof(int) * std::size_t(n));
    ws.QLEAVES[nb] = leaves;
    ++nb;
  }

  // Back to queued matching i, as the search stood there: the matching,
  // the cross matrix, the leaf count, the free vertices, the bounds and the
  // symmetries along the path, with the gates set against the new thr.
  void go_back(int i) {
    const int* ip = ws.QIP[i];
    free = all;
    for (int l = 1; l <= n; ++l) {
      gate[l] = open(l);
      IP[l] = IPO[l] = ip[l];
      if (sym) fix(l, ip[l]);
      D2MN[l] = bound(l, ip[l]);
      if (l < n) free &= ~bit(ip[l]);
    }
    ws.QH.get(i, ws.H);
    leaves = ws.QLEAVES[i];
    k = n;
  }

  // Takes the queued matchings in order. At the first that becomes the best
  // the search goes back to it (there is nothing to go back for when it was
  // the last one and the search has ended): returns whether it did. Where
  // the lane kernel does not converge, the batch is taken by suml one
  // matching at a time, so that the stop comes from a matching the search
  // takes.
  bool take_batch(bool ended) {
    double s[lanes::BATCH];
    const int q = nb;
    const bool lanes_done = kern != lanes::SCALAR && lanes::suml_batch_converges(kern, ws.QH, q, s);
    nb = 0;
    for (int i = 0; i < q; ++i) {
      if (!lanes_done) {
        double H[3][3];
        ws.QH.get(i, H);
        s[i] = suml(H);
      }
      if (take(s[i], ws.QIP[i])) {
        cap = FIRST_BATCH;
        if (ended && i == q - 1) return false;
        go_back(i);
        return true;
      }
    }
    if (cap < lanes::BATCH) cap *= 2;
    return false;
  }
};

template <bool Batched>
double Walk<Batched>::run() {
  if constexpr (Batched) gate[1] = open(1);
  for (;;) {
    // Next candidate of level k: the least unused vertex above IP(k).
    std::uint64_t cand = free & (~std::uint64_t(0) << (IP[k] + 1));
    if constexpr (Batched) cand &= gate[k];
    if (cand == 0) {
      IP[k] = 0;
      if (--k == 0) {
        if constexpr (Batched)
          if (nb > 0 && take_batch(true)) continue;
        break;
      }
      free |= bit(IP[k]);
      // Back near the root: work that a stop has cancelled ends here.
      if (k <= 4 && workers::cancelled()) throw workers::Cancelled{};
      continue;
    }
    const int v = std::countr_zero(cand);
    IP[k] = v;

    if (sym) {
      if (equivalent_earlier(k, v)) continue;
      fix(k, v);
    }
    const double d = bound(k, v);
    D2MN[k] = d;
    if (!passes(d)) continue;

    if (k < n) {
      free &= ~bit(v);
      ++k;
      if constexpr (Batched) gate[k] = open(k);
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
    if constexpr (Batched) {
      queue();
      if (nb == cap) take_batch(false);
    } else {
      take(suml(ws.H), IP);
    }
  }
  return B;
}

}  // namespace

void use_traversal(Traversal t) { traversal_choice.store(t); }

Traversal traversal() { return Traversal(traversal_choice.load(std::memory_order_relaxed)); }

double search(Workspace& ws, const BoundTable& b, int mode, int idw) {
  if (traversal() == NODE_BY_NODE) return Walk<false>(ws, b, mode, idw).run();
  return Walk<true>(ws, b, mode, idw).run();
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
