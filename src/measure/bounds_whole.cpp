// The whole bound table, every entry taken exactly on construction: what
// tests and benchmarks hold the table made on demand to, and what a table
// of points that are not finite is made as.
#include <sys/mman.h>

#include <cmath>
#include <cstdlib>
#include <new>

#include "measure/bounds.h"
#include "measure/bounds_parts.h"
#include "measure/search.h"
#include "state/failure.h"
#include "state/workers.h"

namespace korva::match {

namespace {

// Whole tables from this size up are asked for in huge pages.
constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

// Fills the entries of group g (structure points L..L+3) whose first vertex
// is i1 and returns their least entry; row g of the table starts at tg.
double fill_block(const Workspace& ws, int n, int L, int i1, double Q, double* tg, lanes::Kernel kern) {
  const std::int64_t n2 = std::int64_t(n) * n, n3 = n2 * n;
  double mu = NAN;
  lanes::Batch b;
  bounds::ExactBatch batch(kern, b, &mu);
  const double(&A1)[3][3] = ws.HI[L][i1];
  const double p1 = ws.PMD[i1];
  const double(*h4)[3][3] = ws.HI[L + 3];
  for (int i2 = 1; i2 <= n; ++i2) {
    if (i2 == i1) continue;
    double A2[3][3];
    bounds::set_sum(A2, A1, ws.HI[L + 1][i2]);
    const double p2 = p1 + ws.PMD[i2];
    for (int i3 = 1; i3 <= n; ++i3) {
      if (i3 == i1 || i3 == i2) continue;
      double A3[3][3];
      bounds::set_sum(A3, A2, ws.HI[L + 2][i3]);
      const double p3 = p2 + ws.PMD[i3];
      double* row = tg + (i1 - 1) * n3 + (i2 - 1) * n2 + (i3 - 1) * n;
      for (int i4 = 1; i4 <= n; ++i4) {
        if (i4 == i1 || i4 == i2 || i4 == i3) continue;
        double H[3][3];
        bounds::set_sum(H, A3, h4[i4]);
        batch.add(H, Q, p3 + ws.PMD[i4], row + (i4 - 1));
      }
    }
  }
  batch.flush();
  return mu;
}

}  // namespace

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
    for (int i1 = 1; i1 <= n; ++i1) bounds::fold_min(mu, block_mu[(g - 1) * n + (i1 - 1)]);
    ws_.MU[g] = reduce ? mu : 0;
  }
  // Every row and set holds its exact entries, as its bounds too.
  for (int g = 1; g <= groups_; ++g)
    for (int i1 = 1; i1 <= n; ++i1)
      for (int i2 = 1; i2 <= n; ++i2)
        for (int i3 = 1; i3 <= n; ++i3) {
          double* t = whole_.get() + row_index(g, i1, i2, i3) * n;
          const std::uint64_t valid = bounds::others(n, i1, i2, i3);
          rows_[row_index(g, i1, i2, i3)] =
              new (take(sizeof(Entries) / sizeof(double))) Entries{valid, valid, t, t, g, i1, i2, i3};
        }
  if (!sets_) return;
  const double* last = whole_.get() + (groups_ - 1) * n4;
  bounds::for_each_set(n, [&](std::uint64_t set) {
    int r[4];
    bounds::set_vertices(set, r);
    Orders* o = new (take(sizeof(Orders) / sizeof(double))) Orders;
    o->set = set;
    o->done = BoundTable::ALL_ORDERS;
    o->least = INFINITY;
    for (int k = 0; k < 24; ++k) {
      const int a = r[bounds::PLACES.p[k][0]], b = r[bounds::PLACES.p[k][1]], c = r[bounds::PLACES.p[k][2]], d = r[bounds::PLACES.p[k][3]];
      o->lb[k] = o->ex[k] = last[(a - 1) * n3 + (b - 1) * n2 + (c - 1) * n + (d - 1)];
      o->least = bounds::nan_least(o->least, o->lb[k]);
    }
    sets_[bounds::set_rank(set)] = o;
  });
}

}  // namespace korva::match
