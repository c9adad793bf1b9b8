// The lower-bound table: its rows and four-vertex sets made when the search
// first reads them, the least entry of each group from the entry bounds of
// the lane kernels, and the whole fill that tests and benchmarks compare
// them with.
#include "measure/bounds.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "measure/measure.h"
#include "measure/search.h"
#include "state/failure.h"
#include "state/workers.h"

namespace korva::match {

namespace {

std::atomic<int> kernel_choice{-1};  // -1: the widest the CPU has
std::atomic<int> table_choice{ON_DEMAND};

// Whole tables from this size up are asked for in huge pages.
constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

// Problems from this size up find their group least on several threads.
constexpr int PARALLEL_LEAST = 16;

// Tables of at most this many doubles keep the bounds of all their rows from
// the least search: up to 12 vertices, so at most KEPT_SETS sets of four.
constexpr std::int64_t KEPT_TABLE = 65536;
constexpr int KEPT_SETS = 495;
static_assert(3 * 13 * 13 * 13 * 13 > KEPT_TABLE && 12 * 11 * 10 * 9 / 24 == KEPT_SETS);

// From this many vertices on, a small table finds the least of its last
// group set by set, leaving the bounds of every set for the search (which
// reads most of them); below, the rows of the last group cost less.
constexpr int SETS_LEAST = 12;

// Up to this many vertices the least search packs the entries of distinct
// vertices into full batches of the bound kernel, where the kernel's
// planes_bounds does not pack them itself.
constexpr int PACKED = 7;

// The entries taken exactly first in a pass of the least search: those
// whose bound is within NEAR (1 + |b|) of the least bound b.
constexpr double NEAR = 1e-3;

inline double sq_norm(const double* p) { return p[1] * p[1] + p[2] * p[2] + p[3] * p[3]; }

// A = B + C
inline void set_sum(double (&A)[3][3], const double (&B)[3][3], const double (&C)[3][3]) {
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) A[a][b] = B[a][b] + C[a][b];
}

// The least of the entries, by a rule that gives the same value in any
// order of combination: the first least number, NaN only when nothing else.
inline void fold_min(double& mu, double v) {
  if (v < mu || std::isnan(mu)) mu = v;
}

// C(v, k) for v = 0..MAXP, k = 0..4.
struct Binomials {
  std::int64_t c[MAXP + 1][5];
};
constexpr Binomials binomials() {
  Binomials b{};
  for (int v = 0; v <= MAXP; ++v) {
    b.c[v][0] = 1;
    for (int k = 1; k <= 4; ++k) b.c[v][k] = v == 0 ? 0 : b.c[v - 1][k - 1] + b.c[v - 1][k];
  }
  return b;
}
constexpr Binomials BIN = binomials();

// The rank of a set of four vertices (bits 1..MAXP) among all such sets.
inline std::int64_t set_rank(std::uint64_t set) {
  std::int64_t r = 0;
  for (int k = 1; k <= 4; ++k, set &= set - 1) r += BIN.c[std::countr_zero(set) - 1][k];
  return r;
}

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

// The exact entry for vertex i (0-based) of row r; a matrix that does not
// converge stops the run.
double row_entry(const lanes::Row& r, int i) {
  double H[3][3];
  r.matrix(i, H);
  const double s = suml(H);
  return r.Q - s * s / (r.p3 + r.pmd[i]);
}

// Exact entries of chosen places, queued and taken by the lane kernel in
// batches, each folded into the least (in any order: an entry is never -0,
// so the least of equal ones is the same number) and, with a row to keep
// it in, kept there.
class Exact {
 public:
  Exact(lanes::Kernel kern, double& mu, const std::function<double*()>& take)
      : kern_(kern), mu_(mu), take_(take) {}
  void add(const lanes::Row& r, int i, BoundTable::Entries* keep = nullptr) {
    double H[3][3];
    r.matrix(i, H);
    b_.put(nb_, H);
    den_[nb_] = r.p3 + r.pmd[i];
    Q_[nb_] = r.Q;
    keep_[nb_] = keep;
    v_[nb_] = i + 1;
    if (++nb_ == lanes::BATCH) flush();
  }
  void flush() {
    if (nb_ == 0) return;
    double s[lanes::BATCH];
    lanes::suml_batch(kern_, b_, nb_, s);
    for (int k = 0; k < nb_; ++k) {
      const double e = Q_[k] - s[k] * s[k] / den_[k];
      fold_min(mu_, e);
      if (BoundTable::Entries* r = keep_[k]) {
        if (!r->ex) r->ex = take_();
        r->ex[v_[k] - 1] = e;
        r->done |= std::uint64_t(1) << v_[k];
      }
    }
    nb_ = 0;
  }

