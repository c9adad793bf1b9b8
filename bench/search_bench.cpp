// The matching search on one CPU, node by node (each complete matching's
// singular-value sum taken as it is reached) against batched (the sums of
// queued matchings taken together by the widest lane kernel, the last four
// vertices bounded at once), in whole runs of the program; both write the
// same files bit for bit.
//   12 vertices: 16 distorted structures against the 13 twelve-vertex shapes.
//   8 vertices: 200 distorted structures against the 13 eight-vertex shapes.
//   6 vertices: 2000 distorted structures against the 5 six-vertex shapes.
#include <benchmark/benchmark.h>

#include <string>

#include "measure/lanes.h"
#include "measure/search.h"
#include "programs.h"
#include "state/workers.h"

namespace {

using namespace korva;

void BM_search_one_cpu(benchmark::State& state, int n, int count, int shapes) {
  const auto t = match::Traversal(state.range(0));
  const std::string text = bench::run_input(n, count, shapes);
  workers::limit(1);
  match::use_kernel(lanes::best());
  match::use_traversal(t);
  for (auto _ : state) bench::run_program(text);
  match::use_traversal(match::BATCHED);
  workers::limit(0);
  state.SetLabel(t == match::NODE_BY_NODE ? "node by node" : "batched");
}
BENCHMARK_CAPTURE(BM_search_one_cpu, twelve_vertices_16x13, 12, 16, 13)
    ->Arg(match::NODE_BY_NODE)->Arg(match::BATCHED)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_search_one_cpu, eight_vertices_200x13, 8, 200, 13)
    ->Arg(match::NODE_BY_NODE)->Arg(match::BATCHED)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_search_one_cpu, six_vertices_2000x5, 6, 2000, 5)
    ->Arg(match::NODE_BY_NODE)->Arg(match::BATCHED)->Unit(benchmark::kMillisecond);

}  // namespace
