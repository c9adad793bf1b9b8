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
  static unsigned bits(M m) { return m; }
  using I = __m512i;
  static I iload(const std::int64_t* p) { return _mm512_loadu_si512(p); }
  static V lookup(V lo, V hi, I i) { return _mm512_permutex2var_pd(lo, i, hi); }
  static I ilookup(I lo, I hi, I i) { return _mm512_permutex2var_epi64(lo, i, hi); }
  static I others(int from, int l, int h) {
    const I one = _mm512_set1_epi64(1);
    I v = _mm512_add_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi64(from));
    v = _mm512_mask_add_epi64(v, _mm512_cmpge_epi64_mask(v, _mm512_set1_epi64(l)), v, one);
    return _mm512_mask_add_epi64(v, _mm512_cmpge_epi64_mask(v, _mm512_set1_epi64(h)), v, one);
  }
  static V expand(V x, M m, const double* p) { return _mm512_mask_expandloadu_pd(x, m, p); }
  static V min(V a, V b) { return _mm512_mask_min_pd(a, M(0xff), a, b); }
  // The halves, the quarters and the pairs of lanes swapped in turn.
  static double least(V x) {
    x = min(x, _mm512_mask_shuffle_f64x2(x, M(0xff), x, x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = min(x, _mm512_mask_shuffle_f64x2(x, M(0xff), x, x, _MM_SHUFFLE(2, 3, 0, 1)));
    x = min(x, _mm512_mask_permute_pd(x, M(0xff), x, 0x55));
    return _mm512_cvtsd_f64(x);
  }
};

}  // namespace

const detail::Kernels detail::AVX512_KERNELS = kernels_of<Avx512>();

}  // namespace korva::lanes
