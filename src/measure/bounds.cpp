// The lower-bound table: the choices of tests and benchmarks, its sizes,
// and its construction. A table is made where the search reads it: the
// least entry of each group from the entry bounds (bounds_least.cpp), its
// rows and sets when first read (bounds_rows.cpp), its exact entries in
// batches (bounds_exact.cpp); or whole, for tests and benchmarks to hold
// the others to (bounds_whole.cpp).
#include "measure/bounds.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "measure/bounds_parts.h"
#include "measure/search.h"
#include "state/failure.h"

namespace korva::match {

namespace {

std::atomic<int> kernel_choice{-1};  // -1: the widest the CPU has
std::atomic<int> table_choice{ON_DEMAND};

inline double sq_norm(const double* p) { return p[1] * p[1] + p[2] * p[2] + p[3] * p[3]; }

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
    sets_.reset(static_cast<Orders**>(std::calloc(std::size_t(bounds::BIN.c[n][4]), sizeof(Orders*))));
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
      if (!block_least_ || !plane_least_) fail_memory("lower-bound table of the matching search");
      find_least();
    }
  }
  for (int g = 1; g <= groups_; ++g) ws.D2MN[0] += ws.MU[g];
}

}  // namespace korva::match
