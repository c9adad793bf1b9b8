#include "measure/lanes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels.h"
#include "measure/measure.h"
#include "measure/search.h"
#include "shapes.h"
#include "state/failure.h"

namespace korva {
namespace {

using namespace shapes;
using lanes::Batch;
using lanes::BATCH;
using lanes::Kernel;

struct Mat {
  double h[3][3];
};
using Mats = std::vector<Mat>;

// Puts ms[first..first+n) into lanes 0..n-1 and NaN matrices into the rest,
// which a kernel must not touch.
Batch batch_of(const Mats& ms, std::size_t first, int n) {
  Batch b;
  const Mat nan = {{{NAN, NAN, NAN}, {NAN, NAN, NAN}, {NAN, NAN, NAN}}};
  for (int k = 0; k < BATCH; ++k) b.put(k, (k < n ? ms[first + k] : nan).h);
  return b;
}

// Runs ms through every kernel in full batches (and one partial batch) and
// compares the bit patterns with suml; reports the first few mismatches.
// The square bound of each (what lets a bound-table entry go without its
// sum) must never be below fl(s * s) for suml's s, on every kernel; NaN
// (where squares overflow) lets nothing go.
void expect_bit_identical(const Mats& ms, const std::string& what) {
  std::vector<double> want(ms.size());
  for (std::size_t i = 0; i < ms.size(); ++i) want[i] = suml(ms[i].h);
  for (Kernel kern : kernels()) {
    int bad = 0, below = 0;
    for (std::size_t first = 0; first < ms.size(); first += BATCH) {
      const int n = int(std::min<std::size_t>(BATCH, ms.size() - first));
      const Batch b = batch_of(ms, first, n);
      double out[BATCH], bound[BATCH];
      lanes::suml_batch(kern, b, n, out);
      lanes::square_bounds(kern, b, n, bound);
      for (int k = 0; k < n; ++k) {
        const Mat& m = ms[first + k];
        if (bits(out[k]) != bits(want[first + k]) && ++bad <= 3)
          ADD_FAILURE() << what << ", " << name(kern) << ", matrix " << first + k << ": " << out[k] << " against "
                        << want[first + k] << " (first row " << m.h[0][0] << " " << m.h[0][1] << " " << m.h[0][2]
                        << ")";
        const double s2 = want[first + k] * want[first + k];
        if (bound[k] < s2 && ++below <= 3)
          ADD_FAILURE() << what << ", " << name(kern) << ", matrix " << first + k << ": square bound " << bound[k]
                        << " below " << s2 << " (first row " << m.h[0][0] << " " << m.h[0][1] << " " << m.h[0][2]
                        << ")";
      }
    }
    EXPECT_EQ(bad, 0) << what << ", " << name(kern) << ": mismatches among " << ms.size();
    EXPECT_EQ(below, 0) << what << ", " << name(kern) << ": square bounds below among " << ms.size();
  }
}

Mat outer(const Pt& u, const Pt& v) {
  Mat m;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) m.h[a][b] = u[a] * v[b];
  return m;
}

Mat plus(const Mat& x, const Mat& y) {
  Mat m;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) m.h[a][b] = x.h[a][b] + y.h[a][b];
  return m;
}

// H with H^T H = B (B symmetric positive definite): the transposed Cholesky factor.
Mat with_cross_product(const double (&B)[3][3]) {
  double L[3][3] = {};
  L[0][0] = std::sqrt(B[0][0]);
  L[1][0] = B[1][0] / L[0][0];
  L[2][0] = B[2][0] / L[0][0];
  L[1][1] = std::sqrt(B[1][1] - L[1][0] * L[1][0]);
  L[2][1] = (B[2][1] - L[2][0] * L[1][0]) / L[1][1];
  L[2][2] = std::sqrt(B[2][2] - L[2][0] * L[2][0] - L[2][1] * L[2][1]);
  Mat m;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) m.h[a][b] = L[b][a];
  return m;
}