 private:
  const lanes::Kernel kern_;
  double& mu_;
  const std::function<double*()>& take_;
  lanes::Batch b_;
  double den_[lanes::BATCH], Q_[lanes::BATCH];
  BoundTable::Entries* keep_[lanes::BATCH];
  int v_[lanes::BATCH];
  int nb_ = 0;
};

// The least of a and b, NaN only when both are.
inline double least_of(double a, double b) { return std::isnan(a) || b < a ? b : a; }

// The least of a and b, NaN when either is.
inline double nan_least(double a, double b) { return std::isnan(a) ? a : !(b >= a) ? b : a; }

// x rounded down to single precision (NaN stays NaN).
inline float down(double x) {
  float f = static_cast<float>(x);
  if (f > x) {
    // The next float below: one step of the bit pattern away from zero
    // for a negative f, towards it for a positive one (f > x > -inf).
    std::uint32_t u = std::bit_cast<std::uint32_t>(f);
    u = f > 0 ? u - 1 : f == 0 ? 0x80000001u : u + 1;
    f = std::bit_cast<float>(u);
  }
  return f;
}

// The places a, b, c, d of each order of four places, by its number.
struct Places {
  signed char p[24][4];
};
constexpr Places places() {
  Places t{};
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c) {
        const int k = detail::ORDER.v[a][b][c];
        if (k < 0) continue;
        t.p[k][0] = static_cast<signed char>(a), t.p[k][1] = static_cast<signed char>(b);
        t.p[k][2] = static_cast<signed char>(c), t.p[k][3] = static_cast<signed char>(6 - a - b - c);
      }
  return t;
}
constexpr Places PLACES = places();

// The vertices 1..n other than i1, i2, i3.
inline std::uint64_t others(int n, int i1, int i2, int i3) {
  return ((std::uint64_t(1) << n) - 1) << 1 & ~(std::uint64_t(1) << i1 | std::uint64_t(1) << i2 | std::uint64_t(1) << i3);
}

}  // namespace

std::int64_t bound_size(int mef) {
  const std::int64_t n = mef;
  return (n / 4) * n * n * n * n;
}

std::int64_t fill_sums(int mef) {
  const std::int64_t n = mef;
  return n < 4 ? 0 : (n / 4) * n * (n - 1) * (n - 2) * (n - 3);
}

void use_kernel(lanes::Kernel k) { kernel_choice.store(k); }

lanes::Kernel kernel() {
  const int k = kernel_choice.load(std::memory_order_relaxed);
  return k < 0 ? lanes::best() : lanes::Kernel(k);
}

void use_table(TableMaking t) { table_choice.store(t); }

TableMaking table_making() { return TableMaking(table_choice.load(std::memory_order_relaxed)); }

