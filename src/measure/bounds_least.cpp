// The least search of the bound table: the least entry of each group, found
// from lower bounds of all its entries (the lane kernels' square bounds)
// and the exact entries of the few whose bound comes near the least. It
// leaves the least bounds of every block, plane and row, which the gates of
// the search read, and in a small table the bounds of every row and the
// exact entries it took.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "measure/bounds.h"
#include "measure/bounds_parts.h"
#include "measure/search.h"
#include "state/failure.h"
#include "state/workers.h"

namespace korva::match {

namespace {

using bounds::least_of;
using bounds::nan_least;

// Problems from this size up find their group least on several threads.
constexpr int PARALLEL_LEAST = 16;

// Tables of at most this many doubles save the bounds of all their rows
// from the least search: up to 12 vertices, so at most MOST_SETS sets of
// four.
constexpr std::int64_t SAVED_TABLE = 65536;
constexpr int MOST_SETS = 495;
static_assert(3 * 13 * 13 * 13 * 13 > SAVED_TABLE && 12 * 11 * 10 * 9 / 24 == MOST_SETS);

// From this many vertices on, a small table finds the least of its last
// group set by set, leaving the bounds of every set for the search (which
// reads most of them); below, the rows of the last group cost less.
constexpr int SETS_LEAST = 12;

// Up to this many vertices the least search packs the entries of distinct
// vertices into full batches of the bound kernel, where the kernel's
// planes_bounds does not pack them itself.
constexpr int PACKED = 7;

// The entries taken exactly first in a pass of the least search (of a whole
// group, in a small table): those whose bound is within NEAR (1 + |b|) of
// the least bound b.
constexpr double NEAR = 1e-3;

// x rounded down to single precision (NaN stays NaN), without a branch on
// the data: half the values round up to nearest.
inline float down(double x) {
  const float f = static_cast<float>(x);
  // The next float below f, where f > x > -inf: one step of the bit
  // pattern towards zero for a positive f, away from it for a negative one
  // or -0 (f cannot be +0, as a negative x rounds to -0).
  const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
  const float below = std::bit_cast<float>(u + (f > 0 ? 0xffffffffu : 1u));
  return f > x ? below : f;
}

// planes_bounds with only the entries of distinct vertices in the lanes,
// in full batches: a row of few vertices would leave most lanes idle.
void packed_bounds(lanes::Kernel kern, const lanes::Group& grp, const lanes::Plane* at, int np, double* lb,
                   double* least) {
  const int n = grp.n, per_plane = n - 2;
  lanes::Batch b;
  double den[lanes::BATCH], X[lanes::BATCH];
  double* to[lanes::BATCH];
  int nb = 0;
  auto flush = [&] {
    lanes::square_bounds(kern, b, nb, X);
    for (int k = 0; k < nb; ++k) *to[k] = grp.Q - X[k] / den[k];
    nb = 0;
  };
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
}

}  // namespace

// The entries of group g are taken in fill order, and only those whose
// bound does not exceed tau, which is never below the least of the group:
// first those whose bound is near the least bound (the least entry is at
// most the entry of least bound, which its bound is seldom far below), then,
// when the least they give is above that, the rest up to it. Every entry
// equal to the least of the group is among them, so the fold gives the
// least bit for bit. A large table does so pass by pass, tau the least found
// so far or the least exact entry of the pass's least bounds. The passes
// also leave the least bound of every row, plane and block.
void BoundTable::find_least() {
  const int n = n_;
  const bool parallel = n >= PARALLEL_LEAST && workers::threads() > 1;
  // A small table saves the bounds of every row and the exact entries
  // taken here, for the search to read.
  const bool save = !parallel && bound_size(n) <= SAVED_TABLE;
  if (!save) {
    row_least_.reset(static_cast<float*>(std::malloc(std::size_t(groups_) * n * n * n * sizeof(float))));
    if (!row_least_) fail_memory("lower-bound table of the matching search");
  }
  if (parallel) {
    // A block (group g, first vertex i1) at a time; the least of the group
    // is then taken in block order.
    double block_mu[(MAXP / 4) * MAXP];
    workers::parallel_for(groups_ * n, [&](int k) {
      const int g = k / n + 1, i1 = k % n;
      double mu = NAN;
      least_of_planes(g, i1 * n, (i1 + 1) * n, mu);
      block_mu[k] = mu;
    });
    for (int g = 1; g <= groups_; ++g) {
      double mu = NAN;
      for (int i1 = 1; i1 <= n; ++i1) bounds::fold_min(mu, block_mu[(g - 1) * n + (i1 - 1)]);
      ws_.MU[g] = mu;
    }
    return;
  }
  if (!save) {
    for (int g = 1; g <= groups_; ++g) {
      double mu = NAN;
      least_of_planes(g, 0, n * n, mu);
      ws_.MU[g] = mu;
    }
    return;
  }
  // A small table: the bounds of every group first, then the exact entries
  // of all groups in shared batches. From SETS_LEAST vertices the last
  // group is taken by sets; below, its saved rows give its sets' bounds.
  const std::int64_t rows = std::int64_t(groups_) * n * (n - 1) * (n - 2), places = std::int64_t(groups_) * n * n * n;
  saved_lb_ = take(rows * n);
  fill_least_ = take(rows);
  saved_least_ = take(places);
  std::fill(saved_least_, saved_least_ + places, INFINITY);
  const int by_planes = sets_ && n >= SETS_LEAST ? groups_ - 1 : groups_;
  last_saved_ = sets_ && by_planes == groups_;
  double low[MAXP / 4 + 1], near[MAXP / 4 + 1], mu[MAXP / 4 + 1];
  for (int g = 1; g <= by_planes; ++g) {
    low[g] = mu[g] = NAN;
    for (int p = 0; p < n * n;) {
      double *lb, *least;
      bound_pass(g, p, n * n, true, lb, least, low[g]);
    }
  }
  lanes::Batch b;
  bounds::ExactBatch exact(kern_, b);
  for (int g = 1; g <= by_planes; ++g) {
    near[g] = low[g] + NEAR * (1 + std::fabs(low[g]));
    exact.fold_into(&mu[g]);
    take_saved(exact, g, false, 0, near[g]);
  }
  exact.flush();
  for (int g = 1; g <= by_planes; ++g) {
    exact.fold_into(&mu[g]);
    if (!(mu[g] <= near[g])) take_saved(exact, g, true, near[g], mu[g]);
  }
  exact.flush();
  if (by_planes < groups_) {
    mu[groups_] = NAN;
    least_by_sets(mu[groups_]);
  }
  for (int g = 1; g <= groups_; ++g) ws_.MU[g] = mu[g];
}

// The next pass of group g: the planes from p on (plane i1, i2 numbered
// (i1 - 1) n + i2 - 1) below `last`, as many as the room of a pass holds,
// into the room, p past them; the bounds of their rows, at lb, and the
// least of each row's bounds, at least, into the saved bounds (with `save`)
// or the room, and for a group that the gates read the least bounds of its
// planes and blocks, and (but for the saved ones) of its rows, rounded
// down. Folds the rows' least bounds into low; returns the number of
// planes.
int BoundTable::bound_pass(int g, int& p, int last, bool save, double*& lb, double*& least, double& low) {
  const int n = n_, L = 4 * g - 3, per_plane = n - 2;
  // The last group, when held by sets, is read by no gate.
  const bool gated = !(sets_ && g == groups_);
  // In the workspace of this thread: the passes of a large table run on
  // several threads at once.
  LeastRoom& room = workspace().least_room;
  lanes::Plane* const at = room.planes;
  int np = 0;
  for (int i1 = p / n + 1, i2 = p % n + 1, most = detail::pass_planes(n); p < last && np < most; ++p) {
    if (i2 != i1) {
      lanes::Plane& pl = at[np++];
      double A2[3][3];
      bounds::set_sum(A2, ws_.HI[L][i1], ws_.HI[L + 1][i2]);
      for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) pl.A2[3 * a + c] = A2[a][c];
      pl.p2 = ws_.PMD[i1] + ws_.PMD[i2];
      pl.i1 = i1, pl.i2 = i2;
    }
    if (++i2 > n) i2 = 1, ++i1;
  }
  if (np == 0) return 0;
  lanes::Group grp;
  grp.h3 = &ws_.HI[L + 2][1][0][0];
  for (int c = 0; c < 3; ++c) grp.q[c] = q_[L + 3][c + 1];
  grp.x = px_, grp.y = py_, grp.z = pz_, grp.pmd = ws_.PMD + 1;
  grp.Q = ws_.QMD[L];
  grp.n = n;
  const std::int64_t first = save ? saved_row(g, at[0].i1, at[0].i2, lanes::third_vertex(at[0], 0)) : 0;
  lb = save ? saved_lb_ + first * n : room.lb;
  least = save ? fill_least_ + first : room.least;
  if (n <= PACKED && !lanes::planes_packed(kern_, n))
    packed_bounds(kern_, grp, at, np, lb, least);
  else
    lanes::planes_bounds(kern_, grp, at, np, lb, least);
  for (int k = 0; k < np; ++k) {
    // The least bound of the plane's rows: the least of their numbers, NaN
    // when one is NaN; a NaN row least does not count in low unless all do.
    const lanes::Plane& pl = at[k];
    const double* x = least + k * per_plane;
    double m = INFINITY;
    int nans = 0;
    for (int r = 0; r < per_plane; ++r) {
      nans += x[r] != x[r];
      m = x[r] < m ? x[r] : m;
    }
    if (nans < per_plane) low = least_of(low, m);
    // Row r of the plane is that of the r-th vertex other than i1 and i2.
    const int lo = std::min(pl.i1, pl.i2), hi = std::max(pl.i1, pl.i2);
    if (save) {
      double* row_least = &saved_least_[row_index(g, pl.i1, pl.i2, 1)];
      for (int r = 0; r < lo - 1; ++r) row_least[r] = x[r];
      for (int r = lo - 1; r < hi - 2; ++r) row_least[r + 1] = x[r];
      for (int r = hi - 2; r < per_plane; ++r) row_least[r + 2] = x[r];
    }
    if (!gated) continue;
    if (!save) {
      float* row_least = &row_least_[row_index(g, pl.i1, pl.i2, 1)];
      for (int r = 0; r < lo - 1; ++r) row_least[r] = down(x[r]);
      for (int r = lo - 1; r < hi - 2; ++r) row_least[r + 1] = down(x[r]);
      for (int r = hi - 2; r < per_plane; ++r) row_least[r + 2] = down(x[r]);
    }
    const double plane = nans > 0 ? NAN : m;
    plane_least_[plane_index(g, pl.i1, pl.i2)] = plane;
    double& block = block_least_[(g - 1) * n + (pl.i1 - 1)];
    block = pl.i2 == (pl.i1 == 1 ? 2 : 1) ? plane : nan_least(block, plane);
  }
  return np;
}

