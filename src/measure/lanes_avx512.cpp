// The suml lanes kernel for AVX-512F: eight matrices in the lanes of an
// __m512d. Built with -mavx512f (no other AVX-512 subset); see lanes_kernel.h
// for what this file may contain.
#include <immintrin.h>

#include "measure/lanes_kernel.h"

namespace korva::lanes {
namespace {

struct Avx512 {
  using V = __m512d;
  using M = __mmask8;
  static constexpr int W = 8;
  static M first(int n) { return M((1u << n) - 1); }
  static V set(double x) { return _mm512_set1_pd(x); }
  static V load(const double* p, int n) { return _mm512_maskz_loadu_pd(first(n), p); }
  static void store(double* p, V x, int n) { _mm512_mask_storeu_pd(p, first(n), x); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V div(V a, V b) { return _mm512_div_pd(a, b); }
  // All lanes through the masked form: GCC 12's _mm512_sqrt_pd warns of its
  // own undefined pass-through operand.
  static V sqrt(V a) { return _mm512_mask_sqrt_pd(a, M(0xff), a); }
  static V abs(V a) { return _mm512_abs_pd(a); }
  static M not_le(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_NLE_UQ); }
  static M gt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  static V select(M m, V a, V b) { return _mm512_mask_blend_pd(m, b, a); }
  static M either(M a, M b) { return M(a | b); }
  static bool any(M m) { return m != 0; }
};

}  // namespace

const detail::Kernels detail::AVX512_KERNELS = kernels_of<Avx512>();

}  // namespace korva::lanes
