// Timings of the measure engine: the singular-value sum (one at a time and
// in batches through each lanes kernel), the bound-table fill and a whole
// measure of a distorted icosahedron.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "measure/lanes.h"
#include "measure/measure.h"
#include "measure/search.h"
#include "state/cominfo.h"
#include "state/topology.h"
#include "state/workers.h"

namespace {

using namespace korva;

void set_problem(int nl) {
  reset_cominfo();
  Cominfo& c = cominfo;
  c.nl = nl, c.mt = 0, c.m = nl, c.mnf = nl, c.mef = nl;
  c.ilbl = true;
  get_topology();
  c.iwap = c.iwaq = -1;
  c.idw = 1;
  c.nes = 1;
}

// Slot 1: the regular icosahedron with its symmetry permutations; qn: a
// distorted, renumbered copy.
void icosahedron_problem(unsigned seed) {
  set_problem(12);
  Cominfo& c = cominfo;
  const double f = (1 + std::sqrt(5.0)) / 2;
  int i = 0;
  for (double a : {-1.0, 1.0})
    for (double b : {-f, f}) {
      const double v[3][3] = {{0, a, b}, {a, b, 0}, {b, 0, a}};
      for (const auto& p : v) {
        ++i;
        for (int k = 1; k <= 3; ++k) c.p0[1][i][k] = p[k - 1];
      }
    }
  anl_geometry(0);
  equivper();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.25, 0.25);
  int order[12];
  for (int j = 0; j < 12; ++j) order[j] = j + 1;
  std::shuffle(order, order + 12, rng);
  for (int j = 1; j <= 12; ++j)
    for (int k = 1; k <= 3; ++k) c.q0[j][k] = c.p0[1][order[j - 1]][k] + u(rng);
  anl_geometry(1);
}

// The cross terms of icosahedron_problem(3), pw being slot 1, as the
// bound-table fill of csm uses them.
match::Workspace& icosahedron_cross_terms() {
  icosahedron_problem(3);
  Cominfo& c = cominfo;
  match::Workspace& ws = match::workspace();
  for (int i = 1; i <= c.m; ++i)
    for (int a = 1; a <= 3; ++a) ws.pw[i][a] = c.p0[1][i][a];
  match::cross_terms(ws, c.qn);
  return ws;
}

void BM_suml(benchmark::State& state) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-2, 2);
  double H[64][3][3];
  for (auto& m : H)
    for (auto& r : m)
      for (double& x : r) x = u(rng);
  int k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(suml(H[k]));
    k = (k + 1) & 63;
  }
}
BENCHMARK(BM_suml);

// One batch of 64 through lanes kernel state.range(0); the counter is the
// time per matrix, to set beside BM_suml.
void run_batches(benchmark::State& state, const lanes::Batch& b) {
  const auto kern = lanes::Kernel(state.range(0));
  if (!lanes::supported(kern)) {
    state.SkipWithError("kernel not supported by this CPU or build");
    return;
  }
  double out[lanes::BATCH];
  for (auto _ : state) {
    lanes::suml_batch(kern, b, lanes::BATCH, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.counters["per_matrix"] =
      benchmark::Counter(lanes::BATCH, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The matrices of BM_suml.
void BM_suml_batch(benchmark::State& state) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-2, 2);
  lanes::Batch b;
  for (int k = 0; k < lanes::BATCH; ++k)
    for (auto& e : b.h) e[k] = u(rng);
  run_batches(state, b);
}
BENCHMARK(BM_suml_batch)->Arg(lanes::SCALAR)->Arg(lanes::AVX2)->Arg(lanes::AVX512);

// 64 matrices of the 12-vertex bound-table fill: the last point runs over
// the vertices left after three fixed ones, for several such triples.
void BM_suml_batch_bounds(benchmark::State& state) {
  const match::Workspace& ws = icosahedron_cross_terms();
  lanes::Batch b;
  int k = 0;
  for (int i3 = 3; k < lanes::BATCH; ++i3)
    for (int i4 = 1; i4 <= 12 && k < lanes::BATCH; ++i4) {
      if (i4 <= 2 || i4 == i3) continue;
      for (int x = 0; x < 9; ++x) {
        const int a = x / 3, y = x % 3;
        b.h[x][k] = ((ws.HI[1][1][a][y] + ws.HI[2][2][a][y]) + ws.HI[3][i3][a][y]) + ws.HI[4][i4][a][y];
      }
      ++k;
    }
  run_batches(state, b);
}
BENCHMARK(BM_suml_batch_bounds)->Arg(lanes::SCALAR)->Arg(lanes::AVX2)->Arg(lanes::AVX512);

// The bound table of a 12-vertex problem by kernel state.range(0) on
// state.range(1) threads (0: every CPU): the whole fill (35,640
// singular-value sums), or the least of each group from the entry bounds
// (state.range(2)).
void BM_fill_bounds_12(benchmark::State& state) {
  const auto kern = lanes::Kernel(state.range(0));
  if (!lanes::supported(kern)) {
    state.SkipWithError("kernel not supported by this CPU or build");
    return;
  }
  match::Workspace& ws = icosahedron_cross_terms();
  match::use_kernel(kern);
  workers::limit(int(state.range(1)));
  match::use_table(match::TableMaking(state.range(2)));
  for (auto _ : state) {
    match::BoundTable t(ws, cominfo.qn, true);
    benchmark::DoNotOptimize(ws.MU[1]);
  }
  match::use_table(match::ON_DEMAND);
  workers::limit(0);
  match::use_kernel(lanes::best());
  state.SetLabel(state.range(2) == match::WHOLE ? "whole" : "least only");
}
BENCHMARK(BM_fill_bounds_12)
    ->ArgsProduct({{lanes::SCALAR, lanes::AVX2, lanes::AVX512}, {1, 0}, {match::WHOLE, match::ON_DEMAND}})
    ->Unit(benchmark::kMillisecond);

// A whole csm(0): distorted icosahedron against the icosahedron, with its
// 120 symmetry permutations.
void BM_csm_icosahedron(benchmark::State& state) {
  icosahedron_problem(unsigned(state.range(0)));
  double v = 0;
  for (auto _ : state) {
    v = csm(0);
    benchmark::DoNotOptimize(v);
  }
  state.counters["measure"] = v;
}
BENCHMARK(BM_csm_icosahedron)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_equivper_icosahedron(benchmark::State& state) {
  icosahedron_problem(3);
  for (auto _ : state) equivper();
}
BENCHMARK(BM_equivper_icosahedron)->Unit(benchmark::kMillisecond);

}  // namespace
