// The suml lanes kernel for AVX2: four matrices in the lanes of an __m256d.
// Built with -mavx2; see lanes_kernel.h for what this file may contain.
#include <immintrin.h>

#include "measure/lanes_kernel.h"

namespace korva::lanes {
namespace {

struct Avx2 {
  using V = __m256d;
  using M = __m256d;  // all ones in a lane that is set
  static constexpr int W = 4;
  static __m256i first(int n) { return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_setr_epi64x(0, 1, 2, 3)); }
  static V set(double x) { return _mm256_set1_pd(x); }
  static V load(const double* p, int n) { return n == W ? _mm256_loadu_pd(p) : _mm256_maskload_pd(p, first(n)); }
  static void store(double* p, V x, int n) {
    if (n == W)
      _mm256_storeu_pd(p, x);
    else
      _mm256_maskstore_pd(p, first(n), x);
  }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V div(V a, V b) { return _mm256_div_pd(a, b); }
  static V sqrt(V a) { return _mm256_sqrt_pd(a); }
  static V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
  static M not_le(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_NLE_UQ); }
  static M gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static V select(M m, V a, V b) { return _mm256_blendv_pd(b, a, m); }
  static M either(M a, M b) { return _mm256_or_pd(a, b); }
  static bool any(M m) { return _mm256_movemask_pd(m) != 0; }
  static unsigned bits(M m) { return unsigned(_mm256_movemask_pd(m)); }
};

}  // namespace

const detail::Kernels detail::AVX2_KERNELS = kernels_of<Avx2>();

}  // namespace korva::lanes
