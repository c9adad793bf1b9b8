// The matching search on one CPU, node by node (each complete matching's
// singular-value sum taken as it is reached) against batched (matchings
// queued, the sums of those that can be taken found together by the widest
// lane kernel, the last four vertices bounded at once); both give the same
// results bit for bit.
//   BM_search_alone: the searches of a run alone, each measure's group
//     least found outside the timing (the rows of its bound table are made
//     by the search, as it reads them).
//   BM_search_run: whole runs of the program, the fill, reading and writing
//     included.
// On the workloads
//   12 vertices: 16 distorted structures against the 13 twelve-vertex shapes,
//   8 vertices: 200 distorted structures against the 13 eight-vertex shapes,
//   6 vertices: 2000 distorted structures against the 5 six-vertex shapes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "measure/lanes.h"
#include "measure/measure.h"
#include "measure/search.h"
#include "programs.h"
#include "reference/reference.h"
#include "state/cominfo.h"
#include "state/topology.h"
#include "state/workers.h"

namespace {

using namespace korva;

// One CPU and the widest kernel, with traversal t; the label names it.
void set_traversal(benchmark::State& state, match::Traversal t) {
  workers::limit(1);
  match::use_kernel(lanes::best());
  match::use_traversal(t);
  state.SetLabel(t == match::NODE_BY_NODE ? "node by node" : "batched");
}

void reset_traversal() {
  match::use_traversal(match::BATCHED);
  workers::limit(0);
}

// The coordinates of the structures of bench::structures as the program
// reads them, n vertices and the central atom per structure.
std::vector<double> structure_coordinates(int n, int count) {
  std::istringstream in(bench::structures(n, count, 7));
  std::vector<double> xyz;
  std::string label, symbol;
  while (in >> label)
    for (int i = 0; i <= n; ++i) {
      double x, y, z;
      in >> symbol >> x >> y >> z;
      xyz.insert(xyz.end(), {x, y, z});
    }
  return xyz;
}

void BM_search_alone(benchmark::State& state, int n, int count, int shapes) {
  set_traversal(state, match::Traversal(state.range(0)));
  reset_cominfo();
  Cominfo& c = cominfo;
  c.nl = n, c.mt = 1, c.m = n + 1, c.mnf = n, c.mef = n, c.nid = shapes;
  c.ilbl = true;
  c.iwap = c.iwaq = -1;
  get_topology();
  for (int s = 1; s <= shapes; ++s) {
    c.idw = s;
    c.idl[s] = s;
    ideal_str(0);  // the shape, normalised, with its symmetry permutations
  }
  const std::vector<double> xyz = structure_coordinates(n, count);
  match::Workspace& ws = match::workspace();
  for (auto _ : state) {
    std::chrono::duration<double> searching{0};
    for (int k = 0; k < count; ++k) {
      for (int i = 1; i <= c.m; ++i)
        for (int a = 1; a <= 3; ++a) c.q0[i][a] = xyz[std::size_t((k * c.m + i - 1) * 3 + a - 1)];
      anl_geometry(1);
      for (int s = 1; s <= shapes; ++s) {
        for (int i = 1; i <= c.m; ++i)
          for (int a = 1; a <= 3; ++a) ws.pw[i][a] = c.p0[s][i][a];
        match::cross_terms(ws, c.qn);
        match::BoundTable t(ws, c.qn, true);
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(match::search(ws, t, match::FIND_BEST, s));
        searching += std::chrono::steady_clock::now() - t0;
      }
    }
    state.SetIterationTime(searching.count());
  }
  reset_traversal();
}

void BM_search_run(benchmark::State& state, int n, int count, int shapes) {
  set_traversal(state, match::Traversal(state.range(0)));
  const std::string text = bench::run_input(n, count, shapes);
  for (auto _ : state) bench::run_program(text);
  reset_traversal();
}

#define SIDE_BY_SIDE(bm, name, n, count, shapes, unit)                                    \
  BENCHMARK_CAPTURE(bm, name, n, count, shapes)->Arg(match::NODE_BY_NODE)->Arg(match::BATCHED)->Unit(unit)
SIDE_BY_SIDE(BM_search_alone, twelve_vertices_16x13, 12, 16, 13, benchmark::kSecond)->UseManualTime()->Iterations(1);
SIDE_BY_SIDE(BM_search_alone, eight_vertices_200x13, 8, 200, 13, benchmark::kMillisecond)->UseManualTime();
SIDE_BY_SIDE(BM_search_alone, six_vertices_2000x5, 6, 2000, 5, benchmark::kMillisecond)->UseManualTime();
SIDE_BY_SIDE(BM_search_run, twelve_vertices_16x13, 12, 16, 13, benchmark::kSecond)->Iterations(1);
SIDE_BY_SIDE(BM_search_run, eight_vertices_200x13, 8, 200, 13, benchmark::kMillisecond);
SIDE_BY_SIDE(BM_search_run, six_vertices_2000x5, 6, 2000, 5, benchmark::kMillisecond);

}  // namespace
