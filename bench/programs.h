// Whole runs of the program for the benchmarks: structure blocks made from
// a seeded generator, and the program run on them in a scratch folder.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "state/cominfo.h"

namespace korva::bench {

// n points spread over a sphere, turned, stretched and shaken a little:
// structures that none of the reference shapes fits exactly.
inline std::string structures(int n, int count, unsigned seed) {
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

// The input of a run: `count` structures of n vertices with a central atom,
// measured against the catalogue shapes 1..shapes.
inline std::string run_input(int n, int count, int shapes) {
  std::string s = std::to_string(n);
  s += ' ';
  s += std::to_string(n + 1);
  s += "\n1";
  for (int k = 2; k <= shapes; ++k) {
    s += ' ';
    s += std::to_string(k);
  }
  s += '\n';
  return s + structures(n, count, 7);
}

// Runs the program on `text` as name.dat in a scratch folder, with its
// standard output thrown away.
inline void run_program(const std::string& text) {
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

// The program binary built beside this benchmark.
inline std::string this_binary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "korva").string();
}

// The binary of an earlier build to set beside this one, from the
// environment variable KORVA_BASELINE; empty when it is not set.
inline std::string baseline_binary() {
  const char* b = std::getenv("KORVA_BASELINE");
  return b ? b : "";
}

// What a run of run_binary left: its folder (when kept) and its largest
// resident size.
struct BinaryRun {
  std::filesystem::path dir;
  long peak_kib = 0;
};

// Runs `binary` on `text` as name.dat in a scratch folder (with the files
// of `extra`, name and text), as its own process, its standard output
// thrown away. With `cpus` > 0 it runs on the first `cpus` CPUs of this
// process, else on all of them. The reports are left in the folder when
// `keep` is set (the caller removes it), else removed.
inline BinaryRun run_binary(const std::string& binary, const std::string& text, int cpus = 0, bool keep = false,
                            const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  char tmpl[] = "/tmp/korva-bench-XXXXXX";
  BinaryRun run{::mkdtemp(tmpl)};
  std::ofstream(run.dir / "w.dat") << text;
  for (const auto& [name, content] : extra) std::ofstream(run.dir / name) << content;
  cpu_set_t mask, first;
  CPU_ZERO(&first);
  if (cpus > 0 && ::sched_getaffinity(0, sizeof mask, &mask) == 0)
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cpus; ++c)
      if (CPU_ISSET(c, &mask)) CPU_SET(c, &first), ++taken;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    if (cpus > 0) ::sched_setaffinity(0, sizeof first, &first);
    if (::chdir(run.dir.c_str()) != 0) ::_exit(127);
    ::execl(binary.c_str(), binary.c_str(), "w", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  rusage use{};
  ::wait4(pid, &status, 0, &use);
  run.peak_kib = use.ru_maxrss;
  if (!keep) std::filesystem::remove_all(run.dir);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return run;
}

}  // namespace korva::bench
