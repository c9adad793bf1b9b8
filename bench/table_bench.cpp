// Whole runs of this build's program beside those of an earlier build (the
// binary named by the environment variable KORVA_BASELINE; without it only
// this build runs), each as its own process on the same input:
//   on one CPU, the workloads of a database search
//     12 vertices: 16 distorted structures against the 13 twelve-vertex shapes,
//     8 vertices: 200 distorted structures against the 13 eight-vertex shapes,
//     6 vertices: 2000 distorted structures against the 5 six-vertex shapes;
//   on every CPU, a %path set-up of 60 vertices: two references of the
//     same 60 random points, the second shaken a little, and three
//     structures near them, with its largest resident size (peak_MiB).
// To build the earlier binary, say of commit C, beside this tree:
//   git worktree add /tmp/korva-C C
//   cmake -S /tmp/korva-C -B /tmp/korva-C/build -DKORVA_BUILD_TESTS=OFF
//   cmake --build /tmp/korva-C/build --target korva
//   KORVA_BASELINE=/tmp/korva-C/build/korva build/korva_bench --benchmark_filter=BM_table
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "programs.h"

namespace {

using namespace korva;

enum Build { BASELINE = 0, THIS = 1 };

// The binary of build b, or empty (the benchmark is then skipped).
std::string binary(benchmark::State& state, Build b) {
  const std::string bin = b == THIS ? bench::this_binary() : bench::baseline_binary();
  if (bin.empty()) state.SkipWithError("no KORVA_BASELINE binary to set beside this build");
  std::string label = b == THIS ? "this build" : "baseline ";
  if (b != THIS) label += bin;
  state.SetLabel(label);
  return bin;
}

void BM_table_run(benchmark::State& state, int n, int count, int shapes) {
  const std::string bin = binary(state, Build(state.range(0)));
  if (bin.empty()) return;
  const std::string text = bench::run_input(n, count, shapes);
  for (auto _ : state) bench::run_binary(bin, text, 1);
}

// The input and the reference file of the 60-vertex %path set-up.
std::pair<std::string, std::string> sixty_path() {
  std::mt19937 rng(60);
  std::uniform_real_distribution<double> u(-1, 1);
  double p[60][3];
  for (auto& x : p)
    for (double& c : x) c = u(rng);
  char line[128];
  std::string ref;
  for (const double shake : {0.0, 0.01}) {
    ref += shake == 0 ? "RND60A\nRandom sixty\nC1\n" : "RND60B\nRandom sixty, shaken\nC1\n";
    for (const auto& x : p) {
      std::snprintf(line, sizeof line, "%.8f %.8f %.8f\n", x[0] + shake * u(rng), x[1] + shake * u(rng),
                    x[2] + shake * u(rng));
      ref += line;
    }
    ref += "0 0 0\n";
  }
  std::string dat = "%path\n%fixperm 0\n%reference w\n60 61\n0 0\n";
  for (int k = 0; k < 3; ++k) {
    std::snprintf(line, sizeof line, "B%d\n", k);
    dat += line;
    for (const auto& x : p) {
      std::snprintf(line, sizeof line, "O %.6f %.6f %.6f\n", 2 * x[0] + 0.05 * u(rng), 2 * x[1] + 0.05 * u(rng),
                    2 * x[2] + 0.05 * u(rng));
      dat += line;
    }
    dat += "Fe 0 0 0\n";
  }
  return {dat, ref};
}

void BM_table_sixty_path(benchmark::State& state) {
  const std::string bin = binary(state, Build(state.range(0)));
  if (bin.empty()) return;
  const auto [dat, ref] = sixty_path();
  long peak = 0;
  for (auto _ : state) {
    const bench::BinaryRun r = bench::run_binary(bin, dat, 0, false, {{"w.ref", ref}});
    if (r.peak_kib > peak) peak = r.peak_kib;
  }
  state.counters["peak_MiB"] = double(peak) / 1024;
}

#define SIDE_BY_SIDE(name, n, count, shapes, unit) \
  BENCHMARK_CAPTURE(BM_table_run, name, n, count, shapes)->Arg(BASELINE)->Arg(THIS)->Unit(unit)->UseRealTime()
SIDE_BY_SIDE(twelve_vertices_16x13_one_cpu, 12, 16, 13, benchmark::kSecond)->Iterations(2);
SIDE_BY_SIDE(eight_vertices_200x13_one_cpu, 8, 200, 13, benchmark::kMillisecond);
SIDE_BY_SIDE(six_vertices_2000x5_one_cpu, 6, 2000, 5, benchmark::kMillisecond);
BENCHMARK(BM_table_sixty_path)->Arg(BASELINE)->Arg(THIS)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace
