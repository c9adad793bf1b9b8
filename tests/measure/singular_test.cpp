/*
 * Checks the two numeric kernels of the measure: `suml`, which sums the singular values of a 3x3
 * cross matrix, and `svd`, which finds the scale and orthogonal map taking one point set onto
 * another. `load` centres each set and scales it so that its squared norms add up to its point
 * count, which is the form `svd` is given here. Before each `svd` call the tests set `cominfo.m`
 * to the number of loaded rows. The results are checked against the expected map, against
 * orthogonality and the singular-value sum, and against an independent quaternion fit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "fit.h"
#include "measure/measure.h"
#include "shapes.h"
#include "state/failure.h"

namespace korva {
namespace {

using namespace shapes;

// One `suml` case: a matrix, its expected singular-value sum, and a tolerance that defaults to
// 1e-12.
struct SumCase {
  const char* name;
  double H[3][3];
  double sum;
  double tol = 1e-12;
};

TEST(Suml, SumOfSingularValues) {
  const double c = std::cos(0.7), s = std::sin(0.7);
  // These square roots make the smallest eigenvalue of HᵀH exactly 1e-15 or 1e-14, one on each
  // side of the zero cut. A counted 1e-14 adds its root, 1e-7, to the sum.
  const double e15 = std::sqrt(1e-15), e14 = std::sqrt(1e-14);
  const SumCase cases[] = {
      {"identity", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 3},
      {"rotation times 2", {{2 * c, -2 * s, 0}, {2 * s, 2 * c, 0}, {0, 0, 2}}, 6},
      {"reflection", {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}}, 3},
      {"zero", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0},
      {"diag(1,-1,0)", {{1, 0, 0}, {0, -1, 0}, {0, 0, 0}}, 2},
      {"eigenvalue 1e-15 counts as zero", {{1, 0, 0}, {0, 1, 0}, {0, 0, e15}}, 2},
      {"eigenvalue 1e-14 counts", {{1, 0, 0}, {0, 1, 0}, {0, 0, e14}}, 2 + 1e-7},
      {"rank one", {{0.3, 0.4, 0}, {0.6, 0.8, 0}, {0, 0, 0}}, std::sqrt(1.25)},
      // The zero cut is absolute: with entries near 70 the rounding residue of
      // a zero eigenvalue (about 1e-14) passes it and adds about 1e-7.
      {"rank one, large entries", {{1, 2, 3}, {2, 4, 6}, {0, 0, 0}}, std::sqrt(70.0), 2e-7},
  };
  // The case name is streamed into the failure message so that a miss points to its row.
  for (const SumCase& k : cases) EXPECT_NEAR(suml(k.H), k.sum, k.tol) << k.name;
}

// A NaN entry keeps the Jacobi iteration from converging. `suml` then writes one error line to
// stderr and throws `Exit` with status 1 instead of returning.
TEST(Suml, NotANumberStopsTheRun) {
  const double H[3][3] = {{NAN, 1, 0}, {0, 1, 0}, {0, 0, 1}};
  testing::internal::CaptureStderr();
  try {
    suml(H);
    // Reached only if `suml` returns normally.
    ADD_FAILURE() << "no stop";
  } catch (const Exit& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "* ERROR * Jacobi diagonalization did not converge\n");
}

// Fills rows 1..n of P (normalised: centroid 0, sum of squared norms n).
void load(double (*P)[4], const Pts& v) {
  const int n = int(v.size());
  // The centroid is built as a running mean, each coordinate divided by n as it is added.
  double cm[3] = {};
  for (const Pt& x : v)
    for (int a = 0; a < 3; ++a) cm[a] += x[a] / n;
  double S = 0;
  for (int i = 1; i <= n; ++i)
    for (int a = 1; a <= 3; ++a) {
      P[i][a] = v[i - 1][a - 1] - cm[a - 1];
      S += P[i][a] * P[i][a];
    }
  // Scaling by sqrt(n/S) makes the squared norms sum to n. For example, (3,0,0) and (-1,0,0)
  // centre to ±(2,0,0), S = 8, the factor is 0.5, and the result is ±(1,0,0), whose squares sum to
  // 2.
  for (int i = 1; i <= n; ++i)
    for (int a = 1; a <= 3; ++a) P[i][a] *= std::sqrt(n / S);
}

// Cofactor expansion along row 1 of the 1-based 3x3 block: +1 for a rotation, -1 for a reflection.
double det(const double (&R)[4][4]) {
  return R[1][1] * (R[2][2] * R[3][3] - R[2][3] * R[3][2]) - R[1][2] * (R[2][1] * R[3][3] - R[2][3] * R[3][1]) +
         R[1][3] * (R[2][1] * R[3][2] - R[2][2] * R[3][1]);
}

void expect_orthogonal(const double (&R)[4][4], const std::string& what) {
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b) {
      double s = 0;
      for (int k = 1; k <= 3; ++k) s += R[k][a] * R[k][b];
      EXPECT_NEAR(s, a == b ? 1 : 0, 1e-9) << what << " column " << a << "." << b;
    }
}

// `CI` holds seven random points from a fixed seed, so every run sees the same set. `CD` stays
// zero until a test fills it.
class Svd : public ::testing::Test {
 protected:
  double CI[MAXP + 1][4] = {}, CD[MAXP + 1][4] = {};
  double scale = 0, R[4][4] = {};
  std::mt19937 rng{7};
  void SetUp() override {
    reset_cominfo();
    cominfo.m = 7;
    load(CI, random_points(7, rng));
  }
  // CD(l) = f * Q * CI(l)
  void map(const std::array<Pt, 3>& Q, double f) {
    // Row a of `Q` dotted with point l, times f. `svd` should then return f as the scale and `Q`
    // itself as `R`.
    for (int l = 1; l <= 7; ++l)
      for (int a = 1; a <= 3; ++a) CD[l][a] = f * (Q[a - 1][0] * CI[l][1] + Q[a - 1][1] * CI[l][2] + Q[a - 1][2] * CI[l][3]);
  }
};

// Two cases have determinant -1. `svd` must return the reflection itself rather than the nearest
// rotation.
TEST_F(Svd, RecoversScaleAndOrthogonalMap) {
  struct {
    const char* name;
    std::array<Pt, 3> Q;
    double f, det;
  } cases[] = {
      {"identity", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 1, 1},
      {"rotation, scale 2", rotation(0.3, -1.1, 2.0), 2, 1},
      {"mirror through the xy plane", {{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, 1, -1},
      {"rotation-reflection, scale 0.5", {{{0, 1, 0}, {1, 0, 0}, {0, 0, 1}}}, 0.5, -1},
  };
  for (const auto& k : cases) {
    map(k.Q, k.f);
    // `svd` overwrites `scale` and `R` on every pass, so no result carries over between cases.
    svd(CI, CD, scale, R);
    EXPECT_NEAR(scale, k.f, 1e-12) << k.name;
    EXPECT_NEAR(det(R), k.det, 1e-12) << k.name;
    for (int a = 1; a <= 3; ++a)
      for (int b = 1; b <= 3; ++b) EXPECT_NEAR(R[a][b], k.Q[a - 1][b - 1], 1e-9) << k.name << " " << a << b;
  }
}

// The rotation maximises trace(R H), which then equals the singular-value sum.
double trace_RH(const double (&R)[4][4], const double (*CI)[4], const double (*CD)[4], int m) {
  double t = 0;
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b) {
      double h = 0;
      // h(a,b) = Σ CD(l)[a]·CI(l)[b]. t is the entrywise product of `R` with this cross matrix,
      // summed.
      for (int l = 1; l <= m; ++l) h += CI[l][b] * CD[l][a];
      t += R[a][b] * h;
    }
  return t;
}

// Planar and collinear targets make the cross matrix rank-deficient. `R` must still come out
// orthogonal and must reach the full singular-value sum.
TEST_F(Svd, DegenerateTargetsStillGiveAnOrthogonalBestFit) {
  struct {
    const char* name;
    Pts cd;
  } cases[] = {
      {"general", random_points(7, rng)},
      {"planar", {{1, 0, 0}, {0, 2, 0}, {-1, 0.5, 0}, {0.3, -1, 0}, {2, 1, 0}, {-1, -1, 0}, {0.5, 0.2, 0}}},
      {"collinear on z", {{0, 0, 1}, {0, 0, -2}, {0, 0, 0.5}, {0, 0, 3}, {0, 0, -1}, {0, 0, 0.2}, {0, 0, -0.7}}},
      {"collinear, general direction", {{1, 2, 3}, {-1, -2, -3}, {2, 4, 6}, {0.5, 1, 1.5}, {0, 0, 0}, {-2, -4, -6}, {3, 6, 9}}},
  };
  for (const auto& k : cases) {
    load(CD, k.cd);
    svd(CI, CD, scale, R);
    expect_orthogonal(R, k.name);
    // This H is the transpose of the matrix in `trace_RH`. Transposing leaves the singular values
    // unchanged.
    double H[3][3] = {};
    for (int l = 1; l <= 7; ++l)
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) H[a][b] += CI[l][a + 1] * CD[l][b + 1];
    const double s = suml(H);
    // The least-squares scale is the singular-value sum over the squared norms of `CI`, which
    // `load` sets to 7.
    EXPECT_NEAR(scale, s / 7, 1e-12) << k.name;
    EXPECT_NEAR(trace_RH(R, CI, CD, 7), s, 1e-9) << k.name;
  }
}

// Flat sets turned into general orientations, where the zero singular values
// come out of the iteration as rounding noise (or, by chance, as zero).
TEST(SvdFlat, ClosestCopyOfCollinearAndPlanarSets) {
  const Pts line = {{-1.3, 0, 0}, {-0.4, 0, 0}, {0.2, 0, 0}, {0.9, 0, 0}, {1.7, 0, 0}, {-0.6, 0, 0}, {0.5, 0, 0}};
  const Pts plane = {{1, 0, 0}, {0.2, 1.1, 0}, {-0.9, 0.4, 0}, {-0.5, -1, 0}, {0.6, -0.7, 0}, {1.3, 0.8, 0}, {-1.2, -0.3, 0}};
  // Alternating ±0.01 lifts make the set non-flat, so it has one best copy. ±1e-12 leaves it flat
  // to rounding, so its mirror image fits equally well.
  Pts puckered = plane, plane_to_rounding = plane;
  for (std::size_t i = 0; i < plane.size(); ++i) {
    puckered[i][2] = i % 2 ? 0.01 : -0.01;
    plane_to_rounding[i][2] = i % 2 ? 1e-12 : -1e-12;
  }
  Pts square = polygon(4);
  square.push_back({0, 0, 0});
  // Each set is placed in two orientations, so the flat directions are not aligned with the axes.
  const std::array<Pt, 3> turns[] = {rotation(0.7, -0.4, 1.9), rotation(-1.2, 1.1, 0.3)};
  for (int t = 0; t < 2; ++t) {
    const auto& Q = turns[t];
    auto placed = [&](const Pts& v) {
      Pts out;
      for (const Pt& x : v) {
        const Pt y = turn(Q, x);
        // `load` removes this shift again by centring, so only the turn matters.
        out.push_back({y[0] + 2.5, y[1] - 1.25, y[2] + 0.75});
      }
      return out;
    };
    std::mt19937 rng(31);
    const Pts general = random_points(7, rng);
    struct {
      const char* name;
      Pts ci, cd;
      bool unique;  // one best copy (a flat target has its mirror image as well)
    } cases[] = {
        {"general sets", random_points(7, rng), general, true},
        {"collinear target", general, placed(line), false},
        {"planar target", general, placed(plane), false},
        {"target planar to 1e-12", general, placed(plane_to_rounding), false},
        {"puckered target", general, placed(puckered), true},
        {"collinear reference", placed(line), general, true},
        {"planar reference", placed(plane), general, true},
        {"collinear target, planar reference", placed(plane), placed(line), false},
        {"square with centre", placed(square), random_points(5, rng), true},
        {"three points", placed(polygon(3)), random_points(3, rng), true},
        {"six collinear points against the octahedron", octahedron(), placed(Pts(line.begin(), line.end() - 1)), false},
    };
    for (const auto& k : cases) {
      // `ci` and `cd` have the same size in every case. This size becomes `cominfo.m` for `svd`.
      const int m = int(k.ci.size());
      // Fresh zeroed arrays for each case, so rows left by a longer earlier case cannot leak in.
      double CI[MAXP + 1][4] = {}, CD[MAXP + 1][4] = {}, C[MAXP + 1][4] = {};
      load(CI, k.ci);
      load(CD, k.cd);
      cominfo.m = m;
      double scale, R[4][4];
      svd(CI, CD, scale, R);
      const std::string what = std::string(k.name) + ", orientation " + std::to_string(t + 1);
      expect_orthogonal(R, what);
      // The copy is scale·R applied to each reference row, the form of the fit that `svd` reports.
      for (int l = 1; l <= m; ++l)
        for (int a = 1; a <= 3; ++a) C[l][a] = scale * (R[a][1] * CI[l][1] + R[a][2] * CI[l][2] + R[a][3] * CI[l][3]);
      expect_closest_copy(CI, CD, C, m, k.unique, what);
    }
  }
}

// Sets that are flat to 1e-3 .. 1e-6 of their size (a square-planar complex
// read to four decimals, a near-linear one): the singular values are real,
// but too small for their left vectors to come out accurate by division.
// The rotation must still be orthogonal, so that the copy is a true scaled
// copy.
TEST(SvdFlat, NearlyFlatSetsStillGetAnOrthogonalRotation) {
  std::mt19937 rng(43);
  const std::array<Pt, 3> Q = rotation(0.9, -0.6, 2.3);
  for (const double thick : {1e-3, 1e-4, 1e-5, 1e-6}) {
    for (const int dims : {1, 2}) {
      Pts flat;
      std::uniform_real_distribution<double> u(-1, 1);
      for (int l = 0; l < 8; ++l) {
        // With dims 1, both y and z are shrunk to the thickness. With dims 2, only z is.
        const Pt x = {u(rng), dims == 2 ? u(rng) : thick * u(rng), thick * u(rng)};
        flat.push_back(turn(Q, x));
      }
      // Jittering each coordinate by up to 0.3 keeps the reference set far from flat.
      Pts ref = jitter(flat, 0.3, rng);
      double CI[MAXP + 1][4] = {}, CD[MAXP + 1][4] = {}, C[MAXP + 1][4] = {};
      load(CI, ref);
      load(CD, flat);
      cominfo.m = 8;
      double scale, R[4][4];
      svd(CI, CD, scale, R);
      const std::string what = std::string(dims == 1 ? "near-collinear" : "near-planar") + " to " + std::to_string(thick);
      expect_orthogonal(R, what);
      for (int l = 1; l <= 8; ++l)
        for (int a = 1; a <= 3; ++a) C[l][a] = scale * (R[a][1] * CI[l][1] + R[a][2] * CI[l][2] + R[a][3] * CI[l][3]);
      // The quaternion fit is an independent solver. Its residual is the least the copy can reach.
      const Fit f = quaternion_fit(CI, CD, 8);
      double res = 0;
      for (int l = 1; l <= 8; ++l)
        for (int a = 1; a <= 3; ++a) res += (CD[l][a] - C[l][a]) * (CD[l][a] - C[l][a]);
      // The iteration stops at an absolute tolerance, which leaves the
      // vectors of so small a singular value loosely fixed: the copy may
      // miss the least residual by about the set's own thickness.
      const double least = residual(f, CI, CD, 8);
      // The copy may beat the least residual only by rounding.
      EXPECT_GE(res, least - 1e-9) << what;
      // The copy may miss the least residual by at most ten times the thickness.
      EXPECT_LE(res, least + 10 * thick) << what;
    }
  }
}

// Nothing is mapped here, so `CD` keeps its zero initialisation. `svd` must then give an exact
// zero scale and the exact identity.
TEST_F(Svd, ZeroTargetGivesIdentity) {
  svd(CI, CD, scale, R);  // CD all zero
  EXPECT_EQ(scale, 0);
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b) EXPECT_EQ(R[a][b], a == b ? 1 : 0);
}

}  // namespace
}  // namespace korva
