// The Jacobi iteration of suml in vector lanes, written once for every width,
// the lower bounds of bound-table entries, and the test of bounds against
// the walk's threshold. Include only from a file
// built for the instruction set of the traits it uses (after <immintrin.h>
// for vector traits). Everything here has internal linkage and calls
// nothing but intrinsics (a matrix that does not converge is reported to the
// caller, which stops the run or falls back), so no code of one instruction
// set can reach another file through the linker.
//
// A traits struct T supplies, for W = T::W lanes of doubles:
//   V, M                      vector and lane-mask types
//   set(x)                    every lane x
//   load(p, n)                p[0..n) into lanes 0..n-1, zeros beyond (n <= W)
//   store(p, x, n)            lanes 0..n-1 of x into p[0..n)
//   add, sub, mul, div, sqrt  lane by lane, correctly rounded
//   abs(x)                    x with the sign bit cleared
//   not_le(a, b)              !(a <= b): true where unordered
//   gt(a, b)                  a > b: false where unordered
//   select(m, a, b)           m ? a : b per lane
//   either(m, n), any(m)      lane-wise or; whether any lane is set
//   bits(m)                   the lanes set, lane j as bit j
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "measure/lanes.h"

namespace korva::lanes {
namespace {

// Fixed-point steps of the entry bounds (see square_bound): 0 takes the
// bound from the trace and the cross products alone; each step costs two
// square roots and brings the bound nearer the fixed point of f.
#ifndef KORVA_BOUND_STEPS
#define KORVA_BOUND_STEPS 1
#endif
constexpr int BOUND_STEPS = KORVA_BOUND_STEPS;

// Lanes of the Jacobi iteration: diagonal E[0..2] and off-diagonal F[0..2]
// of B = H^T H, F[c] coupling the two indices other than c (E[i], F[c] are
// E[i + 1], F[c + 1] of suml).
template <class T>
struct Pairs {
  typename T::V E[3], F[3];
};

// One Jacobi rotation of the pair (j, k) whose element is F[c], in the lanes
// where it is not already zero; each expression as in suml's rotation.
// Returns the lanes that rotated.
template <class T>
[[gnu::always_inline]] inline typename T::M rotate(Pairs<T>& p, int j, int k, int c) {
  using V = typename T::V;
  const V e = p.F[c];
  const auto r = T::not_le(T::mul(e, e), T::set(1e-20));  // a NaN is rotated
  // Where no lane rotates, every lane keeps its values: late sweeps, and
  // the last sweep that only finds the pairs zero, cost a test.
  if (!T::any(r)) return r;
  const V g = p.E[j], h = p.E[k], d = T::sub(g, h);
  const V o = T::add(T::sqrt(T::add(T::mul(d, d), T::mul(T::mul(T::set(4), e), e))), T::abs(d));
  // -2e/o is -(2e/o) bit for bit, and -1 * q is -q: one division.
  const V q = T::div(T::mul(T::set(2), e), o);
  const V t = T::select(T::gt(d, T::set(0)), q, T::mul(T::set(-1), q));
  const V cs = T::div(T::set(1), T::sqrt(T::add(T::set(1), T::mul(t, t)))), sn = T::mul(t, cs);
  const V cc = T::mul(cs, cs), ss = T::mul(sn, sn), cse = T::mul(T::mul(T::mul(T::set(2), cs), sn), e);
  p.E[j] = T::select(r, T::add(T::add(T::mul(cc, g), T::mul(ss, h)), cse), g);
  p.E[k] = T::select(r, T::sub(T::add(T::mul(cc, h), T::mul(ss, g)), cse), h);
  p.F[c] = T::select(r, T::set(0), e);
  const V a = p.F[j], b = p.F[k];
  p.F[j] = T::select(r, T::sub(T::mul(cs, a), T::mul(sn, b)), a);
  p.F[k] = T::select(r, T::add(T::mul(sn, a), T::mul(cs, b)), b);
  return r;
}

// The lanes of two vectors of T taken as one: every step is two
// independent instructions, which the CPU overlaps.
template <class T>
struct Twice {
  using U = typename T::V;
  using N = typename T::M;
  struct V {
    U a, b;
  };
  struct M {
    N a, b;
  };
  static constexpr int W = 2 * T::W;
  static int low(int n) { return n < T::W ? n : T::W; }
  static int high(int n) { return n > T::W ? n - T::W : 0; }
  static V set(double x) { return {T::set(x), T::set(x)}; }
  static V load(const double* p, int n) { return {T::load(p, low(n)), T::load(p + T::W, high(n))}; }
  static void store(double* p, V x, int n) {
    T::store(p, x.a, low(n));
    if (n > T::W) T::store(p + T::W, x.b, high(n));
  }
  static V add(V x, V y) { return {T::add(x.a, y.a), T::add(x.b, y.b)}; }
  static V sub(V x, V y) { return {T::sub(x.a, y.a), T::sub(x.b, y.b)}; }
  static V mul(V x, V y) { return {T::mul(x.a, y.a), T::mul(x.b, y.b)}; }
  static V div(V x, V y) { return {T::div(x.a, y.a), T::div(x.b, y.b)}; }
  static V sqrt(V x) { return {T::sqrt(x.a), T::sqrt(x.b)}; }
  static V abs(V x) { return {T::abs(x.a), T::abs(x.b)}; }
  static M not_le(V x, V y) { return {T::not_le(x.a, y.a), T::not_le(x.b, y.b)}; }
  static M gt(V x, V y) { return {T::gt(x.a, y.a), T::gt(x.b, y.b)}; }
  static V select(M m, V x, V y) { return {T::select(m.a, x.a, y.a), T::select(m.b, x.b, y.b)}; }
  static M either(M m, M k) { return {T::either(m.a, k.a), T::either(m.b, k.b)}; }
  static bool any(M m) { return T::any(T::either(m.a, m.b)); }
};

// The lanes of three vectors of T taken as one, for batches that fill
// three: a fourth would be swept for nothing.
template <class T>
struct Thrice {
  using U = typename T::V;
  using N = typename T::M;
  struct V {
    U a, b, c;
  };
  struct M {
    N a, b, c;
  };
  static constexpr int W = 3 * T::W;
  // The lanes of n that fall in vector k.
  static int part(int n, int k) {
    n -= k * T::W;
    return n < 0 ? 0 : n < T::W ? n : T::W;
  }
  static V set(double x) { return {T::set(x), T::set(x), T::set(x)}; }
  static V load(const double* p, int n) {
    return {T::load(p, part(n, 0)), T::load(p + T::W, part(n, 1)), T::load(p + 2 * T::W, part(n, 2))};
  }
  static void store(double* p, V x, int n) {
    T::store(p, x.a, part(n, 0));
    if (n > T::W) T::store(p + T::W, x.b, part(n, 1));
    if (n > 2 * T::W) T::store(p + 2 * T::W, x.c, part(n, 2));
  }
  static V add(V x, V y) { return {T::add(x.a, y.a), T::add(x.b, y.b), T::add(x.c, y.c)}; }
  static V sub(V x, V y) { return {T::sub(x.a, y.a), T::sub(x.b, y.b), T::sub(x.c, y.c)}; }
  static V mul(V x, V y) { return {T::mul(x.a, y.a), T::mul(x.b, y.b), T::mul(x.c, y.c)}; }
  static V div(V x, V y) { return {T::div(x.a, y.a), T::div(x.b, y.b), T::div(x.c, y.c)}; }
  static V sqrt(V x) { return {T::sqrt(x.a), T::sqrt(x.b), T::sqrt(x.c)}; }
  static V abs(V x) { return {T::abs(x.a), T::abs(x.b), T::abs(x.c)}; }
  static M not_le(V x, V y) { return {T::not_le(x.a, y.a), T::not_le(x.b, y.b), T::not_le(x.c, y.c)}; }
  static M gt(V x, V y) { return {T::gt(x.a, y.a), T::gt(x.b, y.b), T::gt(x.c, y.c)}; }
  static V select(M m, V x, V y) { return {T::select(m.a, x.a, y.a), T::select(m.b, x.b, y.b), T::select(m.c, x.c, y.c)}; }
  static M either(M m, M k) { return {T::either(m.a, k.a), T::either(m.b, k.b), T::either(m.c, k.c)}; }
  static bool any(M m) { return T::any(T::either(T::either(m.a, m.b), m.c)); }
};

// Singular-value sums of n matrices, W lanes to a group: make(k, m, H)
// gives the matrices k..k+m-1 (m <= W) in the lanes of H[0..8] (lanes past
// m hold finite matrices, whose results are not used), and put(k, m, s)
// takes their sums. False when some matrix did not converge within the 100
// sweeps (put is then not called). All groups share the sweep loop, so the
// chains of several groups overlap in the CPU. A group sweeps until none of
// its lanes rotates: a lane that has converged is left as it is by further
// sweeps.
template <class T, class Make, class Put>
[[gnu::always_inline]] inline bool jacobi_sums(int n, Make make, Put put) {
  using V = typename T::V;
  constexpr int W = T::W, NG = BATCH / W;
  const int ng = (n + W - 1) / W;
  Pairs<T> P[NG];
  bool live[NG];
  for (int g = 0; g < ng; ++g) {
    const int k = g * W, m = n - k < W ? n - k : W;
    V H[9];
    make(k, m, H);
    // Column sums of H^T H, each (row 0 + row 1) + row 2.
    for (int i = 0; i < 3; ++i)
      P[g].E[i] = T::add(T::add(T::mul(H[i], H[i]), T::mul(H[3 + i], H[3 + i])), T::mul(H[6 + i], H[6 + i]));
    const int col[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    for (int c = 0; c < 3; ++c) {
      const int u = col[c][0], v = col[c][1];
      P[g].F[c] = T::add(T::add(T::mul(H[u], H[v]), T::mul(H[3 + u], H[3 + v])), T::mul(H[6 + u], H[6 + v]));
    }
    live[g] = true;
  }
  bool any = ng > 0;
  for (int sweep = 1; sweep <= 100 && any; ++sweep) {
    any = false;
    for (int g = 0; g < ng; ++g) {
      if (!live[g]) continue;
      // Pairs in the order (2,1), (3,1), (3,2) of suml.
      const auto r1 = rotate(P[g], 1, 0, 2);
      const auto r2 = rotate(P[g], 2, 0, 1);
      const auto r3 = rotate(P[g], 2, 1, 0);
      live[g] = T::any(T::either(T::either(r1, r2), r3));
      any = any || live[g];
    }
  }
  if (any) return false;
  const V cut = T::set(2.220446049250313e-15), zero = T::set(0);
  for (int g = 0; g < ng; ++g) {
    // Skipped eigenvalues add +0, which leaves the (never negative) sum as it is.
    V s = zero;
    for (int i = 0; i < 3; ++i) {
      const V e = T::abs(P[g].E[i]);
      s = T::add(s, T::select(T::gt(e, cut), T::sqrt(e), zero));
    }
    const int k = g * W;
    put(k, n - k < W ? n - k : W, s);
  }
  return true;
}

// suml of matrices 0..n-1 of b (lanes past n hold zero matrices, which
// never rotate).
template <class T>
bool suml_lanes(const Batch& b, int n, double* out) {
  using V = typename T::V;
  return jacobi_sums<T>(
      n, [&](int k, int m, V(&H)[9]) { for (int x = 0; x < 9; ++x) H[x] = T::load(b.h[x] + k, m); },
      [&](int k, int m, V s) { T::store(out + k, s, m); });
}

// The matrices of row r for its vertices k..k+m-1: A + p(i) (x) q, each
// product and sum rounded as the cross terms and the fill round them.
template <class T>
[[gnu::always_inline]] inline void row_matrices(const Row& r, int k, int m, typename T::V (&H)[9]) {
  const typename T::V p[3] = {T::load(r.x + k, m), T::load(r.y + k, m), T::load(r.z + k, m)};
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) H[3 * a + b] = T::add(T::set(r.A[3 * a + b]), T::mul(p[a], T::set(r.q[b])));
}

// The entries Q - s * s / (p3 + pmd(i)) of row r, s the sum of the
// singular values of its matrix i; false when some matrix did not converge.
template <class T>
bool row_lanes(const Row& r, double* out) {
  using V = typename T::V;
  return jacobi_sums<T>(
      r.n, [&](int k, int m, V(&H)[9]) { row_matrices<T>(r, k, m, H); },
      [&](int k, int m, V s) {
        const V den = T::add(T::set(r.p3), T::load(r.pmd + k, m));
        T::store(out + k, T::sub(T::set(r.Q), T::div(T::mul(s, s), den)), m);
      });
}

// An upper bound X of fl(s * s), where s is the singular-value sum that
// suml computes for the matrix H (not the exact sum of H's singular
// values: the one the Jacobi iteration leaves, rounding and early stop
// included). Every entry of the bound table is Q - fl(s * s) / den, and
// rounding is monotone, so Q - X / den, taken by the same operations, is at
// most the entry, bit for bit: what lets an entry that cannot be the least
// of its group go without its exact sum. The argument:
//
// 1. For a matrix h of doubles let t1 = |h|^2 (Frobenius), t2 = |cof h|^2
//    (the nine cross products of column pairs), t3 = det(h)^2: the
//    elementary symmetric functions of the eigenvalues sigma_i^2 of B = h^T h.
//    Computed here in rounded arithmetic, with t1 <= fl(t1) (1 + 10u),
//    t2 <= fl(t2) (1 + 16u) + 3u t1^2 (each cross product is off by at most
//    2u (|ab| + |cd|), and those sum to at most t1 in norm), and |det| <=
//    |fl(det)| + 5.1u per(|h|), per(|h|) <= (2 t1 / 3)^1.5 < 0.55 t1 sqrt(t1),
//    u = 2^-53.
// 2. The iteration forms B with an error of at most 3.1u t1 in the 2-norm
//    and does at most 300 rotations (100 sweeps of 3). A rotation with
//    tangent t is an exact rotation by atan(t) (t being a root of the
//    zeroing quadratic, off by at most 8u relatively) plus an error of at
//    most 45u |B|_F, |B|_F <= t1: zeroing F[c] misses at most 8u (|d| + 2|e|),
//    the two diagonal sums are off by at most 12u (|g| + |h| + |e|), the
//    two couplings by 7u (|a| + |b|). So the final matrix F is V^T B V +
//    D, V orthogonal, |D|_2 <= beta = b t1 with b = 2.2e-12 (300 * 64u
//    + 3.1u with room). C = F + 2 beta I is then positive semidefinite, its
//    eigenvalues lie in [sigma_i^2 + beta, sigma_i^2 + 3 beta], and its
//    diagonal c_i = E_i + 2 beta >= |E_i|. Its off-diagonal elements are
//    F's, at most eps = 1.0000001e-10 at the end (fl(e e) <= 1e-20). This
//    holds while no operation of a rotation overflows, which is so for t1 <
//    2^512 (1 - 5b); from T1 >= 2^511.5 (T1 >= t1) the bound below is
//    infinite, as T2 is.
// 3. s <= (1 + u)^3 sum sqrt(|E_i|) <= (1 + u)^3 S, S = sum sqrt(c_i). S
//    solves S^2 = e1 + 2 P, P^2 = e2 + 2 sqrt(e3) S for the elementary
//    symmetric functions e_k of the c_i, which are at most
//      a1 = t1 + 9 beta,
//      a2 = t2 + 6 beta t1 + 27 beta^2 + 3 eps^2,
//      a3 = t3 + 3 beta t2 + 9 beta^2 t1 + 27 beta^3 + eps^2 a1 + 2 eps^3
//    (from the eigenvalues of C; the diagonal's e2 and e3 exceed C's by
//    the off-diagonal terms). With f(x) = sqrt(a1 + 2 sqrt(a2 + 2 sqrt(a3) x)),
//    increasing, S <= f(S); S <= S0 = sqrt(a1 + 2 sqrt(3 a2)) (P <=
//    sqrt(3 e2)), and by induction S <= f(f(...f(S0))). sqrt(t1) <= S0
//    gives the per(|h|) term of step 1.
// 4. Each quantity below is a chain of fewer than 255 correctly rounded
//    operations on non-negative numbers that are upper bounds already, so
//    its computed value times UP = 1 + 2^-44 (rounded too) is an upper
//    bound of its real value; the last UP also covers (1 + u)^7, the
//    rounding of s and of s * s. A NaN anywhere, or a matrix past the scale
//    of step 2, gives a NaN or infinite bound, which lets no entry go.
template <class T, int Steps>
[[gnu::always_inline]] inline typename T::V square_bound(const typename T::V (&H)[9]) {
  using V = typename T::V;
  constexpr double U = 0x1p-53, B = 2.2e-12, EPS = 1.0000001e-10;
  const V up = T::set(1 + 0x1p-44);
  auto sq = [](V x) { return T::mul(x, x); };
  // Rows r of H are H[3r..3r+2]; columns j are H[j], H[3 + j], H[6 + j].
  V t1 = sq(H[0]);
  for (int e = 1; e < 9; ++e) t1 = T::add(t1, sq(H[e]));
  // The cross products of the column pairs (1,2), (0,2), (0,1).
  const int col[3][2] = {{1, 2}, {0, 2}, {0, 1}};
  V t2 = T::set(0), x0[3];
  for (int c = 0; c < 3; ++c) {
    const int j = col[c][0], k = col[c][1];
    const V x[3] = {T::sub(T::mul(H[3 + j], H[6 + k]), T::mul(H[6 + j], H[3 + k])),
                    T::sub(T::mul(H[6 + j], H[k]), T::mul(H[j], H[6 + k])),
                    T::sub(T::mul(H[j], H[3 + k]), T::mul(H[3 + j], H[k]))};
    for (int r = 0; r < 3; ++r) t2 = T::add(t2, sq(x[r]));
    if (c == 0)
      for (int r = 0; r < 3; ++r) x0[r] = x[r];
  }
  const V T1 = T::mul(t1, up);
  // 2 T1 T1 first, so that from T1 >= 2^511.5 the bound is infinite (see 2).
  const V T2 = T::mul(T::add(T::mul(t2, up), T::mul(T::mul(T::mul(T::set(2), T1), T1), T::set(1.5 * U))), up);
  const V A1 = T::mul(T::mul(T1, T::set(1 + 9 * B)), up);
  const V A2 =
      T::mul(T::add(T::add(T2, T::mul(T::mul(T::set(6 * B + 27 * B * B), T1), T1)), T::set(3 * EPS * EPS)), up);
  // S0^2 = a1 + 2 sqrt(3 a2); Q2 >= sqrt(3 a2).
  const V Q2 = T::mul(T::sqrt(T::mul(T::set(3), A2)), up);
  const V X0 = T::mul(T::add(A1, T::mul(T::set(2), Q2)), up);
  if constexpr (Steps == 0) return T::mul(X0, up);
  V S = T::mul(T::sqrt(X0), up);
  const V det = T::add(T::add(T::mul(H[0], x0[0]), T::mul(H[3], x0[1])), T::mul(H[6], x0[2]));
  const V D = T::mul(T::add(T::abs(det), T::mul(T::mul(T::set(4 * U), T1), S)), up);
  // W2 >= 2 sqrt(a3): sqrt of a sum at most the sum of the square roots,
  // with sqrt(t1) <= S and sqrt(3 t2) <= Q2.
  const V r1 = T::mul(T::mul(T::set(1.4833e-6), S), Q2);            // sqrt(3 b t1 t2), sqrt(b) < 1.4833e-6
  const V r2 = T::mul(T::mul(T::set(3.0001 * B), T1), S);            // sqrt((9 b^2 + 27 b^3) t1^3)
  const V r3 = T::add(T::mul(T::set(EPS), S), T::set(1.5e-15));      // eps sqrt(a1) + sqrt(2 eps^3)
  const V W2 = T::mul(T::mul(T::set(2), T::add(T::add(D, r1), T::add(r2, r3))), up);
  auto f2 = [&](V x) { return T::add(A1, T::mul(T::set(2), T::sqrt(T::add(A2, T::mul(W2, x))))); };
  for (int k = 1; k < Steps; ++k) S = T::mul(T::sqrt(f2(S)), up);
  return T::mul(T::mul(f2(S), up), up);
}

// Q[x] - square_bound(h[x]) / d[x] for four vectors x of matrices at once,
// so that their chains overlap in the CPU.
template <class T, int Steps>
[[gnu::always_inline]] inline void four_bounds(const typename T::V (&h)[4][9], const typename T::V (&d)[4],
                                               const typename T::V (&q)[4], typename T::V (&lb)[4]) {
  using T4 = Twice<Twice<T>>;
  typename T4::V H[9];
  for (int e = 0; e < 9; ++e) H[e] = {{h[0][e], h[1][e]}, {h[2][e], h[3][e]}};
  const typename T4::V den = {{d[0], d[1]}, {d[2], d[3]}}, Q = {{q[0], q[1]}, {q[2], q[3]}};
  const typename T4::V b = T4::sub(Q, T4::div(square_bound<T4, Steps>(H), den));
  lb[0] = b.a.a, lb[1] = b.a.b, lb[2] = b.b.a, lb[3] = b.b.b;
}

// The bounds of the entries of rows rows[0..count-1] (all of one length n)
// into out[j * n + i]: the vectors of the rows four at a time, so that the
// chains of four overlap in the CPU.
template <class T, int Steps>
void rows_bounds_lanes(const Row* rows, int count, double* out) {
  using V = typename T::V;
  constexpr int W = T::W;
  const int n = rows[0].n, per = (n + W - 1) / W, slots = count * per;
  for (int s = 0; s < slots; s += 4) {
    V h[4][9], d[4], q[4];
    for (int x = 0; x < 4; ++x) {
      const int t = s + x < slots ? s + x : slots - 1;  // a missing slot repeats the last
      const Row& r = rows[t / per];
      const int k = t % per * W, m = n - k < W ? n - k : W;
      row_matrices<T>(r, k, m, h[x]);
      d[x] = T::add(T::set(r.p3), T::load(r.pmd + k, m));
      q[x] = T::set(r.Q);
    }
    V part[4];
    four_bounds<T, Steps>(h, d, q, part);
    for (int x = 0; x < 4 && s + x < slots; ++x) {
      const int t = s + x, k = t % per * W;
      T::store(out + std::int64_t(t / per) * n + k, part[x], n - k < W ? n - k : W);
    }
  }
}

// planes_bounds: the vectors of all the rows four at a time, then the
// repeated vertices and the least of each row.
template <class T, int Steps>
void planes_bounds_lanes(const Group& g, const Plane* planes, int count, double* out, double* least) {
  using V = typename T::V;
  constexpr int W = T::W;
  const int n = g.n, per_plane = n - 2, per = (n + W - 1) / W, rows = count * per_plane, slots = rows * per;
  // The slots in order: the next to form is vector k / W of row r of plane
  // `next`, row `all` counting the rows of every plane.
  int next = 0, r = 0, all = 0, k = 0;
  for (int s = 0; s < slots; s += 4) {
    V h[4][9], d[4];
    int at_row[4], first[4], i1[4], i2[4], i3[4];
    for (int x = 0; x < 4; ++x) {
      if (s + x == slots) {
        // A missing slot repeats the last.
        for (; x < 4; ++x) {
          for (int e = 0; e < 9; ++e) h[x][e] = h[x - 1][e];
          d[x] = d[x - 1];
        }
        break;
      }
      const int m = n - k < W ? n - k : W;
      const Plane& p = planes[next];
      at_row[x] = all, first[x] = k, i1[x] = p.i1, i2[x] = p.i2, i3[x] = third_vertex(p, r);
      const double* h3 = g.h3 + 9 * (i3[x] - 1);
      const typename T::V c[3] = {T::load(g.x + k, m), T::load(g.y + k, m), T::load(g.z + k, m)};
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
          h[x][3 * a + b] = T::add(T::set(p.A2[3 * a + b] + h3[3 * a + b]), T::mul(c[a], T::set(g.q[b])));
      d[x] = T::add(T::set(p.p2 + g.pmd[i3[x] - 1]), T::load(g.pmd + k, m));
      if ((k += W) >= n) {
        k = 0, ++all;
        if (++r == per_plane) r = 0, ++next;
      }
    }
    const V Q[4] = {T::set(g.Q), T::set(g.Q), T::set(g.Q), T::set(g.Q)};
    V part[4];
    four_bounds<T, Steps>(h, d, Q, part);
    for (int x = 0; x < 4 && s + x < slots; ++x) {
      const int f = first[x], m = n - f < W ? n - f : W;
      double* at = out + std::int64_t(at_row[x]) * n;
      T::store(at + f, part[x], m);
      // The repeated vertices within these lanes are never taken.
      const int repeated[3] = {i1[x], i2[x], i3[x]};
      for (const int v : repeated)
        if (v > f && v <= f + m) at[v - 1] = __builtin_inf();
    }
  }
  for (int row = 0; row < rows; ++row) {
    const double* b = out + std::int64_t(row) * n;
    double m = __builtin_inf();
    bool nan = false;
    for (int v = 0; v < n; ++v) {
      nan |= b[v] != b[v];
      m = b[v] < m ? b[v] : m;
    }
    least[row] = nan ? __builtin_nan("") : m;
  }
}

// planes_bounds for n <= 2W with only the entries of distinct vertices in
// the lanes, for traits that look lanes up in tables of 2W values:
//   I, iload(p)              a vector of W 64-bit integers, p[0..W)
//   lookup(lo, hi, i)        lane j is lane i[j] of the 2W values lo:hi
//   ilookup(lo, hi, i)       the same for vectors of integers
//   others(f, l, h)          lane j is v = f + j, plus one where v >= l,
//                            plus one more where that is >= h (l < h)
//   expand(x, m, p)          x, with the lanes set in m taken from p[0..]
//                            in order
//   least(x)                 the least lane (no lane NaN)
// A plane's m = n - 2 other vertices o[0..m) (those of its rows' third
// vertex in increasing order) give its m (m - 1) entries (a, b), a != b in
// fill order: row a, vertex o[b]. Their lanes are packed, W to a vector,
// and each lane's matrix and bound are those of planes_bounds_lanes,
// operation for operation; the packed bounds of a plane are then spread
// over its rows, in place.
template <class T, int Steps>
void planes_bounds_packed(const Group& g, const Plane* planes, int count, double* out, double* least) {
  using V = typename T::V;
  using I = typename T::I;
  using M = typename T::M;
  constexpr int W = T::W, MOST = (2 * W - 2) * (2 * W - 3);
  const int n = g.n, m = n - 2, E = m * (m - 1), per = (E + W - 1) / W, slots = count * per;
  // Entry k of every plane is (PA[k], PB[k]); the lanes past E repeat entry 0.
  alignas(64) std::int64_t PA[MOST + W], PB[MOST + W];
  int e = 0;
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b)
      if (b != a) PA[e] = a, PB[e] = b, ++e;
  for (; e < per * W; ++e) PA[e] = PA[0], PB[e] = PB[0];
  // The vertex tables, vertices 0..W-1 and W..2W-1 (zeros past n).
  V h3[9][2], c[3][2], pm[2];
  for (int half = 0; half < 2; ++half) {
    const int base = half * W, len = n - base < 0 ? 0 : n - base < W ? n - base : W;
    double col[W] = {};
    for (int x = 0; x < 9; ++x) {
      for (int i = 0; i < len; ++i) col[i] = g.h3[9 * (base + i) + x];
      h3[x][half] = T::load(col, len);
    }
    const double* xyz[3] = {g.x, g.y, g.z};
    for (int a = 0; a < 3; ++a) c[a][half] = T::load(xyz[a] + base, len);
    pm[half] = T::load(g.pmd + base, len);
  }
  // The slots in order: the next to form is vector k / W of plane `next`,
  // whose other vertices, 0-based, are in lanes 0..m-1 of lo:hi once the
  // plane's first slot is formed.
  int next = 0, k = 0;
  I lo{}, hi{};
  for (int s = 0; s < slots; s += 4) {
    V h[4][9], d[4];
    int plane[4], first[4];
    for (int x = 0; x < 4; ++x) {
      if (s + x == slots) {
        // A missing slot repeats the last.
        for (; x < 4; ++x) {
          plane[x] = plane[x - 1], first[x] = first[x - 1];
          for (int e = 0; e < 9; ++e) h[x][e] = h[x - 1][e];
          d[x] = d[x - 1];
        }
        break;
      }
      const Plane& p = planes[next];
      if (k == 0) {
        const int l = (p.i1 < p.i2 ? p.i1 : p.i2) - 1, u = (p.i1 < p.i2 ? p.i2 : p.i1) - 1;
        lo = T::others(0, l, u), hi = T::others(W, l, u);
      }
      plane[x] = next, first[x] = k;
      const I ia = T::ilookup(lo, hi, T::iload(PA + k)), ib = T::ilookup(lo, hi, T::iload(PB + k));
      const V cb[3] = {T::lookup(c[0][0], c[0][1], ib), T::lookup(c[1][0], c[1][1], ib),
                       T::lookup(c[2][0], c[2][1], ib)};
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
          const V a3 = T::add(T::set(p.A2[3 * a + b]), T::lookup(h3[3 * a + b][0], h3[3 * a + b][1], ia));
          h[x][3 * a + b] = T::add(a3, T::mul(cb[a], T::set(g.q[b])));
        }
      d[x] = T::add(T::add(T::set(p.p2), T::lookup(pm[0], pm[1], ia)), T::lookup(pm[0], pm[1], ib));
      if ((k += W) == per * W) k = 0, ++next;
    }
    const V Q[4] = {T::set(g.Q), T::set(g.Q), T::set(g.Q), T::set(g.Q)};
    V part[4];
    four_bounds<T, Steps>(h, d, Q, part);
    // Packed at the start of the plane's rows, which hold more.
    for (int x = 0; x < 4 && s + x < slots; ++x)
      T::store(out + std::int64_t(plane[x]) * m * n + first[x], part[x], E - first[x] < W ? E - first[x] : W);
  }
  const V inf = T::set(__builtin_inf());
  const std::uint32_t all = (std::uint32_t(1) << n) - 1;
  // Spreads each plane's packed bounds over its rows, a row in one vector
  // or (n > W) in two. Where no bound of the plane is NaN, the least of a
  // row is its least lane.
  auto spread = [&](auto two) {
    constexpr bool TWO = decltype(two)::value;
    for (int p = 0; p < count; ++p) {
      const Plane& pl = planes[p];
      double* rows = out + std::int64_t(p) * m * n;
      const V first = T::load(rows, E < W ? E : W);
      M nans = T::not_le(first, first);
      for (int k = W; k < E; k += W) {
        const V x = T::load(rows + k, E - k < W ? E - k : W);
        nans = T::either(nans, T::not_le(x, x));
      }
      const bool nan = T::any(nans);
      const std::uint32_t others = all & ~(std::uint32_t(1) << (pl.i1 - 1) | std::uint32_t(1) << (pl.i2 - 1));
      std::uint32_t left = others;
      // Row a reads its packed bounds at a (m - 1) and writes at a n: from
      // the last row back, no row overwrites bounds not yet spread. Its
      // third vertex is the a-th of the plane's others, the last of those
      // left.
      for (int a = m - 1; a >= 0; --a) {
        const std::uint32_t third = std::uint32_t(1) << (31 - std::countl_zero(left));
        left ^= third;
        const std::uint32_t valid = others ^ third;
        const double* from = rows + a * (m - 1);
        double* row = rows + a * n;
        const M mlo = M(valid & ((1u << W) - 1));
        const V lo = T::expand(inf, mlo, from);
        if constexpr (TWO) {
          // Read before the row is written, whose first vector covers
          // packed bounds of its second.
          const V hi = T::expand(inf, M(valid >> W), from + std::popcount(unsigned(mlo)));
          T::store(row, lo, W);
          T::store(row + W, hi, n - W);
          const bool row_nan = nan && T::any(T::either(T::not_le(lo, lo), T::not_le(hi, hi)));
          least[p * m + a] = row_nan ? __builtin_nan("") : T::least(T::min(lo, hi));
        } else {
          T::store(row, lo, n);
          least[p * m + a] = nan && T::any(T::not_le(lo, lo)) ? __builtin_nan("") : T::least(lo);
        }
      }
    }
  };
  if (n > W)
    spread(std::true_type{});
  else
    spread(std::false_type{});
}

