// Whole runs of the program on the workloads of a database search, each
// measured as the sequential scalar run (one thread, the scalar singular-value
// routine) and on the whole machine (every CPU of the affinity mask, the
// widest lane kernel): the two give the same files bit for bit.
//   8 vertices: 200 distorted structures against the 13 eight-vertex shapes.
//   12 vertices: 16 distorted structures against the 13 twelve-vertex shapes.
//   60 vertices: the whole bound-table fill of a %path set-up (1.5 GB).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "measure/lanes.h"
#include "measure/measure.h"
#include "measure/search.h"
#include "programs.h"
#include "state/cominfo.h"
#include "state/topology.h"
#include "state/workers.h"

namespace {

using namespace korva;
using bench::run_program;

enum Mode { SEQUENTIAL_SCALAR = 0, WHOLE_MACHINE = 1 };

void set_mode(Mode mode) {
  workers::limit(mode == SEQUENTIAL_SCALAR ? 1 : 0);
  match::use_kernel(mode == SEQUENTIAL_SCALAR ? lanes::SCALAR : lanes::best());
}

void BM_run(benchmark::State& state, int n, int count) {
  const std::string text = bench::run_input(n, count, 13);
  set_mode(Mode(state.range(0)));
  for (auto _ : state) run_program(text);
  set_mode(WHOLE_MACHINE);
  state.SetLabel(state.range(0) == SEQUENTIAL_SCALAR ? "sequential scalar" : "whole machine");
}
BENCHMARK_CAPTURE(BM_run, eight_vertices_200x13, 8, 200)
    ->Arg(SEQUENTIAL_SCALAR)->Arg(WHOLE_MACHINE)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_run, twelve_vertices_16x13, 12, 16)
    ->Arg(SEQUENTIAL_SCALAR)->Arg(WHOLE_MACHINE)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The whole bound-table fill of 60 vertices, as a %path set-up made it
// before its rows were made on demand.
void BM_fill_sixty(benchmark::State& state) {
  reset_cominfo();
  Cominfo& c = cominfo;
  c.nl = 60, c.mt = 1, c.m = 61, c.mnf = 60, c.mef = 60, c.ilbl = true;
  get_topology();
  c.iwap = c.iwaq = -1, c.idw = 1, c.nes = 1;
  std::mt19937 rng(60);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int i = 1; i <= 61; ++i)
    for (int a = 1; a <= 3; ++a) c.p0[1][i][a] = u(rng), c.q0[i][a] = u(rng);
  anl_geometry(0);
  anl_geometry(1);
  match::Workspace& ws = match::workspace();
  for (int i = 1; i <= c.m; ++i)
    for (int a = 1; a <= 3; ++a) ws.pw[i][a] = c.p0[1][i][a];
  match::cross_terms(ws, c.qn);
  set_mode(Mode(state.range(0)));
  match::use_table(match::WHOLE);
  for (auto _ : state) {
    match::BoundTable t(ws, c.qn, true);
    benchmark::DoNotOptimize(ws.MU[1]);
  }
  match::use_table(match::ON_DEMAND);
  set_mode(WHOLE_MACHINE);
  state.SetLabel(state.range(0) == SEQUENTIAL_SCALAR ? "sequential scalar" : "whole machine");
}
BENCHMARK(BM_fill_sixty)
    ->Arg(SEQUENTIAL_SCALAR)->Arg(WHOLE_MACHINE)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