// A large table's group g, planes first..last-1, pass by pass into mu.
void BoundTable::least_of_planes(int g, int first, int last, double& mu) {
  const int n = n_, per_plane = n - 2;
  lanes::Batch b;
  bounds::ExactBatch exact(kern_, b, &mu);
  const lanes::Plane* at = workspace().least_room.planes;
  double tau = NAN;
  for (int p = first; p < last;) {
    double *lb, *least;
    double low = NAN;
    const int nr = bound_pass(g, p, last, false, lb, least, low) * per_plane;
    // The entries of the pass whose bound is at most `upto` (NaN: any), and
    // in a second take above `above` (the first took the rest), exactly.
    auto take_exact = [&](bool second, double above, double upto) {
      for (int row = 0; row < nr; ++row) {
        if (least[row] > upto) continue;  // a NaN least is taken
        const lanes::Plane& pl = at[row / per_plane];
        const int i3 = lanes::third_vertex(pl, row % per_plane);
        const lanes::Row r = row_of(g, pl.i1, pl.i2, i3);
        const double* x = lb + std::int64_t(row) * n;
        for (int v = 1; v <= n; ++v)
          if (v != pl.i1 && v != pl.i2 && v != i3 && !(x[v - 1] > upto) && (!second || x[v - 1] > above))
            exact.add(r, v, nullptr);
      }
      exact.flush();
      tau = least_of(tau, mu);
    };
    const double near = least_of(tau, low + NEAR * (1 + std::fabs(low)));
    take_exact(false, 0, near);
    if (!(tau <= near)) take_exact(true, near, tau);
  }
}

