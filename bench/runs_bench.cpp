// Whole runs of the program on the workloads of a database search, each
// measured as the sequential scalar run (one thread, the scalar singular-value
// routine) and on the whole machine (every CPU of the affinity mask, the
// widest lane kernel): the two give the same files bit for bit.
//   8 vertices: 200 distorted structures against the 13 eight-vertex shapes.
//   12 vertices: 16 distorted structures against the 13 twelve-vertex shapes.
//   60 vertices: the bound-table fill of the %path set-up (1.5 GB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "driver/driver.h"
#include "measure/lanes.h"
#include "measure/measure.h"
#include "measure/search.h"
#include "state/cominfo.h"
#include "state/topology.h"
#include "state/workers.h"

namespace {

using namespace korva;

enum Mode { SEQUENTIAL_SCALAR = 0, WHOLE_MACHINE = 1 };

void set_mode(Mode mode) {
  workers::limit(mode == SEQUENTIAL_SCALAR ? 1 : 0);
  match::use_kernel(mode == SEQUENTIAL_SCALAR ? lanes::SCALAR : lanes::best());
}

// n points spread over a sphere, turned, stretched and shaken a little:
// structures that none of the reference shapes fits exactly.
std::string structures(int n, int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::string s;
  char line[96];
  for (int k = 1; k <= count; ++k) {
    std::snprintf(line, sizeof line, "S%04d\n", k);
    s += line;
    for (int i = 0; i < n; ++i) {
      const double z = (2.0 * i + 1) / n - 1, r = std::sqrt(1 - z * z), t = 2.39996323 * i;
      std::snprintf(line, sizeof line, "O %.5f %.5f %.5f\n", 2 * r * std::cos(t) + 0.3 * u(rng),
                    2 * r * std::sin(t) + 0.3 * u(rng), 2 * z + 0.3 * u(rng));
      s += line;
    }
    s += "Fe 0 0 0\n";
  }
  return s;
}

// Runs the program on `text` as name.dat in a scratch folder, with its
// standard output thrown away.
void run_program(const std::string& text) {
  char tmpl[] = "/tmp/korva-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "w.dat") << text;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  std::fflush(stdout);
  const int out = ::dup(1), null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  reset_cominfo();
  char prog[] = "korva", name[] = "w";
  char* argv[] = {prog, name, nullptr};
  const int status = csm_korva(2, argv);
  ::dup2(out, 1);
  ::close(out);
  ::close(null);
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
  if (status != 0) std::abort();
}

void BM_run(benchmark::State& state, int n, int count) {
  const std::string text = std::to_string(n) + " " + std::to_string(n + 1) + "\n1 2 3 4 5 6 7 8 9 10 11 12 13\n" +
                           structures(n, count, 7);
  set_mode(Mode(state.range(0)));
  for (auto _ : state) run_program(text);
  set_mode(WHOLE_MACHINE);
  state.SetLabel(state.range(0) == SEQUENTIAL_SCALAR ? "sequential scalar" : "whole machine");
}
BENCHMARK_CAPTURE(BM_run, eight_vertices_200x13, 8, 200)
    ->Arg(SEQUENTIAL_SCALAR)->Arg(WHOLE_MACHINE)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_run, twelve_vertices_16x13, 12, 16)
    ->Arg(SEQUENTIAL_SCALAR)->Arg(WHOLE_MACHINE)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The bound-table fill of 60 vertices, as the %path set-up makes it.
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
  for (auto _ : state) {
    match::BoundTable t(c.mef);
    match::fill_bounds(ws, t, c.qn, true);
    benchmark::DoNotOptimize(t.t[0]);
  }
  set_mode(WHOLE_MACHINE);
  state.SetLabel(state.range(0) == SEQUENTIAL_SCALAR ? "sequential scalar" : "whole machine");
}
BENCHMARK(BM_fill_sixty)
    ->Arg(SEQUENTIAL_SCALAR)->Arg(WHOLE_MACHINE)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