class LanesMatch : public ::testing::Test {
 protected:
  std::mt19937 rng{11};
  std::uniform_real_distribution<double> u{-1, 1};
  Pt point() { return {u(rng), u(rng), u(rng)}; }
  Mat random(double scale) {
    Mat m;
    for (auto& r : m.h)
      for (double& x : r) x = scale * u(rng);
    return m;
  }
  Mats randoms(int count, double scale) {
    Mats ms(count);
    for (Mat& m : ms) m = random(scale);
    return ms;
  }
};

TEST_F(LanesMatch, RandomMatricesOfEveryScale) {
  // 1e77 and 1e100: squares finite, but the rotations of the iteration
  // overflow, which leaves suml above the singular-value sum.
  for (double scale : {1.0, 1e-3, 1e3, 1e-80, 1e80, 1e-150, 1e150, 1e-160, 1e77, 1e100})
    expect_bit_identical(randoms(1000, scale), "scale " + std::to_string(scale));
  const double r = std::bit_cast<double>(std::uint64_t(0x4fe6a09e667f3bcd)), e = 5e76, t = 0x1p256;
  expect_bit_identical({Mat{{{t, t, 0}, {0, 0, 0}, {0, 0, 0}}}, Mat{{{e, e, e}, {e, e, e}, {e, e, e}}},
                        Mat{{{r, r, 0}, {0, 0, 0}, {0, 0, 0}}}},
                       "the scale where the rotations begin to overflow");
  // Entries of widely different magnitudes within one matrix.
  std::uniform_real_distribution<double> ex(-12, 12);
  Mats ms(2000);
  for (Mat& m : ms)
    for (auto& r : m.h)
      for (double& x : r) x = u(rng) * std::pow(10.0, ex(rng));
  expect_bit_identical(ms, "mixed magnitudes");
}

TEST_F(LanesMatch, DegenerateMatrices) {
  struct {
    const char* what;
    Mats ms;
  } cases[] = {{"rank 1", {}}, {"rank 2", {}}, {"diagonal", {}}, {"repeated singular values", {}}};
  for (int i = 0; i < 500; ++i) {
    cases[0].ms.push_back(outer(point(), point()));
    cases[1].ms.push_back(plus(outer(point(), point()), outer(point(), point())));
    Mat d = {};
    for (int a = 0; a < 3; ++a) d.h[a][a] = i % 4 == a ? 0 : u(rng);
    cases[2].ms.push_back(d);
    // s R and R diag(a, a, b) with R a rotation: B has a double or triple eigenvalue.
    const auto R = rotation(3 * u(rng), 3 * u(rng), 3 * u(rng));
    const double s = u(rng), t = i % 3 == 0 ? 0 : u(rng);
    Mat m;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) m.h[a][b] = R[a][b] * (b == 2 && i % 2 ? t : s);
    cases[3].ms.push_back(m);
  }
  for (const auto& c : cases) expect_bit_identical(c.ms, c.what);
  // Couplings of index 1 just below the rotation threshold and a large one
  // between 2 and 3: the first sweep rotates only its last pair, which lifts
  // a coupling of index 1 over the threshold, so a second sweep must follow.
  Mats last_pair;
  for (int i = 0; i < 200; ++i) {
    const double f = 0.9e-10 * (1 + 0.1 * u(rng)), g = 0.9e-10 * (1 + 0.1 * u(rng));
    const double B[3][3] = {{1e-9, f, g}, {f, 2e-9, 0.5e-9}, {g, 0.5e-9, 2e-9 * (1 + 1e-3 * u(rng))}};
    last_pair.push_back(with_cross_product(B));
  }
  expect_bit_identical(last_pair, "a sweep that rotates only its last pair");
  expect_bit_identical({Mat{}, Mat{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, Mat{{{0, 0, 0}, {0, 0, 0}, {0, 0, 2}}}},
                       "zero, identity, single entry");
}

