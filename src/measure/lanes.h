// Singular-value sums of many 3 x 3 matrices at once, in the vector lanes of
// the CPU. Every lane runs the same Jacobi steps in the same order as suml,
// so each result is bit for bit the one suml gives for that matrix.
#pragma once

namespace korva::lanes {

inline constexpr int BATCH = 64;

// A batch of matrices in structure-of-arrays form: h[e][k] is entry e
// (row a, column b, 0-based: e = 3a + b) of matrix k.
struct alignas(64) Batch {
  double h[9][BATCH];

  // Matrix k (0-based indices) into the batch, and out of it.
  void put(int k, const double (&H)[3][3]) {
    for (int e = 0; e < 9; ++e) h[e][k] = H[e / 3][e % 3];
  }
  void get(int k, double (&H)[3][3]) const {
    for (int e = 0; e < 9; ++e) H[e / 3][e % 3] = h[e][k];
  }
};

enum Kernel { SCALAR = 0, AVX2 = 1, AVX512 = 2 };

// Whether this CPU (and this build) can run kernel k; SCALAR always can.
bool supported(Kernel k);

// The widest supported kernel, chosen once by the CPU's features.
Kernel best();

// out[k] = suml of matrix k of b, for k = 0..n-1 (n <= BATCH), computed by
// kernel `kern` (by SCALAR when `kern` is not supported). A matrix whose
// iteration does not converge stops the run with the message of suml.
void suml_batch(Kernel kern, const Batch& b, int n, double* out);

// The same, but a matrix whose iteration does not converge stops nothing:
// the result is then false and out undefined.
bool suml_batch_converges(Kernel kern, const Batch& b, int n, double* out);

namespace detail {
// The vector kernels, each in a file of its own built for its instruction
// set; reach them only through suml_batch_converges, which checks that the
// CPU has it. False when some matrix did not converge.
bool suml_avx2(const Batch& b, int n, double* out);
bool suml_avx512(const Batch& b, int n, double* out);
}  // namespace detail

}  // namespace korva::lanes