// The most vertices for which planes_bounds packs the lanes: two vectors of
// them, where the traits can look lanes up.
template <class T>
constexpr int packs_upto() {
  if constexpr (requires { T::lookup; })
    return 2 * T::W;
  else
    return 0;
}

// planes_bounds, packed up to packs_upto vertices.
template <class T, int Steps>
void planes_bounds_of(const Group& g, const Plane* planes, int count, double* out, double* least) {
  if constexpr (packs_upto<T>() > 0)
    if (g.n <= packs_upto<T>()) return planes_bounds_packed<T, Steps>(g, planes, count, out, least);
  planes_bounds_lanes<T, Steps>(g, planes, count, out, least);
}

// square_bound of matrices 0..n-1 of b.
template <class T, int Steps>
void square_bounds_lanes(const Batch& b, int n, double* out) {
  using V = typename T::V;
  constexpr int W = T::W;
  for (int k = 0; k < n; k += W) {
    const int m = n - k < W ? n - k : W;
    V H[9];
    for (int x = 0; x < 9; ++x) H[x] = T::load(b.h[x] + k, m);
    T::store(out + k, square_bound<T, Steps>(H), m);
  }
}

// passing: the bounds W at a time; !(thr < b) is !(b > thr), true where b
// is NaN.
template <class T>
std::uint32_t passing_lanes(const double* e, int n, double d, double mu, double thr) {
  std::uint32_t above = 0;
  for (int k = 0; k < n; k += T::W) {
    const int m = n - k < T::W ? n - k : T::W;
    const typename T::V b = T::add(T::set(d), T::sub(T::load(e + k, m), T::set(mu)));
    above |= std::uint32_t(T::bits(T::gt(b, T::set(thr)))) << k;
  }
  return ~above & (n < 32 ? (std::uint32_t(1) << n) - 1 : ~std::uint32_t(0));
}