TEST_F(LanesMatch, SignPatternsZerosAndDenormals) {
  const double den = std::numeric_limits<double>::denorm_min();
  const double sets[][6] = {
      {1, -1, 0.0, -0.0, 0.5, -2},                 // signs and both zeros
      {den, -den, 1e3 * den, 0.0, -0.0, 1e-310},   // denormal entries
      {1e-160, -1e-158, 1e-155, 1, -0.0, 1e-170},  // products in the denormal range
      {1e150, -1e152, 1e140, 1, -1, 0.0},          // squares near the overflow
  };
  std::uniform_int_distribution<int> pick(0, 5);
  for (const auto& set : sets) {
    Mats ms(3000);
    for (Mat& m : ms)
      for (auto& r : m.h)
        for (double& x : r) x = set[pick(rng)];
    expect_bit_identical(ms, "entries from {" + std::to_string(set[0]) + ", " + std::to_string(set[1]) + ", ...}");
  }
}

// The matrices of the bound-table fill: sums of four blocks pw(i) (x) q(j)
// of the engine's cross terms, for every group of four structure points and
// every four distinct reference vertices, summed as the fill sums them.
Mats bound_matrices(const double (*q)[4]) {
  match::Workspace& ws = match::workspace();
  match::cross_terms(ws, q);
  const int n = cominfo.mef;
  Mats ms;
  for (int L = 1; L <= n - 3; L += 4)
    for (int i1 = 1; i1 <= n; ++i1)
      for (int i2 = 1; i2 <= n; ++i2)
        for (int i3 = 1; i3 <= n; ++i3)
          for (int i4 = 1; i4 <= n; ++i4) {
            if (i2 == i1 || i3 == i1 || i3 == i2 || i4 == i1 || i4 == i2 || i4 == i3) continue;
            Mat m;
            const auto &a = ws.HI[L][i1], &b = ws.HI[L + 1][i2], &c = ws.HI[L + 2][i3], &d = ws.HI[L + 3][i4];
            for (int x = 0; x < 3; ++x)
              for (int y = 0; y < 3; ++y) m.h[x][y] = ((a[x][y] + b[x][y]) + c[x][y]) + d[x][y];
            ms.push_back(m);
          }
  return ms;
}

TEST_F(LanesMatch, BoundTableMatrices) {
  struct {
    const char* what;
    Pts ref, str;
  } cases[] = {
      {"6 random points", random_points(6, rng), random_points(6, rng)},
      {"8 random points", random_points(8, rng), random_points(8, rng)},
      {"12 random points", random_points(12, rng), random_points(12, rng)},
      {"octahedron, distorted", octahedron(), jitter(octahedron(), 0.1, rng)},
      {"cube, distorted", cube(), jitter(cube(), 0.05, rng)},
      {"icosahedron, distorted", icosahedron(), jitter(icosahedron(), 0.2, rng)},
  };
  for (const auto& k : cases) {
    const int n = int(k.ref.size());
    problem(n, 0);
    reference(k.ref);
    structure(k.str);
    Cominfo& c = cominfo;
    match::Workspace& ws = match::workspace();
    for (int i = 1; i <= n; ++i)
      for (int a = 1; a <= 3; ++a) ws.pw[i][a] = c.p0[c.idw][i][a];
    expect_bit_identical(bound_matrices(c.qn), k.what);
    // The symmetry search fills the table of the reference against itself.
    expect_bit_identical(bound_matrices(ws.pw), std::string(k.what) + ", reference against itself");
  }
}

