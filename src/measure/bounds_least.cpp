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

#include "measure/bounds.h"
#include "measure/bounds_parts.h"
#include "measure/search.h"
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

// The entries taken exactly first in a pass of the least search: those
// whose bound is within NEAR (1 + |b|) of the least bound b.
constexpr double NEAR = 1e-3;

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

// The entries of a run of planes (group g, vertices i1, i2) are taken in
// fill order, and only those whose bound does not exceed tau, which is
// never below the least of the group: the exact entry of least bound in
// each pass over some planes, or the least found so far. Every entry equal
// to the least of the group is among them, so the fold gives the least bit
// for bit. The passes also leave the least bound of every row, plane and
// block.
void BoundTable::find_least() {
  const int n = n_;
  const bool parallel = n >= PARALLEL_LEAST && workers::threads() > 1;
  // A small table saves the bounds of every row and the exact entries
  // taken here, for the search to read.
  const bool save = !parallel && bound_size(n) <= SAVED_TABLE;
  if (save) saved_lb_ = take(std::int64_t(groups_) * n * (n - 1) * (n - 2) * n);
  if (parallel) {
    // A block (group g, first vertex i1) at a time; the least of the group
    // is then taken in block order.
    double block_mu[(MAXP / 4) * MAXP];
    workers::parallel_for(groups_ * n, [&](int k) {
      const int g = k / n + 1, i1 = k % n;
      double tau = NAN, mu = NAN;
      least_of_planes(g, i1 * n, (i1 + 1) * n, false, tau, mu);
      block_mu[k] = mu;
    });
    for (int g = 1; g <= groups_; ++g) {
      double mu = NAN;
      for (int i1 = 1; i1 <= n; ++i1) bounds::fold_min(mu, block_mu[(g - 1) * n + (i1 - 1)]);
      ws_.MU[g] = mu;
    }
    return;
  }
  for (int g = 1; g <= groups_; ++g) {
    double tau = NAN, mu = NAN;
    if (g == groups_ && sets_ && save && n >= SETS_LEAST)
      least_by_sets(mu);
    else
      least_of_planes(g, 0, n * n, save, tau, mu);
    ws_.MU[g] = mu;
  }
}

// Planes first..last-1 of group g (plane i1, i2 numbered (i1 - 1) n + i2 -
// 1) into tau and mu, in passes of as many planes as the room holds.
void BoundTable::least_of_planes(int g, int first, int last, bool save, double& tau, double& mu) {
  const int n = n_;
  lanes::Batch b;
  bounds::ExactBatch exact(kern_, b, &mu);
  // The last group, when held by sets, is read by no gate and no row.
  const bool gated = !(sets_ && g == groups_), save_g = save && gated;
  const int L = 4 * g - 3, per_plane = n - 2;
  lanes::Group grp;
  grp.h3 = &ws_.HI[L + 2][1][0][0];
  for (int c = 0; c < 3; ++c) grp.q[c] = q_[L + 3][c + 1];
  grp.x = px_, grp.y = py_, grp.z = pz_, grp.pmd = ws_.PMD + 1;
  grp.Q = ws_.QMD[L];
  grp.n = n;
  // In the workspace of this thread: the passes of a large table run on
  // several threads at once.
  LeastRoom& room = workspace().least_room;
  double* const least = room.least;
  lanes::Plane* const at = room.planes;
  const int per_pass = detail::pass_planes(n);
  for (int p = first; p < last;) {
    // The planes of this pass, in fill order.
    int np = 0;
    for (; p < last && np < per_pass; ++p) {
      const int i1 = p / n + 1, i2 = p % n + 1;
      if (i2 == i1) continue;
      lanes::Plane& pl = at[np++];
      double A2[3][3];
      bounds::set_sum(A2, ws_.HI[L][i1], ws_.HI[L + 1][i2]);
      for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) pl.A2[3 * a + c] = A2[a][c];
      pl.p2 = ws_.PMD[i1] + ws_.PMD[i2];
      pl.i1 = i1, pl.i2 = i2;
    }
    if (np == 0) continue;
    const int nr = np * per_plane;
    double* lb = save_g ? saved_lb_ + saved_row(g, at[0].i1, at[0].i2, lanes::third_vertex(at[0], 0)) * n : room.lb;
    if (n <= PACKED && !lanes::planes_packed(kern_, n))
      packed_bounds(kern_, grp, at, np, lb, least);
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
    // The entries whose bound is at most `upto` (NaN: any), and in a second
    // take above `above` (the first took the rest), exactly; in a small
    // table saved in their rows.
    auto take_exact = [&](bool second, double above, double upto) {
      for (int row = 0; row < nr; ++row) {
        if (least[row] > upto) continue;  // a NaN least is taken
        const lanes::Plane& pl = at[row / per_plane];
        const int i3 = lanes::third_vertex(pl, row % per_plane);
        const lanes::Row r = row_of(g, pl.i1, pl.i2, i3);
        const double* x = lb + std::int64_t(row) * n;
        Entries* in = save_g ? &this->row(g, pl.i1, pl.i2, i3) : nullptr;
        for (int v = 1; v <= n; ++v) {
          if (v == pl.i1 || v == pl.i2 || v == i3 || x[v - 1] > upto || (second && !(x[v - 1] > above))) continue;
          double* to = nullptr;
          if (in) {
            if (!in->ex) in->ex = take(n);
            to = in->ex + (v - 1);
            in->done |= bounds::bit(v);
          }
          exact.add(r, v, to);
        }
      }
      exact.flush();
      tau = least_of(tau, mu);
    };
    // First those near the least bound: the least entry is at most the
    // entry of least bound, which its bound is seldom far below. Then, when
    // the least they give is above that, the rest up to it.
    const double near = least_of(tau, low + NEAR * (1 + std::fabs(low)));
    take_exact(false, 0, near);
    if (!(tau <= near)) take_exact(true, near, tau);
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