BoundTable::BoundTable(Workspace& ws, const double (*q)[4], bool reduce)
    : ws_(ws), q_(q), n_(cominfo.mef), groups_(n_ / 4), kern_(kernel()), chunks_(ws.spares) {
  const int n = n_;
  for (int i = 1; i <= n; ++i) {
    ws.PMD[i] = sq_norm(ws.pw[i]);
    ws.QMD[i] = sq_norm(q[i]);
    px_[i - 1] = ws.pw[i][1], py_[i - 1] = ws.pw[i][2], pz_[i - 1] = ws.pw[i][3];
  }
  ws.D2MN[0] = 0;
  if (groups_ == 0) return;
  for (int g = 1; g <= groups_; ++g) {
    const int L = 4 * g - 3;
    ws.QMD[L] = ws.QMD[L] + ws.QMD[L + 1] + ws.QMD[L + 2] + ws.QMD[L + 3];
  }
  const std::int64_t n3 = std::int64_t(n) * n * n;
  rows_.reset(static_cast<Entries**>(std::calloc(std::size_t(groups_ * n3), sizeof(Entries*))));
  if (!rows_) fail_memory("lower-bound table of the matching search");
  if (n % 4 == 0) {
    sets_.reset(static_cast<Orders**>(std::calloc(std::size_t(BIN.c[n][4]), sizeof(Orders*))));
    if (!sets_) fail_memory("lower-bound table of the matching search");
  }
  // A point that is not finite (coordinates that overflowed) gives entries
  // that stop the Jacobi iteration: such a table is filled whole, so that
  // the run stops where the whole fill stops it, whatever the search reads.
  bool finite = true;
  for (int i = 1; i <= cominfo.m; ++i)
    for (int a = 1; a <= 3; ++a) finite = finite && std::isfinite(ws.pw[i][a]) && std::isfinite(q[i][a]);
  if (table_making() == WHOLE || !finite) {
    fill_whole(reduce);
  } else {
    for (int g = 1; g <= groups_; ++g) ws.MU[g] = 0;
    if (reduce) {
      block_least_.reset(static_cast<double*>(std::malloc(std::size_t(groups_ * n) * sizeof(double))));
      plane_least_.reset(static_cast<double*>(std::malloc(std::size_t(groups_ * n * n) * sizeof(double))));
      row_least_.reset(static_cast<float*>(std::malloc(std::size_t(groups_ * n3) * sizeof(float))));
      if (!block_least_ || !plane_least_ || !row_least_) fail_memory("lower-bound table of the matching search");
      find_least();
    }
  }
  for (int g = 1; g <= groups_; ++g) ws.D2MN[0] += ws.MU[g];
}

lanes::Row BoundTable::row_of(int g, int i1, int i2, int i3) const {
  const int L = 4 * g - 3;
  double A2[3][3], A3[3][3];
  set_sum(A2, ws_.HI[L][i1], ws_.HI[L + 1][i2]);
  set_sum(A3, A2, ws_.HI[L + 2][i3]);
  lanes::Row r;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) r.A[3 * a + b] = A3[a][b];
  for (int b = 0; b < 3; ++b) r.q[b] = q_[L + 3][b + 1];
  r.x = px_, r.y = py_, r.z = pz_;
  r.pmd = ws_.PMD + 1;
  r.p3 = ws_.PMD[i1] + ws_.PMD[i2] + ws_.PMD[i3];
  r.Q = ws_.QMD[L];
  r.n = n_;
  return r;
}

BoundTable::Entries* BoundTable::new_row(int g, int i1, int i2, int i3, double* lb) {
  Entries* e =
      new (take(sizeof(Entries) / sizeof(double))) Entries{0, others(n_, i1, i2, i3), lb, nullptr, g, i1, i2, i3};
  rows_[row_index(g, i1, i2, i3)] = e;
  return e;
}

BoundTable::Entries* BoundTable::make_row(int g, int i1, int i2, int i3) {
  if (kept_lb_ && !(sets_ && g == groups_)) return new_row(g, i1, i2, i3, kept_lb_ + kept_row(g, i1, i2, i3) * n_);
  Entries* e = new_row(g, i1, i2, i3, take(n_));
  const lanes::Row r = row_of(g, i1, i2, i3);
  lanes::rows_bounds(kern_, &r, 1, e->lb);
  return e;
}

