#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "reference/catalogue.h"
#include "state/cominfo.h"

namespace korva::reflib {
namespace {

struct P {
  double x, y, z;
};

const double h = std::sqrt(0.5);

// Fresh slot 1 filled with the largest double and reset work parameters.
class Builders : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_cominfo();
    cominfo.idw = 1;
    for (int j = 1; j <= MAXP; ++j)
      for (int k = 1; k <= 3; ++k) cominfo.p0[1][j][k] = BIG;
    reset_work();
  }
  void layers(int a, int b, int c) {
    work.NLS[0] = a;
    work.NLS[1] = b;
    work.NLS[2] = c;
  }
  void ring(int n, int mid, int top, int bottom, int turn) {
    int v[6] = {0, n, mid, top, bottom, turn};
    for (int i = 1; i <= 5; ++i) work.IJH[i] = v[i];
  }
  // Rows 1..count of slot 1 against the expected points.
  void expect_points(int count, const std::vector<P>& want, double tol = 5e-7) {
    ASSERT_EQ(count, int(want.size()));
    for (int j = 1; j <= count; ++j) {
      const double* p = cominfo.p0[1][j];
      EXPECT_NEAR(p[1], want[j - 1].x, tol) << "point " << j;
      EXPECT_NEAR(p[2], want[j - 1].y, tol) << "point " << j;
      EXPECT_NEAR(p[3], want[j - 1].z, tol) << "point " << j;
    }
    EXPECT_EQ(cominfo.p0[1][count + 1][1], BIG) << "row after the last point is untouched";
  }
  // Shape K for nl vertices through the catalogue: rows 1..nl against the
  // expected points, the centre at the origin after them.
  void expect_shape(int nl, int k, const std::vector<P>& want, double tol = 5e-7) {
    SetUp();
    cominfo.nl = nl;
    fill_slot(k);
    ASSERT_TRUE(work.GEN) << cominfo.iup[1].str();
    expect_points(nl + 1, cat(want, {{0, 0, 0}}), tol);
  }
  static std::vector<P> cat(std::vector<P> a, const std::vector<P>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  static double dist(int i, int j) {
    const double* p = cominfo.p0[1][i];
    const double* q = cominfo.p0[1][j];
    return std::sqrt((p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]) +
                     (p[3] - q[3]) * (p[3] - q[3]));
  }
  static double norm(int i) {
    const double* p = cominfo.p0[1][i];
    return std::sqrt(p[1] * p[1] + p[2] * p[2] + p[3] * p[3]);
  }
};

// Regular n-gon of radius r in the plane z, azimuths from a0 degrees by step degrees.
std::vector<P> gon(int n, double r, double a0, double step, double z) {
  std::vector<P> v;
  for (int j = 0; j < n; ++j) {
    double t = (a0 + j * step) * DEG;
    v.push_back({r * std::cos(t), r * std::sin(t), z});
  }
  return v;
}

