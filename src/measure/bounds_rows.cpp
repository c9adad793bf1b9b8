// The rows and sets of the bound table, made when the search first reads
// them: the matrices of their entries, and the lower bounds of the entries
// from the lane kernels (or, in a small table, from the least search).
#include <cmath>
#include <new>

#include "measure/bounds.h"
#include "measure/bounds_parts.h"
#include "measure/search.h"

namespace korva::match {

using bounds::set_sum;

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
  Entries* e = new (take(sizeof(Entries) / sizeof(double)))
      Entries{0, bounds::others(n_, i1, i2, i3), lb, nullptr, g, i1, i2, i3};
  rows_[row_index(g, i1, i2, i3)] = e;
  return e;
}

BoundTable::Entries* BoundTable::make_row(int g, int i1, int i2, int i3) {
  if (saved_lb_ && !(sets_ && g == groups_)) return new_row(g, i1, i2, i3, saved_lb_ + saved_row(g, i1, i2, i3) * n_);
  Entries* e = new_row(g, i1, i2, i3, take(n_));
  const lanes::Row r = row_of(g, i1, i2, i3);
  lanes::rows_bounds(kern_, &r, 1, e->lb);
  return e;
}

// The 24 orders of the set in the last group, as the whole fill forms
// them, into lanes first..first+23 of b by order number, and their
// denominators into den; the sums of the first two and three vertices
// shared.
void BoundTable::set_matrices(std::uint64_t set, lanes::Batch& b, int first, double* den) const {
  int r[4];
  bounds::set_vertices(set, r);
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
  Orders*& p = sets_[bounds::set_rank(set)];
  if (p) return *p;
  Orders* o = new (take(sizeof(Orders) / sizeof(double))) Orders;
  o->set = set;
  o->done = 0;
  if (last_saved_) {
    // The bounds that the least search saved in the last group's rows: the
    // entry of the vertices r[a], r[b], r[c], r[d] at the group's places
    // is at saved_row(groups_, r[a], r[b], r[c]) * n + r[d] - 1, where
    // with the set's vertices increasing r[b] > r[a] is b > a.
    const std::int64_t n = n_;
    int r[4];
    bounds::set_vertices(set, r);
    std::int64_t at[4][4];  // by place: the terms of its vertex at the four places
    for (int x = 0; x < 4; ++x) {
      at[x][3] = r[x] - 1;
      at[x][2] = at[x][3] * n;
      at[x][1] = at[x][2] * (n - 2);
      at[x][0] = at[x][1] * (n - 1);
    }
    const double* lb = saved_lb_ + saved_row(groups_, 1, 2, 3) * n;
    for (int k = 0; k < 24; ++k) {
      const signed char* p = bounds::PLACES.p[k];
      const int skip = (p[1] > p[0]) * int(n - 2) + (p[2] > p[0]) + (p[2] > p[1]);
      o->lb[k] = lb[at[p[0]][0] + at[p[1]][1] + at[p[2]][2] + at[p[3]][3] - skip * n];
    }
  } else {
    // The matrices stay in the batch of made entries, for exact entries
    // asked for next.
    lanes::Batch& b = ws_.MB;
    set_matrices(set, b, 0, batch_den_);
    batch_set_ = set;
    lanes::square_bounds(kern_, b, 24, o->lb);
    const double Q = ws_.QMD[4 * groups_ - 3];
    for (int k = 0; k < 24; ++k) o->lb[k] = Q - o->lb[k] / batch_den_[k];
  }
  o->least = INFINITY;
  for (int k = 0; k < 24; ++k) o->least = bounds::nan_least(o->least, o->lb[k]);
  p = o;
  return *o;
}

const BoundTable::Orders* BoundTable::made_set(std::uint64_t set) const { return sets_[bounds::set_rank(set)]; }

}  // namespace korva::match