void BoundTable::make_all(Entries* const* r, int count, Orders* const* o, int count_o) {
  lanes::Batch& b = ws_.MB;
  if (count > 0) batch_set_ = 0;
  double den[lanes::BATCH], Q[lanes::BATCH];
  double* to[lanes::BATCH];
  int nb = 0;
  auto flush = [&] {
    if (nb == 0) return;
    double s[lanes::BATCH];
    lanes::suml_batch(kern_, b, nb, s);
    for (int k = 0; k < nb; ++k) *to[k] = Q[k] - s[k] * s[k] / den[k];
    nb = 0;
    batch_set_ = 0;
  };
  for (int k = 0; k < count; ++k) {
    Entries& e = *r[k];
    const std::uint64_t want = e.valid & ~e.done;
    if (!want) continue;
    if (!e.ex) e.ex = take(n_);
    const lanes::Row row = row_of(e.g, e.i1, e.i2, e.i3);
    for (std::uint64_t f = want; f; f &= f - 1) {
      const int v = std::countr_zero(f);
      double H[3][3];
      row.matrix(v - 1, H);
      b.put(nb, H);
      den[nb] = row.p3 + row.pmd[v - 1];
      Q[nb] = row.Q;
      to[nb] = e.ex + (v - 1);
      if (++nb == lanes::BATCH) flush();
    }
    e.done = e.valid;
  }
  const double Qs = groups_ > 0 ? ws_.QMD[4 * groups_ - 3] : 0;
  for (int k = 0; k < count_o; ++k) {
    Orders& x = *o[k];
    if (x.done == ALL_ORDERS) continue;
    int rv[4], y = 0;
    for (std::uint64_t f = x.set; f; f &= f - 1) rv[y++] = std::countr_zero(f);
    // All 24 formed, the ones made already taken again to the same bits;
    // a set whose bounds were just made still has its matrices in the
    // batch.
    if (nb + 24 > lanes::BATCH) flush();
    if (nb == 0 && batch_set_ == x.set) {
      std::memcpy(den, batch_den_, sizeof batch_den_);
    } else {
      batch_set_ = 0;
      set_matrices(rv, b, nb, den + nb);
    }
    for (int j = 0; j < 24; ++j) Q[nb + j] = Qs, to[nb + j] = x.ex + j;
    nb += 24;
    x.done = ALL_ORDERS;
  }
  flush();
}

void BoundTable::make_exact(Entries& e, std::uint64_t want) {
  // Of distinct vertices only: a repeated one is never asked for.
  const lanes::Row r = row_of(e.g, e.i1, e.i2, e.i3);
  if (!e.ex) e.ex = take(n_);
  if (e.done == 0 && want == e.valid) {
    // The whole row by the row kernel. Where some matrix does not converge,
    // perhaps one of a repeated vertex that nothing reads, the entries of
    // distinct vertices one by one, which stops the run at the first that
    // does not converge.
    if (!lanes::row_entries(kern_, r, e.ex))
      for (std::uint64_t f = want; f; f &= f - 1) e.ex[std::countr_zero(f) - 1] = row_entry(r, std::countr_zero(f) - 1);
    e.done = want;
    return;
  }
  lanes::Batch& b = ws_.MB;
  batch_set_ = 0;
  int v[MAXP], nb = 0;
  for (std::uint64_t f = want; f; f &= f - 1) {
    v[nb] = std::countr_zero(f);
    double H[3][3];
    r.matrix(v[nb] - 1, H);
    b.put(nb++, H);
  }
  double s[lanes::BATCH];
  lanes::suml_batch(kern_, b, nb, s);
  for (int k = 0; k < nb; ++k) e.ex[v[k] - 1] = r.Q - s[k] * s[k] / (r.p3 + r.pmd[v[k] - 1]);
  e.done |= want;
}

void BoundTable::make(Entries* const* r, const int* v, int count) {
  lanes::Batch& b = ws_.MB;
  batch_set_ = 0;
  double den[lanes::BATCH], Q[lanes::BATCH];
  Entries* at[lanes::BATCH];
  int vs[lanes::BATCH], nb = 0;
  for (int k = 0; k < count; ++k) {
    Entries& e = *r[k];
    if (e.done >> v[k] & 1) continue;
    bool queued = false;
    for (int x = 0; x < nb && !queued; ++x) queued = at[x] == &e && vs[x] == v[k];
    if (queued) continue;
    const lanes::Row row = row_of(e.g, e.i1, e.i2, e.i3);
    if (!e.ex) e.ex = take(n_);
    double H[3][3];
    row.matrix(v[k] - 1, H);
    b.put(nb, H);
    den[nb] = row.p3 + row.pmd[v[k] - 1];
    Q[nb] = row.Q;
    at[nb] = &e;
    vs[nb++] = v[k];
  }
  if (nb == 0) return;
  double s[lanes::BATCH];
  lanes::suml_batch(kern_, b, nb, s);
  for (int k = 0; k < nb; ++k) {
    at[k]->ex[vs[k] - 1] = Q[k] - s[k] * s[k] / den[k];
    at[k]->done |= std::uint64_t(1) << vs[k];
  }
}

