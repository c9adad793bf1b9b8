// What the files of the bound table share: sums of blocks, the least of
// entries and of bounds, sets of four vertices, and the batch step by which
// every exact entry made on demand, in the least search or in the whole
// fill is taken.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "measure/bounds.h"
#include "measure/lanes.h"
#include "state/cominfo.h"

namespace korva::match::bounds {

// A = B + C
inline void set_sum(double (&A)[3][3], const double (&B)[3][3], const double (&C)[3][3]) {
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) A[a][b] = B[a][b] + C[a][b];
}

// The least of the entries, by a rule that gives the same value in any
// order of combination: the first least number, NaN only when nothing
// else. Equal entries are the same number, as no entry is -0: an entry is
// Q - s * s / den with Q a sum of squares (never -0), and in
// round-to-nearest a difference is -0 only when its first operand is -0
// (an exact zero difference of two equal numbers is +0).
inline void fold_min(double& mu, double v) {
  if (v < mu || std::isnan(mu)) mu = v;
}

// The least of a and b, NaN only when both are.
inline double least_of(double a, double b) { return std::isnan(a) || b < a ? b : a; }

// The least of a and b, NaN when either is.
inline double nan_least(double a, double b) { return std::isnan(a) ? a : !(b >= a) ? b : a; }

inline std::uint64_t bit(int v) { return std::uint64_t(1) << v; }

// The vertices 1..n other than i1, i2, i3.
inline std::uint64_t others(int n, int i1, int i2, int i3) {
  return ((bit(n) - 1) << 1) & ~(bit(i1) | bit(i2) | bit(i3));
}

// C(v, k) for v = 0..MAXP, k = 0..4.
struct Binomials {
  std::int64_t c[MAXP + 1][5];
};
constexpr Binomials binomials() {
  Binomials b{};
  for (int v = 0; v <= MAXP; ++v) {
    b.c[v][0] = 1;
    for (int k = 1; k <= 4; ++k) b.c[v][k] = v == 0 ? 0 : b.c[v - 1][k - 1] + b.c[v - 1][k];
  }
  return b;
}
inline constexpr Binomials BIN = binomials();

// The rank of a set of four vertices (bits 1..MAXP) among all such sets.
inline std::int64_t set_rank(std::uint64_t set) {
  std::int64_t r = 0;
  for (int k = 1; k <= 4; ++k, set &= set - 1) r += BIN.c[std::countr_zero(set) - 1][k];
  return r;
}

// The vertices of a set of four, increasing.
inline void set_vertices(std::uint64_t set, int (&r)[4]) {
  for (int y = 0; y < 4; ++y, set &= set - 1) r[y] = std::countr_zero(set);
}

// The places a, b, c, d of each order of four places, by its number.
struct Places {
  signed char p[24][4];
};
constexpr Places places() {
  Places t{};
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c) {
        const int k = detail::ORDER.v[a][b][c];
        if (k < 0) continue;
        t.p[k][0] = static_cast<signed char>(a), t.p[k][1] = static_cast<signed char>(b);
        t.p[k][2] = static_cast<signed char>(c), t.p[k][3] = static_cast<signed char>(6 - a - b - c);
      }
  return t;
}
inline constexpr Places PLACES = places();

// Every set of four of the vertices 1..n, in increasing order of rank: f(set).
template <class F>
void for_each_set(int n, F f) {
  // Four bits of 0..n-1, the next by Gosper's hack, shifted to 1..n.
  for (std::uint64_t low = 0b1111; low < bit(n);) {
    f(low << 1);
    const std::uint64_t c = low & -low, r = low + c;
    low = (((r ^ low) >> 2) / c) | r;
  }
}

// The batch step of the exact entries: matrices queued in a batch of the
// lane kernel, their singular-value sums taken together, and each entry
// Q - s * s / den stored where it belongs (and, with a least, folded into
// it). A matrix that does not converge stops the run. Every entry is the
// value that suml gives for its matrix, whichever kernel takes it.
class ExactBatch {
 public:
  ExactBatch(lanes::Kernel kern, lanes::Batch& b, double* least = nullptr) : kern_(kern), b_(b), least_(least) {}
  // The least that the entries queued from now on are folded into (none:
  // null).
  void fold_into(double* least) { least_ = least; }
  ExactBatch(const ExactBatch&) = delete;
  ExactBatch& operator=(const ExactBatch&) = delete;

  // The matrices queued: in lanes 0..queued()-1 of batch().
  int queued() const { return nb_; }
  lanes::Batch& batch() { return b_; }
  // The denominators of the lanes, for a caller that puts matrices there.
  double* den() { return den_; }

  // Queues matrix H, whose entry goes to *to (nowhere when null).
  void add(const double (&H)[3][3], double Q, double den, double* to) {
    b_.put(nb_, H);
    den_[nb_] = den;
    queue(1, Q, to);
  }
  // Queues the entry of vertex v of row r.
  void add(const lanes::Row& r, int v, double* to) {
    double H[3][3];
    r.matrix(v - 1, H);
    add(H, r.Q, r.p3 + r.pmd[v - 1], to);
  }
  // Queues the `count` matrices that the caller put into lanes queued()..
  // of the batch, their denominators into den(); their entries go to
  // to[0..count) (count at most lanes::BATCH - queued()).
  void queue(int count, double Q, double* to) {
    for (int k = 0; k < count; ++k) Q_[nb_ + k] = Q, to_[nb_ + k] = to ? to + k : nullptr, into_[nb_ + k] = least_;
    nb_ += count;
    if (nb_ == lanes::BATCH) flush();
  }
  // Takes the queued entries.
  void flush();

 private:
  const lanes::Kernel kern_;
  lanes::Batch& b_;
  double* least_;
  double den_[lanes::BATCH], Q_[lanes::BATCH];
  double* to_[lanes::BATCH];
  double* into_[lanes::BATCH];
  int nb_ = 0;
};

}  // namespace korva::match::bounds