// The row kernels: each entry bit for bit what suml gives for the matrix
// the fill forms, each bound never above its entry, and the bounds of
// several rows at once those of each row, for rows of every length and
// structures near and far from the reference.
TEST_F(LanesMatch, RowEntriesAndBounds) {
  for (Kernel kern : kernels())
    for (int n : {1, 3, 5, 6, 8, 9, 12, 16, 17, 33, 60}) {
      std::vector<double> x(n), y(n), z(n), pmd(n);
      for (int i = 0; i < n; ++i) {
        x[i] = u(rng), y[i] = u(rng), z[i] = u(rng);
        pmd[i] = x[i] * x[i] + y[i] * y[i] + z[i] * z[i];
      }
      std::vector<lanes::Row> rows(7);
      for (std::size_t j = 0; j < rows.size(); ++j) {
        lanes::Row& r = rows[j];
        // Near a rotation of the vertices (the least entries), random, or
        // near zero.
        const auto R = rotation(u(rng), u(rng), u(rng));
        const double scale = j % 3 == 0 ? 3 : j % 3 == 1 ? 1 : 1e-6;
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) r.A[3 * a + b] = j % 3 == 1 ? u(rng) : scale * (R[a][b] + 0.01 * u(rng));
        for (double& c : r.q) c = u(rng);
        r.x = x.data(), r.y = y.data(), r.z = z.data(), r.pmd = pmd.data();
        r.p3 = 3 * (1 + 0.1 * u(rng));
        r.Q = 4 * (1 + 0.1 * u(rng));
        r.n = n;
      }
      std::vector<double> lb(rows.size() * n), each(n), ex(n);
      lanes::rows_bounds(kern, rows.data(), int(rows.size()), lb.data());
      for (std::size_t j = 0; j < rows.size(); ++j) {
        const lanes::Row& r = rows[j];
        ASSERT_TRUE(lanes::row_entries(kern, r, ex.data())) << name(kern);
        lanes::rows_bounds(kern, &r, 1, each.data());
        for (int i = 0; i < n; ++i) {
          double H[3][3];
          const double p[3] = {x[i], y[i], z[i]};
          for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) H[a][b] = r.A[3 * a + b] + p[a] * r.q[b];
          const double s = suml(H), want = r.Q - s * s / (r.p3 + pmd[i]);
          const std::string at = std::string(name(kern)) + ", n " + std::to_string(n) + ", row " +
                                 std::to_string(j) + ", vertex " + std::to_string(i);
          ASSERT_EQ(bits(ex[i]), bits(want)) << at;
          ASSERT_LE(each[i], want) << at;
          ASSERT_EQ(bits(lb[j * n + i]), bits(each[i])) << at;
        }
      }
    }
}