// The 24 orders of the set of vertices r (increasing) in the last group, as
// the fill forms them, into lanes first..first+23 of b by order number, and
// their denominators; the sums of the first two and three vertices shared.
void BoundTable::set_matrices(const int (&r)[4], lanes::Batch& b, int first, double* den) const {
  const int L = 4 * groups_ - 3;
  for (int a = 0; a < 4; ++a)
    for (int c1 = 0; c1 < 4; ++c1) {
      if (c1 == a) continue;
      double A2[3][3];
      set_sum(A2, ws_.HI[L][r[a]], ws_.HI[L + 1][r[c1]]);
      const double p2 = ws_.PMD[r[a]] + ws_.PMD[r[c1]];
      for (int c2 = 0; c2 < 4; ++c2) {
        if (c2 == a || c2 == c1) continue;
        const int k = order(a, c1, c2), d = r[6 - a - c1 - c2];
        double A3[3][3];
        set_sum(A3, A2, ws_.HI[L + 2][r[c2]]);
        for (int x = 0; x < 3; ++x)
          for (int y = 0; y < 3; ++y) b.h[3 * x + y][first + k] = A3[x][y] + ws_.HI[L + 3][d][x][y];
        den[k] = p2 + ws_.PMD[r[c2]] + ws_.PMD[d];
      }
    }
}

BoundTable::Orders& BoundTable::orders(std::uint64_t set) {
  Orders*& p = sets_[set_rank(set)];
  if (p) return *p;
  int r[4], y = 0;
  for (std::uint64_t f = set; f; f &= f - 1) r[y++] = std::countr_zero(f);
  Orders* o = new (take(sizeof(Orders) / sizeof(double))) Orders;
  o->set = set;
  o->done = 0;
  lanes::Batch& b = ws_.MB;
  double* den = batch_den_;
  set_matrices(r, b, 0, den);
  batch_set_ = set;
  lanes::square_bounds(kern_, b, 24, o->lb);
  const double Q = ws_.QMD[4 * groups_ - 3];
  o->least = INFINITY;
  for (int k = 0; k < 24; ++k) {
    o->lb[k] = Q - o->lb[k] / den[k];
    o->least = nan_least(o->least, o->lb[k]);
  }
  p = o;
  return *o;
}

const BoundTable::Orders* BoundTable::made_set(std::uint64_t set) const { return sets_[set_rank(set)]; }

void BoundTable::make_exact(Orders& o, std::uint32_t want) {
  Orders* one = &o;
  if (want == (ALL_ORDERS & ~o.done)) return make_all(nullptr, 0, &one, 1);
  int r[4], y = 0;
  for (std::uint64_t f = o.set; f; f &= f - 1) r[y++] = std::countr_zero(f);
  lanes::Batch& b = ws_.MB;
  double den[24], s[24];
  set_matrices(r, b, 0, den);
  batch_set_ = 0;
  lanes::suml_batch(kern_, b, 24, s);
  const double Q = ws_.QMD[4 * groups_ - 3];
  for (std::uint32_t f = want; f; f &= f - 1) {
    const int k = std::countr_zero(f);
    o.ex[k] = Q - s[k] * s[k] / den[k];
  }
  o.done |= want;
}

