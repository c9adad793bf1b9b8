// Singular-value sums of many 3 x 3 matrices at once, in the vector lanes of
// the CPU. Every lane runs the same Jacobi steps in the same order as suml,
// so each result is bit for bit the one suml gives for that matrix.
#pragma once

#include <cstdint>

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

// One row of the bound table: for the reference vertices i = 0..n-1, the
// matrix A + p(i) (x) q with p(i) = (x[i], y[i], z[i]) (A and q row-major,
// 0-based), and its entry Q - s * s / (p3 + pmd[i]), s the sum of its
// singular values.
struct Row {
  double A[9];
  double q[3];
  const double *x, *y, *z, *pmd;
  double p3, Q;
  int n;  // at most BATCH

  // Matrix i (0-based), each product and sum rounded as the row kernels
  // round them.
  void matrix(int i, double (&H)[3][3]) const;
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

// out[i] = the entry of row r for vertex i, i = 0..r.n-1, bit for bit the
// value that suml gives; false when some matrix did not converge (out is
// then undefined).
bool row_entries(Kernel kern, const Row& r, double* out);

// The planes of one group of the bound table: what all their rows share.
// Row (i1, i2, i3) holds the matrices A2 + h3(i3) + p(i) (x) q of plane
// (i1, i2) for the reference vertices i = 0..n-1, as the rows of Row do.
struct Group {
  const double* h3;  // h3[9 * (v - 1) + e]: entry e of the block of vertex v, v = 1..n
  double q[3];
  const double *x, *y, *z, *pmd;
  double Q;
  int n;  // at most BATCH
};
// One plane: its first two vertices, the sum of their blocks and of their
// squared norms.
struct Plane {
  double A2[9];
  double p2;
  int i1, i2;
};

// The third vertex of row r of plane (i1, i2), r = 0..n-3: the r-th vertex
// (from 1) other than i1 and i2. Of internal linkage, so that each kernel
// file, built for its own instruction set, keeps its own copy.
static constexpr int third_vertex(int i1, int i2, int r) {
  const int lo = i1 < i2 ? i1 : i2, hi = i1 < i2 ? i2 : i1;
  int v = r + 1;
  if (v >= lo) ++v;
  if (v >= hi) ++v;
  return v;
}
static constexpr int third_vertex(const Plane& p, int r) { return third_vertex(p.i1, p.i2, r); }

// The bounds of the entries of every row of planes[0..count-1], the rows of
// a plane the vertices i3 other than i1 and i2 in increasing order, row j
// of them all into out[j * n .. j * n + n) with +Inf where i1, i2 or i3
// repeats, and least[j] their least (NaN when one of them is NaN).
void planes_bounds(Kernel kern, const Group& g, const Plane* planes, int count, double* out, double* least);

// Whether planes_bounds of kernel `kern` puts only the entries of distinct
// vertices in its lanes for groups of n vertices (else a row's repeated
// vertices take lanes too).
bool planes_packed(Kernel kern, int n);

// out[j * n + i] = a lower bound of the entry for vertex i of rows[j],
// never above it, j < count, all rows of one length n; NaN or -Inf where
// the matrix holds a NaN or its squares overflow.
void rows_bounds(Kernel kern, const Row* rows, int count, double* out);

// out[k] >= fl(s * s) for matrix k of b, k = 0..n-1, s what suml gives for
// it (when it converges); NaN or Inf where the matrix holds a NaN or its
// squares overflow.
void square_bounds(Kernel kern, const Batch& b, int n, double* out);

// Bit x of the result, x < n <= 32: whether the bound d + (e[x] - mu)
// passes thr, that is !(thr < d + (e[x] - mu)), each operation rounded as
// written (a NaN bound passes).
std::uint32_t passing(Kernel kern, const double* e, int n, double d, double mu, double thr);

namespace detail {
// The routines of one kernel. The vector kernels are each built in a file
// of its own for its instruction set; reach them only through the entry
// points above, which check that the CPU has it.
struct Kernels {
  bool (*suml)(const Batch& b, int n, double* out);  // false when some matrix did not converge
  bool (*row)(const Row& r, double* out);            // likewise
  void (*rows_bounds)(const Row* rows, int count, double* out);
  void (*square_bounds)(const Batch& b, int n, double* out);
  void (*planes_bounds)(const Group& g, const Plane* planes, int count, double* out, double* least);
  int packs_upto;  // planes_bounds packs the lanes of the entries up to this many vertices
  std::uint32_t (*passing)(const double* e, int n, double d, double mu, double thr);
};
extern const Kernels AVX2_KERNELS, AVX512_KERNELS;
}  // namespace detail

}  // namespace korva::lanes