// The bounds of whole planes, packed or by rows: for every kernel, group
// size and run of planes, each entry the bound of its row by the scalar
// row kernel bit for bit, +Inf at a repeated vertex, each row's least its
// least (NaN where one is NaN), and nothing written past the planes' rows.
// NaN bounds in many rows, or only in the rows whose third vertex is the
// last (the last rows of a plane, packed last).
TEST_F(LanesMatch, PlanesBoundsAreThoseOfTheirRows) {
  enum { NONE, MANY, LAST_ROWS };
  for (const int nans : {NONE, MANY, LAST_ROWS})
    for (int n : {4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 20}) {
      std::vector<double> h3(9 * n), x(n), y(n), z(n), pmd(n);
      for (int i = 0; i < n; ++i) {
        // Near a rotation, random, or small.
        const auto R = rotation(u(rng), u(rng), u(rng));
        const double scale = i % 3 == 0 ? 1 : i % 3 == 1 ? 0.3 : 1e-5;
        for (int e = 0; e < 9; ++e) h3[9 * i + e] = scale * (i % 3 == 1 ? u(rng) : R[e / 3][e % 3] + 0.01 * u(rng));
        x[i] = u(rng), y[i] = u(rng), z[i] = u(rng);
        pmd[i] = x[i] * x[i] + y[i] * y[i] + z[i] * z[i];
      }
      if (nans == MANY) h3[9 * 2 + 4] = NAN, x[n - 1] = NAN;
      if (nans == LAST_ROWS) h3[9 * (n - 1) + 4] = NAN;
      lanes::Group g;
      g.h3 = h3.data();
      for (double& c : g.q) c = u(rng);
      g.x = x.data(), g.y = y.data(), g.z = z.data(), g.pmd = pmd.data();
      g.Q = 4 * (1 + 0.1 * u(rng));
      g.n = n;
      std::vector<lanes::Plane> planes;
      for (int i1 = 1; i1 <= n; ++i1)
        for (int i2 = 1; i2 <= n; ++i2) {
          if (i2 == i1) continue;
          lanes::Plane p;
          for (double& a : p.A2) a = u(rng);
          p.p2 = 2 * (1 + 0.1 * u(rng));
          p.i1 = i1, p.i2 = i2;
          planes.push_back(p);
        }
      const int m = n - 2;
      for (Kernel kern : kernels())
        for (const int count : {1, 3, int(planes.size())})
          for (int first = 0; first + count <= int(planes.size()); first += count) {
            const double sentinel = -12345;
            std::vector<double> out(std::size_t(count) * m * n + 8, sentinel), least(std::size_t(count) * m + 1);
            least.back() = sentinel;
            lanes::planes_bounds(kern, g, planes.data() + first, count, out.data(), least.data());
            for (int k = 0; k < count; ++k) {
              const lanes::Plane& p = planes[std::size_t(first + k)];
              for (int r = 0; r < m; ++r) {
                int i3 = r + 1;
                if (i3 >= std::min(p.i1, p.i2)) ++i3;
                if (i3 >= std::max(p.i1, p.i2)) ++i3;
                lanes::Row row;
                for (int e = 0; e < 9; ++e) row.A[e] = p.A2[e] + h3[std::size_t(9 * (i3 - 1) + e)];
                for (int b = 0; b < 3; ++b) row.q[b] = g.q[b];
                row.x = g.x, row.y = g.y, row.z = g.z, row.pmd = g.pmd;
                row.p3 = p.p2 + pmd[std::size_t(i3 - 1)];
                row.Q = g.Q;
                row.n = n;
                std::vector<double> want(n);
                lanes::rows_bounds(lanes::SCALAR, &row, 1, want.data());
                double low = INFINITY;
                bool nan = false;
                const std::string at =
                    std::string(name(kern)) + ", n " + std::to_string(n) + ", plane " + std::to_string(p.i1) + "," +
                    std::to_string(p.i2) + ", row " + std::to_string(i3) +
                    (nans == MANY ? ", NaN in many rows" : nans == LAST_ROWS ? ", NaN in the last rows" : "");
                const double* got = out.data() + (std::size_t(k) * m + r) * n;
                for (int v = 1; v <= n; ++v) {
                  if (v == p.i1 || v == p.i2 || v == i3) {
                    ASSERT_EQ(got[v - 1], INFINITY) << at << ", vertex " << v;
                    continue;
                  }
                  ASSERT_EQ(bits(got[v - 1]), bits(want[std::size_t(v - 1)])) << at << ", vertex " << v;
                  nan |= std::isnan(want[std::size_t(v - 1)]);
                  low = std::min(low, want[std::size_t(v - 1)]);
                }
                ASSERT_EQ(bits(least[std::size_t(k * m + r)]), bits(nan ? NAN : low)) << at;
              }
            }
            for (std::size_t j = std::size_t(count) * m * n; j < out.size(); ++j)
              ASSERT_EQ(out[j], sentinel) << name(kern) << ", n " << n << ": written past the rows";
            ASSERT_EQ(least.back(), sentinel) << name(kern) << ", n " << n << ": least past the rows";
          }
    }
}

// Every batch length: the lanes past n are neither read (they hold NaN
// matrices, which would stop the run) nor written.
TEST_F(LanesMatch, EveryBatchLength) {
  const Mats ms = randoms(BATCH, 1);
  for (Kernel kern : kernels())
    for (int n = 1; n <= BATCH; ++n) {
      const Batch b = batch_of(ms, 0, n);
      double out[BATCH];
      for (double& x : out) x = -1;
      lanes::suml_batch(kern, b, n, out);
      for (int k = 0; k < BATCH; ++k)
        ASSERT_EQ(bits(out[k]), bits(k < n ? suml(ms[k].h) : -1.0)) << name(kern) << ", n " << n << ", lane " << k;
    }
}