void BoundTable::fill_whole(bool reduce) {
  const int n = n_;
  const std::int64_t n2 = std::int64_t(n) * n, n3 = n2 * n, n4 = n3 * n;
  const std::size_t bytes = std::size_t(bound_size(n)) * sizeof(double);
  if (bytes >= HUGE_PAGE) {
    whole_.reset(static_cast<double*>(
        std::aligned_alloc(HUGE_PAGE, (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE)));
    if (whole_) ::madvise(whole_.get(), bytes, MADV_HUGEPAGE);  // fewer page faults while it is filled
  } else {
    whole_.reset(static_cast<double*>(std::malloc(bytes)));
  }
  if (!whole_) fail_memory("lower-bound table of the matching search");
  // A block is one group and one first vertex. Large tables are filled on
  // several threads; the group minima are then taken in block order, as
  // the single-threaded fill takes them.
  const int blocks = groups_ * n;
  double block_mu[(MAXP / 4) * MAXP];
  auto one = [&](int k) {
    const int g = k / n + 1, i1 = k % n + 1, L = 4 * g - 3;
    block_mu[k] = fill_block(ws_, n, L, i1, ws_.QMD[L], whole_.get() + (g - 1) * n4, kern_);
  };
  if (n >= 12 && workers::threads() > 1)
    workers::parallel_for(blocks, one);
  else
    for (int k = 0; k < blocks; ++k) one(k);
  for (int g = 1; g <= groups_; ++g) {
    double mu = NAN;
    for (int i1 = 1; i1 <= n; ++i1) fold_min(mu, block_mu[(g - 1) * n + (i1 - 1)]);
    ws_.MU[g] = reduce ? mu : 0;
  }
  // Every row and set holds its exact entries, as its bounds too.
  for (int g = 1; g <= groups_; ++g)
    for (int i1 = 1; i1 <= n; ++i1)
      for (int i2 = 1; i2 <= n; ++i2)
        for (int i3 = 1; i3 <= n; ++i3) {
          double* t = whole_.get() + row_index(g, i1, i2, i3) * n;
          const std::uint64_t valid = others(n, i1, i2, i3);
          rows_[row_index(g, i1, i2, i3)] =
              new (take(sizeof(Entries) / sizeof(double))) Entries{valid, valid, t, t, g, i1, i2, i3};
        }
  if (!sets_) return;
  const double* last = whole_.get() + (groups_ - 1) * n4;
  // Four bits of 0..n-1 (the next by Gosper's hack), shifted to 1..n.
  for (std::uint64_t low = 0b1111; low < (std::uint64_t(1) << n);) {
    const std::uint64_t set = low << 1;
    int r[4], y = 0;
    for (std::uint64_t f = set; f; f &= f - 1) r[y++] = std::countr_zero(f);
    Orders* o = new (take(sizeof(Orders) / sizeof(double))) Orders;
    o->set = set;
    o->done = BoundTable::ALL_ORDERS;
    o->least = INFINITY;
    for (int k = 0; k < 24; ++k) {
      const int a = r[PLACES.p[k][0]], b = r[PLACES.p[k][1]], c = r[PLACES.p[k][2]], d = r[PLACES.p[k][3]];
      o->lb[k] = o->ex[k] = last[(a - 1) * n3 + (b - 1) * n2 + (c - 1) * n + (d - 1)];
      o->least = nan_least(o->least, o->lb[k]);
    }
    sets_[set_rank(set)] = o;
    const std::uint64_t c = low & -low, rr = low + c;
    low = (((rr ^ low) >> 2) / c) | rr;
  }
}

void BoundTable::find_least() {
  const int n = n_;
  const std::int64_t n2 = std::int64_t(n) * n;
  // The entries of a run of planes (group g, vertices i1, i2) are taken in
  // fill order, and only those whose bound does not exceed tau, which is
  // never below the least of the group: the exact entry of least bound in
  // each pass over some planes, or the least found so far. Every entry
  // equal to the least of the group is among them, so the fold gives the
  // least bit for bit. The passes also leave the least bound of every row,
  // plane and block.
  const bool parallel = n >= PARALLEL_LEAST && workers::threads() > 1;
  // A small table keeps the bounds of every row and the exact entries
  // taken here, for the search to read.
  const bool keep = !parallel && bound_size(n) <= KEPT_TABLE;
  if (keep) kept_lb_ = take(std::int64_t(groups_) * n * (n - 1) * (n - 2) * n);
  const std::function<double*()> take_row = [this] { return take(n_); };
  // planes_bounds with only the entries of distinct vertices in the lanes,
  // in full batches: a row of few vertices would leave most lanes idle.
  auto packed_bounds = [&](const lanes::Group& grp, const lanes::Plane* at, int np, double* lb, double* least) {
    lanes::Batch b;
    double den[lanes::BATCH], X[lanes::BATCH];
    double* to[lanes::BATCH];
    int nb = 0;
    auto flush = [&] {
      lanes::square_bounds(kern_, b, nb, X);
      for (int k = 0; k < nb; ++k) *to[k] = grp.Q - X[k] / den[k];
      nb = 0;
    };
    const int per_plane = n - 2;
    for (int k = 0; k < np; ++k) {
      const lanes::Plane& pl = at[k];
      for (int r = 0; r < per_plane; ++r) {
        const int i3 = lanes::third_vertex(pl, r);
        const double* h3 = grp.h3 + 9 * (i3 - 1);
        double A3[9];
        for (int e = 0; e < 9; ++e) A3[e] = pl.A2[e] + h3[e];
        const double p3 = pl.p2 + grp.pmd[i3 - 1];
        double* row = lb + std::int64_t(k * per_plane + r) * n;
        for (int v = 1; v <= n; ++v) {
          if (v == pl.i1 || v == pl.i2 || v == i3) {
            row[v - 1] = INFINITY;
            continue;
          }
          const double p[3] = {grp.x[v - 1], grp.y[v - 1], grp.z[v - 1]};
          for (int a = 0; a < 3; ++a)
            for (int c = 0; c < 3; ++c) b.h[3 * a + c][nb] = A3[3 * a + c] + p[a] * grp.q[c];
          den[nb] = p3 + grp.pmd[v - 1];
          to[nb] = row + (v - 1);
          if (++nb == lanes::BATCH) flush();
        }
      }
    }
    if (nb > 0) flush();
    for (int row = 0; row < np * per_plane; ++row) {
      const double* x = lb + std::int64_t(row) * n;
      double m = INFINITY;
      for (int v = 0; v < n; ++v) m = nan_least(m, x[v]);
      least[row] = m;
    }
  };
  auto planes = [&](int g, int first, int last, double& tau, double& mu) {
    Exact exact(kern_, mu, take_row);
    // The last group, when kept by sets, is read by no gate and no row.
    const bool gated = !(sets_ && g == groups_), keep_g = keep && gated;
    const int L = 4 * g - 3, per_plane = n - 2;
    lanes::Group grp;
    grp.h3 = &ws_.HI[L + 2][1][0][0];
    for (int b = 0; b < 3; ++b) grp.q[b] = q_[L + 3][b + 1];
    grp.x = px_, grp.y = py_, grp.z = pz_, grp.pmd = ws_.PMD + 1;
    grp.Q = ws_.QMD[L];
    grp.n = n;
    // In the workspace of this thread: the passes of a large table run on
    // several threads at once.
    LeastRoom& pass = workspace().least_room;
    double* const room = pass.lb;
    double* const least = pass.least;
    lanes::Plane* const at = pass.planes;
    const int per_pass = detail::pass_planes(n);
    for (int p = first; p < last;) {
      // The planes of this pass, in fill order.
      int np = 0;
      for (; p < last && np < per_pass; ++p) {
        const int i1 = p / n + 1, i2 = p % n + 1;
        if (i2 == i1) continue;
        lanes::Plane& pl = at[np++];
        double A2[3][3];
        set_sum(A2, ws_.HI[L][i1], ws_.HI[L + 1][i2]);
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) pl.A2[3 * a + b] = A2[a][b];
        pl.p2 = ws_.PMD[i1] + ws_.PMD[i2];
        pl.i1 = i1, pl.i2 = i2;
      }
      if (np == 0) continue;
      const int nr = np * per_plane;
      double* lb = keep_g ? kept_lb_ + kept_row(g, at[0].i1, at[0].i2, lanes::third_vertex(at[0], 0)) * n : room;
      if (n <= PACKED && !lanes::planes_packed(kern_, n))
        packed_bounds(grp, at, np, lb, least);
      else
        lanes::planes_bounds(kern_, grp, at, np, lb, least);
      // The least bounds of rows, planes and blocks (which the gates of a
      // group above the last four read), and the least of all.
      double low = NAN;
      for (int r = 0; r < nr && !gated; ++r) low = least_of(low, least[r]);
      for (int k = 0; k < np && gated; ++k) {
        const lanes::Plane& pl = at[k];
        double plane = INFINITY;
        for (int r = 0; r < per_plane; ++r) {
          const int row = k * per_plane + r, i3 = lanes::third_vertex(pl, r);
          const double x = least[row];
          low = least_of(low, x);
          plane = nan_least(plane, x);
          row_least_[row_index(g, pl.i1, pl.i2, i3)] = down(x);
        }
        plane_least_[plane_index(g, pl.i1, pl.i2)] = plane;
        double& block = block_least_[(g - 1) * n + (pl.i1 - 1)];
        block = pl.i2 == (pl.i1 == 1 ? 2 : 1) ? plane : nan_least(block, plane);
      }
      // The entries whose bound is at most `upto` (NaN: any), and in a
      // second take above `above` (the first took the rest), exactly.
      auto take_exact = [&](bool second, double above, double upto) {
        for (int row = 0; row < nr; ++row) {
          if (least[row] > upto) continue;  // a NaN least is taken
          const lanes::Plane& pl = at[row / per_plane];
          const int i3 = lanes::third_vertex(pl, row % per_plane);
          const lanes::Row r = row_of(g, pl.i1, pl.i2, i3);
          const double* b = lb + std::int64_t(row) * n;
          Entries* keep_in = keep_g ? &this->row(g, pl.i1, pl.i2, i3) : nullptr;
          for (int v = 1; v <= n; ++v)
            if (v != pl.i1 && v != pl.i2 && v != i3 && !(b[v - 1] > upto) && (!second || b[v - 1] > above))
              exact.add(r, v - 1, keep_in);
        }
        exact.flush();
        tau = least_of(tau, mu);
      };
      // First those near the least bound: the least entry is at most the
      // entry of least bound, which its bound is seldom far below. Then,
      // when the least they give is above that, the rest up to it.
      const double near = least_of(tau, low + NEAR * (1 + std::fabs(low)));
      take_exact(false, 0, near);
      if (!(tau <= near)) take_exact(true, near, tau);
    }
  };
  if (parallel) {
    // A block (group g, first vertex i1) at a time; the least of the group
    // is then taken in block order.
    double block_mu[(MAXP / 4) * MAXP];
    workers::parallel_for(groups_ * n, [&](int k) {
      const int g = k / n + 1, i1 = k % n;
      double tau = NAN, mu = NAN;
      planes(g, i1 * n, (i1 + 1) * n, tau, mu);
      block_mu[k] = mu;
    });
    for (int g = 1; g <= groups_; ++g) {
      double mu = NAN;
      for (int i1 = 1; i1 <= n; ++i1) fold_min(mu, block_mu[(g - 1) * n + (i1 - 1)]);
      ws_.MU[g] = mu;
    }
    return;
  }
  for (int g = 1; g <= groups_; ++g) {
    double tau = NAN, mu = NAN;
    if (g == groups_ && sets_ && keep && n >= SETS_LEAST)
      least_by_sets(mu);
    else
      planes(g, 0, int(n2), tau, mu);
    ws_.MU[g] = mu;
  }
}