// The kernels over one, two, three or four vectors of T at a time, the
// fewest that hold n matrices: more vectors overlap more of the chain of
// each sweep in the CPU, and fewer leave no empty vectors for a short batch
// to sweep.
template <class T>
bool suml_overlapped(const Batch& b, int n, double* out) {
  if (n <= T::W) return suml_lanes<T>(b, n, out);
  if (n <= 2 * T::W) return suml_lanes<Twice<T>>(b, n, out);
  if (n <= 3 * T::W) return suml_lanes<Thrice<T>>(b, n, out);
  return suml_lanes<Twice<Twice<T>>>(b, n, out);
}

template <class T>
bool row_overlapped(const Row& r, double* out) {
  if (r.n <= T::W) return row_lanes<T>(r, out);
  if (r.n <= 2 * T::W) return row_lanes<Twice<T>>(r, out);
  if (r.n <= 3 * T::W) return row_lanes<Thrice<T>>(r, out);
  return row_lanes<Twice<Twice<T>>>(r, out);
}

// The routines of the kernel of the vector traits T.
template <class T>
detail::Kernels kernels_of() {
  return {&suml_overlapped<T>, &row_overlapped<T>, &rows_bounds_lanes<T, BOUND_STEPS>,
          &square_bounds_lanes<T, BOUND_STEPS>, &planes_bounds_of<T, BOUND_STEPS>, packs_upto<T>(),
          &passing_lanes<T>};
}

}  // namespace
}  // namespace korva::lanes