// A matrix that never converges, anywhere in a full or a partial batch,
// stops the run with the message of suml; the entry point that reports it
// instead returns false and stops nothing, and true with the results of
// suml when every matrix converges.
TEST_F(LanesMatch, NotANumberOrInfinityStopsTheRunOrIsReported) {
  const Mats ms = randoms(BATCH, 1);
  const double bad_entry[] = {NAN, INFINITY};
  for (double x : bad_entry)
    for (Kernel kern : kernels())
      for (int pos = 0; pos < BATCH; ++pos)
        for (int n : {pos + 1, BATCH}) {
          Batch b = batch_of(ms, 0, n);
          b.put(pos, Mat{{{x, 1, 0}, {0, 1, 0}, {0, 0, 1}}}.h);
          double out[BATCH];
          testing::internal::CaptureStderr();
          int status = -1;
          bool converged = true;
          try {
            converged = lanes::suml_batch_converges(kern, b, n, out);
            lanes::suml_batch(kern, b, n, out);
          } catch (const Exit& e) {
            status = e.status;
          }
          const std::string err = testing::internal::GetCapturedStderr();
          ASSERT_FALSE(converged) << name(kern) << ", entry " << x << " at " << pos << " of " << n;
          ASSERT_EQ(status, 1) << name(kern) << ", entry " << x << " at " << pos << " of " << n;
          ASSERT_EQ(err, "* ERROR * Jacobi diagonalization did not converge\n") << name(kern);
        }
  for (Kernel kern : kernels()) {
    const Batch b = batch_of(ms, 0, BATCH);
    double out[BATCH];
    ASSERT_TRUE(lanes::suml_batch_converges(kern, b, BATCH, out)) << name(kern);
    for (int k = 0; k < BATCH; ++k) ASSERT_EQ(bits(out[k]), bits(suml(ms[k].h))) << name(kern) << ", lane " << k;
  }
}

// Which bounds d + (e[x] - mu) pass thr: on every kernel and for every
// count, the bits of the scalar test !(thr < d + (e[x] - mu)), a bound
// equal to thr and a NaN bound passing, and no bit past the count.
TEST(Lanes, PassingBoundsAreThoseOfTheScalarTest) {
  std::mt19937 rng(24);
  std::uniform_real_distribution<double> u(0.5, 1.25);
  const double d = 0.25, mu = 0.125, at = 0.875;  // d + (at - mu) is 1 exactly
  for (const double thr : {1.0, 0.75, double(NAN)}) {
    std::vector<double> e(32);
    for (double& x : e) x = u(rng);
    const double special[] = {at, std::nextafter(at, 2.0), std::nextafter(at, 0.0), NAN, INFINITY, -INFINITY};
    for (int x = 0; x < 32; x += 5) e[x] = special[x / 5 % 6];
    for (Kernel kern : kernels())
      for (int n = 1; n <= 32; ++n) {
        std::uint32_t want = 0;
        for (int x = 0; x < n; ++x) want |= std::uint32_t(!(thr < d + (e[x] - mu))) << x;
        ASSERT_EQ(lanes::passing(kern, e.data(), n, d, mu, thr), want) << name(kern) << ", n " << n << ", thr " << thr;
      }
  }
}

TEST(Lanes, KernelChoice) {
  EXPECT_TRUE(lanes::supported(lanes::SCALAR));
  EXPECT_TRUE(lanes::supported(lanes::best()));
  // The widest supported kernel.
  for (Kernel k : kernels()) EXPECT_LE(int(k), int(lanes::best())) << name(k);
}

}  // namespace
}  // namespace korva
