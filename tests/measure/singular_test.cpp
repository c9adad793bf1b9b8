#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "measure/measure.h"
#include "shapes.h"
#include "state/failure.h"

namespace korva {
namespace {

using namespace shapes;

struct SumCase {
  const char* name;
  double H[3][3];
  double sum;
  double tol = 1e-12;
};

TEST(Suml, SumOfSingularValues) {
  const double c = std::cos(0.7), s = std::sin(0.7);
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
  for (const SumCase& k : cases) EXPECT_NEAR(suml(k.H), k.sum, k.tol) << k.name;
}

TEST(Suml, NotANumberStopsTheRun) {
  const double H[3][3] = {{NAN, 1, 0}, {0, 1, 0}, {0, 0, 1}};
  testing::internal::CaptureStderr();
  try {
    suml(H);
    ADD_FAILURE() << "no stop";
  } catch (const Exit& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "* ERROR * Jacobi diagonalization did not converge\n");
}

// Fills rows 1..n of P (normalised: centroid 0, sum of squared norms n).
void load(double (*P)[4], const Pts& v) {
  const int n = int(v.size());
  double cm[3] = {};
  for (const Pt& x : v)
    for (int a = 0; a < 3; ++a) cm[a] += x[a] / n;
  double S = 0;
  for (int i = 1; i <= n; ++i)
    for (int a = 1; a <= 3; ++a) {
      P[i][a] = v[i - 1][a - 1] - cm[a - 1];
      S += P[i][a] * P[i][a];
    }
  for (int i = 1; i <= n; ++i)
    for (int a = 1; a <= 3; ++a) P[i][a] *= std::sqrt(n / S);
}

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
    for (int l = 1; l <= 7; ++l)
      for (int a = 1; a <= 3; ++a) CD[l][a] = f * (Q[a - 1][0] * CI[l][1] + Q[a - 1][1] * CI[l][2] + Q[a - 1][2] * CI[l][3]);
  }
};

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
      for (int l = 1; l <= m; ++l) h += CI[l][b] * CD[l][a];
      t += R[a][b] * h;
    }
  return t;
}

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
    double H[3][3] = {};
    for (int l = 1; l <= 7; ++l)
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) H[a][b] += CI[l][a + 1] * CD[l][b + 1];
    const double s = suml(H);
    EXPECT_NEAR(scale, s / 7, 1e-12) << k.name;
    EXPECT_NEAR(trace_RH(R, CI, CD, 7), s, 1e-9) << k.name;
  }
}

TEST_F(Svd, ZeroTargetGivesIdentity) {
  svd(CI, CD, scale, R);  // CD all zero
  EXPECT_EQ(scale, 0);
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b) EXPECT_EQ(R[a][b], a == b ? 1 : 0);
}

}  // namespace
}  // namespace korva
