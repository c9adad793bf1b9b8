// Timings of the measure engine: the singular-value sum, the bound-table
// fill and a whole measure of a distorted icosahedron.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "measure/measure.h"
#include "measure/search.h"
#include "state/cominfo.h"
#include "state/topology.h"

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

// The bound table of a 12-vertex problem: 35,640 singular-value sums.
void BM_fill_bounds_12(benchmark::State& state) {
  icosahedron_problem(3);
  Cominfo& c = cominfo;
  match::Workspace& ws = match::workspace();
  for (int i = 1; i <= c.m; ++i)
    for (int a = 1; a <= 3; ++a) ws.pw[i][a] = c.p0[1][i][a];
  match::BoundTable t(c.mef);
  match::cross_terms(ws, c.qn);
  for (auto _ : state) {
    match::fill_bounds(ws, t, c.qn, true);
    benchmark::DoNotOptimize(t.t[0]);
  }
  state.counters["suml_per_fill"] = 35640;
}
BENCHMARK(BM_fill_bounds_12)->Unit(benchmark::kMillisecond);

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
