// The lower-bound table of the matching search: for each group of four
// structure points and each four distinct reference vertices, the least
// residual of those four pairs alone. Nothing of it is made before the
// search reads it: a row (or, for the last group, a set of four vertices)
// first gets cheap lower bounds of its entries, and an entry gets its exact
// value only when its bound passes a test. The least entry of each group is
// found from the bounds too, with the exact values of the few entries that
// could be it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "measure/chunks.h"
#include "measure/lanes.h"
#include "state/cominfo.h"

namespace korva::match {

struct Workspace;
namespace bounds {
class ExactBatch;
}

namespace detail {
// The 24 orders of four places: ORDER.v[a][b][c] numbers the order putting
// places a, b, c (and the fourth) first, -1 where two repeat.
struct OrderIndex {
  signed char v[4][4][4];
};
constexpr OrderIndex order_index() {
  OrderIndex t{};
  int k = 0;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c)
        t.v[a][b][c] = a == b || a == c || b == c ? -1 : static_cast<signed char>(k++);
  return t;
}
inline constexpr OrderIndex ORDER = order_index();

// The least search takes the bounds of a group's planes in passes of at
// most BOUND_ROOM doubles of rows: several planes of a block, when they fit.
inline constexpr int BOUND_ROOM = 8192;
// The planes of a pass for n vertices.
constexpr int pass_planes(int n) {
  const int fit = BOUND_ROOM / ((n - 2) * n), planes = n * (n - 1);
  return fit < 1 ? 1 : fit < planes ? fit : planes;
}
// The most planes (or rows) of a pass, for any number of vertices.
constexpr int pass_most(bool rows) {
  int most = 0;
  for (int n = 4; n <= MAXP; ++n) most = std::max(most, pass_planes(n) * (rows ? n - 2 : 1));
  return most;
}
}  // namespace detail

// The work storage of a pass of the least search, in the workspace of the
// thread that runs it: the bounds of its rows, their least and its planes.
struct LeastRoom {
  double lb[detail::BOUND_ROOM];
  double least[detail::pass_most(true)];
  lanes::Plane planes[detail::pass_most(false)];
};

// Number of doubles in the whole table for `mef`: floor(mef/4) groups of
// mef^4.
std::int64_t bound_size(int mef);

// Singular-value sums that the whole table takes for `mef`.
std::int64_t fill_sums(int mef);

// The kernel of the table: lanes::best() unless a test or a benchmark chose
// another. SCALAR takes suml entry by entry.
void use_kernel(lanes::Kernel k);
lanes::Kernel kernel();

// How a table is made: where the search reads it (ON_DEMAND, unless a test
// or a benchmark chose the other), or every entry exactly by the whole fill
// on construction (WHOLE), its bounds then the exact entries themselves.
// Both give the same exact entries and the same group least bit for bit.
enum TableMaking { ON_DEMAND = 0, WHOLE = 1 };
void use_table(TableMaking t);
TableMaking table_making();

class BoundTable {
 public:
  // The table of ws.pw against the point set q (a structure, or pw itself),
  // ws's cross terms made. With `reduce` the least entry of each group goes
  // into ws.MU and their sum into ws.D2MN[0] (else 0 for both); every entry
  // that could be the least is taken exactly, so a matrix that stops the
  // Jacobi iteration stops the run here. A failed reservation ends the run.
  BoundTable(Workspace& ws, const double (*q)[4], bool reduce);
  BoundTable(const BoundTable&) = delete;
  BoundTable& operator=(const BoundTable&) = delete;

  // The entries of group g with the vertices i1, i2, i3 at its first three
  // places, by the vertex v at its fourth (v distinct from the three): lb[v
  // - 1] is never above the entry, ex[v - 1] is the entry once bit v of done
  // is set.
  struct Entries {
    std::uint64_t done, valid;  // valid: the vertices distinct from i1, i2, i3
    double* lb;
    double* ex;
    int g, i1, i2, i3;
  };
  // The row, its bounds made when first read.
  Entries& row(int g, int i1, int i2, int i3) {
    Entries* p = rows_[row_index(g, i1, i2, i3)];
    return p ? *p : *make_row(g, i1, i2, i3);
  }
  // Makes the exact entries of the vertices of `want` (bits) that are not
  // made yet, and with them all the others of the row: one batch of the
  // lane kernel costs about as much for one entry as for all.
  void make(Entries& r, std::uint64_t want) {
    if (want & ~r.done) make_exact(r, r.valid & ~r.done);
  }
  // Makes the exact entries of the vertices (bits) want[k] of rows r[k],
  // k < count, that are not made yet, at once.
  void make(Entries* const* r, const std::uint64_t* want, int count);
  // The exact entry of vertex v.
  double exact(Entries& r, int v) {
    make(r, std::uint64_t(1) << v);
    return r.ex[v - 1];
  }

  // Whether the last group (mef a multiple of 4) is held by sets of four
  // vertices, the way the last four levels read it, instead of by rows.
  bool by_sets() const { return bool(sets_); }

