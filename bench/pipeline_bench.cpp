// Whole runs of many small structures, the commonest run of a database
// search, each as its own process of the program binary: on one CPU and on
// every CPU of this process's affinity mask (run it under taskset -c 0-3
// for four), and, with KORVA_BASELINE naming the binary of an earlier
// build, that binary beside this one on the same input in the same run.
//   six_vertices_fullout: 20,000 six-vertex structures against the 5 six-vertex shapes, %fullout.
//   six_vertices: the same without the results file.
//   eight_vertices: 200 eight-vertex structures against the 13 eight-vertex shapes.
// The time shown is the run on every CPU; the counters give each run's
// seconds (the least of three), the parallel efficiency T1 / (n Tn) and
// this build's speed-up over the baseline on every CPU.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "programs.h"

namespace {

using korva::bench::baseline_binary;
using korva::bench::run_binary;
using korva::bench::run_input;
using korva::bench::this_binary;

// The least wall time of three runs of `binary` on `text`.
double seconds(const std::string& binary, const std::string& text) {
  double best = 1e300;
  for (int k = 0; k < 3; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    run_binary(binary, text);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// The CPUs of this process's affinity mask while it lives: all of them, or
// only the first.
class Cpus {
 public:
  explicit Cpus(bool one) {
    sched_getaffinity(0, sizeof all_, &all_);
    if (!one) return;
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int k = 0; k < CPU_SETSIZE; ++k)
      if (CPU_ISSET(k, &all_)) {
        CPU_SET(k, &first);
        break;
      }
    sched_setaffinity(0, sizeof first, &first);
  }
  ~Cpus() { sched_setaffinity(0, sizeof all_, &all_); }
  Cpus(const Cpus&) = delete;
  Cpus& operator=(const Cpus&) = delete;
  int count() const { return CPU_COUNT(&all_); }

 private:
  cpu_set_t all_;
};

// T1 and Tn of a binary, and its parallel efficiency.
struct Runs {
  double one = 0, all = 0, efficiency = 0;
};

Runs runs(const std::string& binary, const std::string& text) {
  Runs r;
  int n = 1;
  {
    const Cpus one(true);
    n = one.count();
    r.one = seconds(binary, text);
  }
  r.all = seconds(binary, text);
  r.efficiency = r.one / (n * r.all);
  return r;
}

void BM_small_structures(benchmark::State& state, int n, int count, int shapes, bool fullout) {
  const std::string text = (fullout ? "%fullout\n" : "") + run_input(n, count, shapes);
  const std::string base = baseline_binary();
  for (auto _ : state) {
    const Runs mine = runs(this_binary(), text);
    state.SetIterationTime(mine.all);
    state.counters["T1_s"] = mine.one;
    state.counters["Tn_s"] = mine.all;
    state.counters["efficiency"] = mine.efficiency;
    if (base.empty()) continue;
    const Runs theirs = runs(base, text);
    state.counters["base_T1_s"] = theirs.one;
    state.counters["base_Tn_s"] = theirs.all;
    state.counters["base_efficiency"] = theirs.efficiency;
    state.counters["speedup_n"] = theirs.all / mine.all;
  }
  state.SetLabel(base.empty() ? "this build (KORVA_BASELINE unset)" : "this build and the baseline");
}
BENCHMARK_CAPTURE(BM_small_structures, six_vertices_fullout, 6, 20000, 5, true)
    ->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_small_structures, six_vertices, 6, 20000, 5, false)
    ->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_small_structures, eight_vertices, 8, 200, 13, false)
    ->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