TEST_F(Builders, LayerResultsOfCatalogueShapes) {
  expect_shape(6, 3, {{0, 0, -1}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {0, 0, 1}});  // OC-6
  expect_shape(4, 1, {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}});                        // SP-4
  expect_shape(4, 2, {{0, 1, -h}, {0, -1, -h}, {1, 0, h}, {-1, 0, h}});                      // T-4
  expect_shape(3, 2, gon(3, 1, 0, 120, 0.353553391));                                        // vT-3
  expect_shape(6, 4, cat(gon(3, 1, 0, 120, -0.866025404), gon(3, 1, 0, 120, 0.866025404)));  // TPR-6
  expect_shape(8, 5, cat(gon(4, 1, 45, 90, -0.594603558), gon(4, 1, 0, 90, 0.594603558)));   // SAPR-8
  expect_shape(12, 8,
               cat(cat(gon(3, 0.577350269, 0, 120, -0.816496581), gon(6, 1, 30, 60, 0)),
                   gon(3, 0.577350269, 0, 120, 0.816496581)));  // ACOC-12
  expect_shape(12, 9,
               cat(cat(gon(5, 1, 36, 72, -0.5), gon(5, 1, 0, 72, 0.5)),
                   {{0, 0, -1.118033989}, {0, 0, 1.118033989}}));  // IC-12
  for (int j = 1; j <= 12; ++j) EXPECT_NEAR(norm(j), 1.118033989, 1e-9);
  EXPECT_EQ(work.PM[1], 0);
  EXPECT_EQ(work.PM[3], 0);

  // Other parameter sets of the catalogue: the seesaw and the vacant trigonal bipyramid.
  expect_shape(4, 3, {{0, 0, -1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  expect_shape(4, 4, cat({{0, 0, -1}}, gon(3, 1, 0, 120, 0)));
}

TEST_F(Builders, LayerPolygonAndTurns) {
  layers(0, 4, 0);
  expect_points(layer_builder(), {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}});
  EXPECT_EQ(cominfo.p0[1][1][1], 1);
  EXPECT_EQ(cominfo.p0[1][1][2], 0);

  // Two half steps are one whole step.
  SetUp();
  layers(0, 4, 0);
  work.IR1[1] = 2;
  expect_points(layer_builder(), {{0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {1, 0, 0}}, 1e-15);

  // Half a step must not be lost to integer arithmetic: a pentagon turned by 36 degrees.
  SetUp();
  layers(0, 5, 0);
  work.IR1[1] = 1;
  expect_points(layer_builder(), gon(5, 1, 36, 72, 0), 1e-15);
}

TEST_F(Builders, LayerTetrahedronWithSingleApex) {
  layers(3, 0, 1);
  int n = layer_builder();
  expect_points(n, cat(gon(3, 1, 0, 120, -0.353553391), {{0, 0, 1.060660172}}));
  for (int i = 1; i <= 4; ++i)
    for (int j = i + 1; j <= 4; ++j) EXPECT_NEAR(dist(i, j), std::sqrt(3.0), 1e-12);
}

TEST_F(Builders, LayerTwoSingleVertices) {
  layers(1, 0, 1);
  expect_points(layer_builder(), {{0, 0, -1}, {0, 0, 1}}, 0);
}

TEST_F(Builders, LayerLeftOutVerticesKeepTheirPlaces) {
  // Tridiminished icosahedron: the icosahedron less one bottom and two top vertices.
  std::vector<P> bottom = gon(5, 1, 36, 72, -0.5), top = gon(5, 1, 0, 72, 0.5);
  expect_shape(9, 11, {bottom[1], bottom[2], bottom[3], bottom[4], top[0], top[1], top[3],
                       {0, 0, -1.118033989}, {0, 0, 1.118033989}});  // JTDIC-9
}

TEST_F(Builders, LayerDistanceFunctions) {
  layers(3, 6, 3);
  work.IR1[1] = 1;
  layer_builder();
  EXPECT_NEAR(dxp2(0), 1, 1e-15);
  EXPECT_NEAR(dxp2(1), 1.0 / 3, 1e-15);
  EXPECT_NEAR(dstx(1), 1, 1e-15);
  EXPECT_NEAR(dlp2(1, -1), 0, 1e-15);
  // First middle vertex at 30 degrees, first top vertex at 0 degrees on radius 1/sqrt(3).
  double dx = std::cos(30 * DEG) - std::sqrt(1.0 / 3), dy = std::sin(30 * DEG);
  EXPECT_NEAR(dlp2(0, 1), dx * dx + dy * dy, 1e-15);
}

TEST_F(Builders, RingCapResultsOfCatalogueShapes) {
  const double s3 = 0.866025404;
  expect_shape(5, 5, {{1, 0, 0}, {-0.5, s3, 0}, {-0.5, -s3, 0}, {0, 0, 1.414213562}, {0, 0, -1.414213562}});
  // A bipyramid on a triangle: every edge sqrt(3).
  for (int j = 1; j <= 3; ++j) {
    EXPECT_NEAR(dist(j, 4), std::sqrt(3.0), 1e-12);
    EXPECT_NEAR(dist(j, 5), std::sqrt(3.0), 1e-12);
  }

  expect_shape(8, 8, {{1, 0, s3}, {1, 0, -s3}, {-0.5, s3, s3}, {-0.5, s3, -s3}, {-0.5, -s3, s3},
                      {-0.5, -s3, -s3}, {0, 0, 2.280238966}, {0, 0, -2.280238966}});  // JETBPY-8

  const double q = 0.707106781, z = 0.594603558;
  expect_shape(9, 7, {{1, 0, z}, {q, q, -z}, {0, 1, z}, {-q, q, -z}, {-1, 0, z}, {-q, -q, -z},
                      {0, -1, z}, {q, -q, -z}, {0, 0, -1.594603558}});  // JCSAPR-9
  EXPECT_NEAR(cominfo.p0[1][1][3] - cominfo.p0[1][2][3], 1.189207115, 1e-9);
  EXPECT_NEAR(dist(1, 2), dist(1, 3), 1e-12);  // side edges as long as ring edges

  expect_shape(9, 4, cat(gon(6, 1, 0, 60, 0), {{0.5, 0.288675135, -0.816496581},
                                               {-0.5, 0.288675135, -0.816496581},
                                               {0, -0.577350269, -0.816496581}}));  // JTC-9

  expect_shape(12, 10, cat(gon(8, 1, 0, 45, 0), gon(4, 0.541196100, 22.5, 90, -0.541196100)));  // JSC-12
  // Each cupola vertex is one ring edge from the two ends of the edge below it.
  double e = std::sqrt(2 * (1 - std::cos(45 * DEG)));
  EXPECT_NEAR(dist(9, 1), e, 1e-12);
  EXPECT_NEAR(dist(9, 2), e, 1e-12);
  EXPECT_NEAR(dist(9, 10), e, 1e-12);
}

TEST_F(Builders, RingCapCupolaVariants) {
  // Upper cupola on a hexagon mirrors the lower one.
  ring(6, 0, 2, 0, 1);
  expect_points(ringcap_builder(), cat(gon(6, 1, 0, 60, 0), gon(3, 0.577350269, 30, 120, 0.816496581)));

  // No turn: the cupola vertices stand over ring vertices.
  SetUp();
  ring(6, 0, 0, 2, 0);
  expect_points(ringcap_builder(), cat(gon(6, 1, 0, 60, 0), gon(3, 0.577350269, 0, 120, -0.816496581)));

  // Antiprism with a lower cupola: the cupola takes the lower ring's half step too.
  SetUp();
  ring(8, -1, 0, 2, 1);
  int n = ringcap_builder();
  ASSERT_EQ(n, 20);
  for (int j = 0; j < 4; ++j) {
    double t = (2 * j * 45 + 22.5 + 22.5) * DEG;
    EXPECT_NEAR(cominfo.p0[1][17 + j][1], 0.541196100 * std::cos(t), 1e-9);
    EXPECT_NEAR(cominfo.p0[1][17 + j][2], 0.541196100 * std::sin(t), 1e-9);
  }
}

TEST_F(Builders, TruncationOfTetrahedronAndCube) {
  const double t = 1.0 / 3;
  expect_shape(12, 6,
               {{0, t, -h}, {t, 2 * t, -h * t}, {-t, 2 * t, -h * t}, {0, -t, -h}, {t, -2 * t, -h * t},
                {-t, -2 * t, -h * t}, {2 * t, t, h * t}, {2 * t, -t, h * t}, {t, 0, h}, {-2 * t, t, h * t},
                {-2 * t, -t, h * t}, {-t, 0, h}},
               1e-12);  // TT-12
  expect_shape(12, 7,
               {{0.5, 0.5, -h}, {0.5, -0.5, -h}, {1, 0, 0}, {-0.5, 0.5, -h}, {0, 1, 0}, {-0.5, -0.5, -h},
                {-1, 0, 0}, {0, -1, 0}, {0.5, 0.5, h}, {0.5, -0.5, h}, {-0.5, 0.5, h}, {-0.5, -0.5, h}},
               1e-12);  // COC-12
}

TEST_F(Builders, TruncationOfTriangle) {
  auto triangle = [&] {
    layers(0, 3, 0);
    return layer_builder();
  };
  work.TRUNC = 1;
  EXPECT_EQ(truncation_builder(triangle()), 3);
  SetUp();
  work.TRUNC = -1;
  EXPECT_EQ(truncation_builder(triangle()), 6);
  for (int j = 1; j <= 6; ++j)
    for (int k = j + 1; k <= 6; ++k) EXPECT_GT(dist(j, k), 0.5);
}

TEST_F(Builders, TruncationEdgeTolerance) {
  // Vertex 3 lies at squared distance 1 + extra from vertex 1, whose edge is 1:
  // within the tolerance of 1e-7 it is a neighbour and adds its midpoint.
  for (double extra : {1.5e-7, 0.5e-7}) {
    SetUp();
    const double pts[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, std::sqrt(1 + extra), 0}};
    for (int j = 1; j <= 3; ++j)
      for (int k = 1; k <= 3; ++k) cominfo.p0[1][j][k] = pts[j - 1][k - 1];
    work.TRUNC = 1;
    EXPECT_EQ(truncation_builder(3), extra > 1e-7 ? 1 : 2) << extra;
    EXPECT_NEAR(cominfo.p0[1][1][1], 0.5, 1e-12);
  }
}

}  // namespace
}  // namespace korva::reflib
