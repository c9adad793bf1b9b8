// Whole runs of the program for the benchmarks: structure blocks made from
// a seeded generator, and the program run on them in a scratch folder.
#pragma once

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

}  // namespace korva::bench