  // by_sets(): the entries of the last group for the 24 orders of the four
  // vertices of `set` (bits 1..mef). With the vertices of the set in
  // increasing order at places 0..3, the order putting places a, b, c, d at
  // the group's four places is number order(a, b, c); lb, ex and done as in
  // a row, by that number, and least the least of the 24 bounds, NaN when
  // one of them is NaN.
  struct Orders {
    std::uint64_t set;
    std::uint32_t done;
    double least;
    double lb[24], ex[24];
  };
  static int order(int a, int b, int c) { return detail::ORDER.v[a][b][c]; }
  // Makes every exact entry of rows r[0..count) and sets o[0..count_o)
  // not made yet, in as few batches as they fill.
  void make_all(Entries* const* r, int count, Orders* const* o, int count_o);
  // The orders of a set, their bounds made when first read.
  Orders& orders(std::uint64_t set);
  // Makes the exact entries of `want` (bits by order number) not made yet,
  // and with them the set's others: one batch for all 24.
  void make(Orders& o, std::uint32_t want) {
    Orders* one = &o;
    if (want & ~o.done) make_all(nullptr, 0, &one, 1);
  }
  static constexpr std::uint32_t ALL_ORDERS = (std::uint32_t(1) << 24) - 1;
  double exact(Orders& o, int k) {
    make(o, std::uint32_t(1) << k);
    return o.ex[k];
  }

  // The row or set as made so far, or null when it has not been read
  // (tests).
  const Entries* made_row(int g, int i1, int i2, int i3) const {
    return rows_[row_index(g, i1, i2, i3)];
  }
  const Orders* made_set(std::uint64_t set) const;

  // Whether the least search left lower bounds of the least entry of every
  // block (group g, first vertex i1), plane (and second vertex i2) and row
  // (and third vertex i3) of the table, but for the last group when
  // by_sets(), which no gate reads; NaN where one of its entries has a NaN
  // bound. Never above the least of its entries.
  bool has_least_bounds() const { return bool(block_least_); }
  double block_least(int g, int i1) const { return block_least_[(g - 1) * n_ + (i1 - 1)]; }
  double plane_least(int g, int i1, int i2) const { return plane_least_[plane_index(g, i1, i2)]; }
  double row_least(int g, int i1, int i2, int i3) const {
    const std::int64_t k = row_index(g, i1, i2, i3);
    return saved_least_ ? saved_least_[k] : row_least_[k];
  }

 private:
  // Where plane (g, i1, i2) and row (g, i1, i2, i3) are in the tables of
  // every plane and every row.
  std::int64_t plane_index(int g, int i1, int i2) const {
    return (std::int64_t(g - 1) * n_ + (i1 - 1)) * n_ + (i2 - 1);
  }
  std::int64_t row_index(int g, int i1, int i2, int i3) const { return plane_index(g, i1, i2) * n_ + (i3 - 1); }

  struct Freed {
    void operator()(void* p) const { std::free(p); }
  };
  Workspace& ws_;
  const double (*q_)[4];
  const int n_, groups_;
  const lanes::Kernel kern_;
  std::unique_ptr<double[], Freed> whole_;    // WHOLE: every entry, groups of n^4
  std::unique_ptr<Entries*[], Freed> rows_;   // the row of (g, i1, i2, i3), null until made
  std::unique_ptr<Orders*[], Freed> sets_;    // by rank of the set, null until made
  // The least bounds, the rows' rounded down to single precision but in a
  // small table (saved_least_).
  std::unique_ptr<double[], Freed> block_least_, plane_least_;
  std::unique_ptr<float[], Freed> row_least_;
  ChunkStore chunks_;  // the rows and sets made
  // A small table: the bounds of every row, saved from the least search,
  // group by group, each group's rows in fill order (saved_row).
  double* saved_lb_ = nullptr;
  double* saved_least_ = nullptr;  // and the least bound of each row, by row_index (Inf for none)
  double* fill_least_ = nullptr;   // and again in fill order
  bool last_saved_ = false;        // the last group's too, held by sets
  std::int64_t saved_row(int g, int i1, int i2, int i3) const {
    const int n = n_;
    const std::int64_t plane = std::int64_t(i1 - 1) * (n - 1) + (i2 - 1 - (i2 > i1));
    return (std::int64_t(g - 1) * n * (n - 1) + plane) * (n - 2) + (i3 - 1 - (i3 > i1) - (i3 > i2));
  }
  // The set whose 24 matrices (and their denominators) are in lanes 0..23
  // of the workspace's batch of made entries, as its bounds left them; 0
  // when none.
  std::uint64_t batch_set_ = 0;
  double batch_den_[24];
  // The reference vertices by coordinate, for the rows of the lane kernels.
  double px_[MAXP], py_[MAXP], pz_[MAXP];

  double* take(std::int64_t doubles) { return chunks_.take(doubles); }
  // The rows and sets (bounds_rows.cpp).
  Entries* make_row(int g, int i1, int i2, int i3);
  Entries* new_row(int g, int i1, int i2, int i3, double* lb);
  lanes::Row row_of(int g, int i1, int i2, int i3) const;
  void set_matrices(std::uint64_t set, lanes::Batch& b, int first, double* den) const;
  // Their exact entries (bounds_exact.cpp).
  void make_exact(Entries& r, std::uint64_t want);
  // The whole fill (bounds_whole.cpp).
  void fill_whole(bool reduce);
  // The least search (bounds_least.cpp).
  void find_least();
  int bound_pass(int g, int& p, int last, bool save, double*& lb, double*& least, double& low);
  void least_of_planes(int g, int first, int last, double& mu);
  void take_saved(bounds::ExactBatch& exact, int g, bool second, double above, double upto);
  void least_by_sets(double& mu);
};

}  // namespace korva::match
