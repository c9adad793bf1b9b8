// Choice of the suml lanes kernel and the scalar one. The vector kernels are
// built only when the compiler has their instruction set (KORVA_LANES_AVX2,
// KORVA_LANES_AVX512) and run only when the CPU and the OS support it.
#include "measure/lanes.h"

#include <cmath>

#include "measure/lanes_kernel.h"
#include "measure/measure.h"

namespace korva::lanes {

namespace {

// Which vector instruction sets the CPU reports; a flag stays false when the build has no kernel
// for it.
struct Features {
  bool avx2 = false, avx512 = false;
};

Features detect() {
  Features f;
  // Readies the CPU data that __builtin_cpu_supports reads.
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
  // Detected once, on the first call; the language guarantees a single initialisation even when
  // several threads call at once.
  static const Features f = detect();
  return f;
}

// One lane: the entry bounds and the passing bounds of the scalar kernel by
// the same expressions.
struct Scalar {
  using V = double;
  using M = bool;
  static constexpr int W = 1;
  static V set(double x) { return x; }
  // A count of zero or less marks a lane past the end: load gives 0 and store writes nothing.
  static V load(const double* p, int n) { return n > 0 ? *p : 0; }
  static void store(double* p, V x, int n) {
    if (n > 0) *p = x;
  }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  static V div(V a, V b) { return a / b; }
  static V sqrt(V a) { return std::sqrt(a); }
  static V abs(V a) { return std::fabs(a); }
  static M gt(V a, V b) { return a > b; }
  // The mask as lane bits: one lane, so 0 or 1.
  static unsigned bits(M m) { return m; }
};

// Each entry is Q - s * s / (p3 + pmd[i]), with s from suml; the first matrix that does not
// converge returns false, leaving the entries before it written.
bool row_scalar(const Row& r, double* out) {
  for (int i = 0; i < r.n; ++i) {
    double H[3][3];
    r.matrix(i, H);
    double s;
    if (!suml_converges(H, s)) return false;
    out[i] = r.Q - s * s / (r.p3 + r.pmd[i]);
  }
  return true;
}

bool suml_scalar(const Batch& b, int n, double* out) {
  for (int k = 0; k < n; ++k) {
    double H[3][3];
    b.get(k, H);
    // Stops at the first matrix that does not converge; out[k] from there on is left unset.
    if (!suml_converges(H, out[k])) return false;
  }
  return true;
}

}  // namespace

// H = A + p q^T element by element; for example, H[0][1] = A[1] + x[i] * q[1].
void Row::matrix(int i, double (&H)[3][3]) const {
  const double p[3] = {x[i], y[i], z[i]};
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) H[a][b] = A[3 * a + b] + p[a] * q[b];
}

bool supported(Kernel k) {
  switch (k) {
    case SCALAR:
      return true;
    case AVX2:
      return features().avx2;
    case AVX512:
      return features().avx512;
  }
  // Reached only for a value outside the enum.
  return false;
}

Kernel best() {
  // Picks the widest kernel this CPU and build support, checked in order AVX512, AVX2, then
  // SCALAR.
  static const Kernel k = supported(AVX512) ? AVX512 : supported(AVX2) ? AVX2 : SCALAR;
  return k;
}

namespace {

// The routines of kernel k, SCALAR where this CPU or build lacks it.
const detail::Kernels& kernels(Kernel k) {
  // packs_upto is 0, so planes_packed with the scalar kernel is false for every group of one or
  // more vertices.
  static const detail::Kernels scalar = {&suml_scalar, &row_scalar, &rows_bounds_lanes<Scalar, BOUND_STEPS>,
                                         &square_bounds_lanes<Scalar, BOUND_STEPS>,
                                         &planes_bounds_lanes<Scalar, BOUND_STEPS>, 0, &passing_lanes<Scalar>};
  // Falls back to the scalar table, so callers may pass any kernel.
  if (!supported(k)) return scalar;
#ifdef KORVA_LANES_AVX2
  if (k == AVX2) return detail::AVX2_KERNELS;
#endif
#ifdef KORVA_LANES_AVX512
  if (k == AVX512) return detail::AVX512_KERNELS;
#endif
  return scalar;
}

}  // namespace

void suml_batch(Kernel kern, const Batch& b, int n, double* out) {
  // Ends the run on the first matrix that does not converge, through not_converged.
  if (!suml_batch_converges(kern, b, n, out)) not_converged();
}

bool suml_batch_converges(Kernel kern, const Batch& b, int n, double* out) { return kernels(kern).suml(b, n, out); }

bool row_entries(Kernel kern, const Row& r, double* out) { return kernels(kern).row(r, out); }

void rows_bounds(Kernel kern, const Row* rows, int count, double* out) { kernels(kern).rows_bounds(rows, count, out); }

void square_bounds(Kernel kern, const Batch& b, int n, double* out) { kernels(kern).square_bounds(b, n, out); }

void planes_bounds(Kernel kern, const Group& g, const Plane* planes, int count, double* out, double* least) {
  kernels(kern).planes_bounds(g, planes, count, out, least);
}

bool planes_packed(Kernel kern, int n) { return n <= kernels(kern).packs_upto; }

std::uint32_t passing(Kernel kern, const double* e, int n, double d, double mu, double thr) {
  return kernels(kern).passing(e, n, d, mu, thr);
}

}  // namespace korva::lanes