// Queues the entries of a small table's group g whose bound is at most
// `upto` (NaN: any), in a second take only those above `above` (the first
// took the rest), saving them in their rows where the gates read the group.
void BoundTable::take_saved(bounds::ExactBatch& exact, int g, bool second, double above, double upto) {
  const int n = n_, per_plane = n - 2;
  const bool gated = !(sets_ && g == groups_);
  const std::int64_t first = saved_row(g, 1, 2, 3);
  const int rows = n * (n - 1) * per_plane;
  for (int k = 0; k < rows; ++k) {
    if (fill_least_[first + k] > upto) continue;  // a NaN least is taken
    const int plane = k / per_plane, i1 = plane / (n - 1) + 1, j = plane % (n - 1) + 1, i2 = j + (j >= i1);
    const int i3 = lanes::third_vertex(i1, i2, k % per_plane);
    const double* x = saved_lb_ + (first + k) * n;
    const lanes::Row r = row_of(g, i1, i2, i3);
    Entries* in = gated ? &row(g, i1, i2, i3) : nullptr;
    for (std::uint64_t f = bounds::others(n, i1, i2, i3); f; f &= f - 1) {
      const int v = std::countr_zero(f);
      if (x[v - 1] > upto || (second && !(x[v - 1] > above))) continue;
      double* to = nullptr;
      if (in) {
        if (!in->ex) in->ex = take(n);
        to = in->ex + (v - 1);
        in->done |= bounds::bit(v);
      }
      exact.add(r, v, to);
    }
  }
}

void BoundTable::least_by_sets(double& mu) {
  // Every set's orders with their bounds, which the search reads again, and
  // the least bound of all.
  Orders* all[MOST_SETS] = {};
  int ns = 0;
  double low = NAN;
  bounds::for_each_set(n_, [&](std::uint64_t set) {
    Orders& o = orders(set);
    low = least_of(low, o.least);
    all[ns++] = &o;
  });
  // The exact entries of the sets that hold an entry whose bound is at most
  // `upto` (NaN: any), folded into the least: first those near the least
  // bound, then, when the least they give is above that, those up to it.
  // The sets taken are moved to the front of those left.
  double tau = NAN;
  int taken = 0;
  auto take_sets = [&](double upto) {
    Orders** left = all + taken;
    Orders** end = std::partition(left, all + ns, [&](const Orders* o) { return !(o->least > upto); });
    make_all(nullptr, 0, left, int(end - left));
    for (Orders** o = left; o < end; ++o)
      for (const double e : (*o)->ex) bounds::fold_min(mu, e);
    taken = int(end - all);
    tau = least_of(tau, mu);
  };
  const double near = low + NEAR * (1 + std::fabs(low));
  take_sets(near);
  if (!(tau <= near)) take_sets(tau);
}

}  // namespace korva::match