void BoundTable::least_by_sets(double& mu) {
  // Every set's orders with their bounds, which the search reads again, and
  // the least bound of all.
  const int n = n_;
  Orders* all[KEPT_SETS];
  int ns = 0;
  double low = NAN;
  for (std::uint64_t f = 0b1111; f < (std::uint64_t(1) << n);) {
    Orders& o = orders(f << 1);
    low = least_of(low, o.least);
    all[ns++] = &o;
    const std::uint64_t c = f & -f, rr = f + c;
    f = (((rr ^ f) >> 2) / c) | rr;
  }
  // The exact entries of the sets that hold an entry whose bound is at most
  // `upto` (NaN: any), folded into the least: first those near the least
  // bound, then, when the least they give is above that, those up to it.
  double tau = NAN;
  auto take_sets = [&](bool second, double above, double upto) {
    Orders* some[KEPT_SETS] = {};
    int k = 0;
    for (int x = 0; x < ns; ++x) {
      const Orders& o = *all[x];
      if (o.least > upto || (second && !(o.least > above))) continue;  // a NaN least is taken
      some[k++] = all[x];
    }
    make_all(nullptr, 0, some, k);
    for (int x = 0; x < k; ++x)
      for (const double e : some[x]->ex) fold_min(mu, e);
    tau = least_of(tau, mu);
  };
  const double near = low + NEAR * (1 + std::fabs(low));
  take_sets(false, 0, near);
  if (!(tau <= near)) take_sets(true, near, tau);
}

}  // namespace korva::match
