// Choice of the suml lanes kernel and the scalar one. The vector kernels are
// built only when the compiler has their instruction set (KORVA_LANES_AVX2,
// KORVA_LANES_AVX512) and run only when the CPU and the OS support it.
#include "measure/lanes.h"

#include "measure/measure.h"

namespace korva::lanes {

namespace {

struct Features {
  bool avx2 = false, avx512 = false;
};

Features detect() {
  Features f;
  __builtin_cpu_init();
#ifdef KORVA_LANES_AVX2
  f.avx2 = __builtin_cpu_supports("avx2");
#endif
#ifdef KORVA_LANES_AVX512
  f.avx512 = __builtin_cpu_supports("avx512f");
#endif
  return f;
}

const Features& features() {
  static const Features f = detect();
  return f;
}

bool suml_scalar(const Batch& b, int n, double* out) {
  for (int k = 0; k < n; ++k) {
    double H[3][3];
    b.get(k, H);
    if (!suml_converges(H, out[k])) return false;
  }
  return true;
}

}  // namespace

bool supported(Kernel k) {
  switch (k) {
    case SCALAR:
      return true;
    case AVX2:
      return features().avx2;
    case AVX512:
      return features().avx512;
  }
  return false;
}

Kernel best() {
  static const Kernel k = supported(AVX512) ? AVX512 : supported(AVX2) ? AVX2 : SCALAR;
  return k;
}

void suml_batch(Kernel kern, const Batch& b, int n, double* out) {
  if (!suml_batch_converges(kern, b, n, out)) not_converged();
}

bool suml_batch_converges(Kernel kern, const Batch& b, int n, double* out) {
  if (!supported(kern)) kern = SCALAR;
  switch (kern) {
#ifdef KORVA_LANES_AVX2
    case AVX2:
      return detail::suml_avx2(b, n, out);
#endif
#ifdef KORVA_LANES_AVX512
    case AVX512:
      return detail::suml_avx512(b, n, out);
#endif
    default:
      return suml_scalar(b, n, out);
  }
}

}  // namespace korva::lanes
