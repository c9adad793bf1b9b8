// The Jacobi iteration of suml in vector lanes, written once for every width.
// Include only from a file built for the instruction set of the traits it
// uses, after <immintrin.h>. Everything here has internal linkage and calls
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
#pragma once

#include "measure/lanes.h"

namespace korva::lanes {
namespace {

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
  const V t = T::select(T::gt(d, T::set(0)), T::div(T::mul(T::set(2), e), o), T::div(T::mul(T::set(-2), e), o));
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

// suml of matrices 0..n-1 of b; false when some matrix did not converge
// within the 100 sweeps (out is then undefined). The batch runs in groups
// of W lanes; all groups share the sweep loop, so the chains of several groups overlap in
// the CPU. A group sweeps until none of its lanes rotates: a lane that has
// converged is left as it is by further sweeps. Lanes past n hold zero
// matrices, which never rotate.
template <class T>
bool suml_lanes(const Batch& b, int n, double* out) {
  using V = typename T::V;
  constexpr int W = T::W, NG = BATCH / W;
  const int ng = (n + W - 1) / W;
  Pairs<T> P[NG];
  bool live[NG];
  for (int g = 0; g < ng; ++g) {
    const int k = g * W, m = n - k < W ? n - k : W;
    V H[9];
    for (int x = 0; x < 9; ++x) H[x] = T::load(b.h[x] + k, m);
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
    T::store(out + k, s, n - k < W ? n - k : W);
  }
  return true;
}

// suml_lanes over one, two or four vectors of T at a time, the fewest that
// hold n matrices: more vectors overlap more of the chain of each sweep in
// the CPU, and fewer leave no empty vectors for a short batch to sweep.
template <class T>
bool suml_overlapped(const Batch& b, int n, double* out) {
  if (n <= T::W) return suml_lanes<T>(b, n, out);
  if (n <= 2 * T::W) return suml_lanes<Twice<T>>(b, n, out);
  return suml_lanes<Twice<Twice<T>>>(b, n, out);
}

}  // namespace
}  // namespace korva::lanes
