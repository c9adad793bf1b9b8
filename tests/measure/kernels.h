// The lane kernels in the measure engine tests: which this CPU runs, their
// names, and the bit patterns their results are compared by.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "measure/lanes.h"

namespace korva {

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

inline const char* name(lanes::Kernel k) {
  return k == lanes::SCALAR ? "SCALAR" : k == lanes::AVX2 ? "AVX2" : "AVX512";
}

// Every kernel this CPU runs, the scalar one first.
inline std::vector<lanes::Kernel> kernels() {
  std::vector<lanes::Kernel> ks;
  for (lanes::Kernel k : {lanes::SCALAR, lanes::AVX2, lanes::AVX512})
    if (lanes::supported(k)) ks.push_back(k);
  return ks;
}

}  // namespace korva
