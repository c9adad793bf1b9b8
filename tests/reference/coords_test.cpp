// Coordinates of the tabulated and computed shapes as they arrive in a slot,
// before normalisation, and the test-mode rescaling of all shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>

#include "inline_expected.h"
#include "reference/catalogue.h"
#include "state/cominfo.h"

namespace korva::reflib {
namespace {

// A value copy of one slot, rows 0..MAXP indexed like `p0`. The tests read columns 1 to 3.
struct Rows {
  double p[MAXP + 1][4];
};

// Steps up to the test-mode rescaling for catalogue shape K with nl vertices,
// in slot idw; returns a copy of the slot's rows.
Rows raw(int nl, int k, bool itst = false, int idw = 1) {
  // Each fill starts from a reset state, so nothing from a previous shape or mode leaks into the
  // copy.
  reset_cominfo();
  cominfo.nl = nl;
  cominfo.idw = idw;
  cominfo.itst = itst;
  fill_slot(k);
  Rows r;
  // The whole slot is copied, unused rows included, so tests can check the `BIG` mark beyond the
  // shape.
  std::memcpy(r.p, cominfo.p0[idw], sizeof r.p);
  return r;
}

// Euclidean distance on columns 1..3 of two rows.
double dist(const double* a, const double* b) {
  return std::sqrt((a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]) + (a[3] - b[3]) * (a[3] - b[3]));
}

struct EdgeCase {
  int nl, k;
  const char* code;
  double len;  // edge length; 0: the shortest distance
  int count;   // pairs of vertices at that length
  double tol;
};

// Solids with equal edges: the shortest distance is the edge, and the number
// of pairs at that distance is the number of edges of the solid.
TEST(Coordinates, EqualEdges) {
  // With a = √2 − 1, the TCU-24 edge is 2a.
  const double a = std::sqrt(2.0) - 1;
  const EdgeCase cases[] = {
      {8, 7, "JGBF-8", 1, 14, 1e-12},      {8, 9, "JBTPR-8", 2, 17, 1e-6},
      {8, 11, "JSD-8", 1, 18, 2e-6},       {9, 9, "JTCTPR-9", 1, 21, 1e-8},
      {9, 10, "TCTPR-9", 2, 18, 1e-12},    {10, 8, "JMBIC-10", 1.6383, 20, 2e-4},
      {10, 10, "JSPC-10", 5, 22, 1e-4},    {11, 6, "JAPPR-11", 1, 19, 2e-4},
      {11, 7, "JASPC-11", 1, 26, 1e-6},    {12, 12, "JBAPPR-12", 1, 23, 1e-6},
      {12, 13, "JSPMC-12", 1, 28, 1e-6},   {20, 1, "DD-20", 1, 30, 1e-6},
      {24, 1, "TCU-24", 2 * a, 36, 1e-12}, {24, 2, "TOC-24", std::sqrt(2.0), 36, 1e-12},
      {48, 1, "TCOC-48", 2, 72, 1e-12},    {60, 1, "TIC-60", 1, 90, 1e-6},
      // built shapes
      {4, 2, "T-4", 0, 6, 1e-9},           {6, 3, "OC-6", 0, 12, 1e-9},
      {6, 4, "TPR-6", 0, 9, 1e-9},         {8, 4, "CU-8", 0, 12, 1e-9},
      {8, 5, "SAPR-8", 0, 16, 1e-9},       {9, 11, "JTDIC-9", 0, 15, 1e-9},
      {10, 4, "PPR-10", 0, 15, 1e-9},      {10, 5, "PAPR-10", 0, 20, 1e-9},
      {12, 4, "HPR-12", 0, 18, 1e-9},      {12, 5, "HAPR-12", 0, 24, 1e-9},
      {12, 6, "TT-12", 0, 18, 1e-9},       {12, 7, "COC-12", 0, 24, 1e-9},
      {12, 8, "ACOC-12", 0, 24, 1e-9},     {12, 9, "IC-12", 0, 30, 1e-9},
      {5, 5, "JTBPY-5", 0, 9, 1e-9},       {6, 5, "JPPY-6", 0, 10, 1e-9},
      {7, 6, "JPBPY-7", 0, 15, 1e-9},      {7, 7, "JETPY-7", 0, 12, 1e-9},
      {8, 8, "JETBPY-8", 0, 15, 1e-9},     {9, 4, "JTC-9", 0, 15, 1e-9},
      {9, 5, "JCCU-9", 0, 16, 1e-9},       {9, 7, "JCSAPR-9", 0, 20, 1e-9},
      {10, 6, "JBCCU-10", 0, 20, 1e-9},    {10, 7, "JBCSAPR-10", 0, 24, 1e-9},
      {11, 4, "JCPPR-11", 0, 20, 1e-9},    {11, 5, "JCPAPR-11", 0, 25, 1e-9},
      {12, 10, "JSC-12", 0, 20, 1e-9},     {12, 11, "JEPBPY-12", 0, 25, 1e-9},
  };
  for (const EdgeCase& c : cases) {
    Rows r = raw(c.nl, c.k);
    ASSERT_EQ(cominfo.iup[1], c.code);
    double shortest = BIG;
    for (int i = 1; i <= c.nl; ++i)
      for (int j = i + 1; j <= c.nl; ++j) shortest = std::fmin(shortest, dist(r.p[i], r.p[j]));
    // With `len` 0, the shortest distance found is taken as the edge. For T-4 all six pairs are
    // equal, giving a count of 6.
    const double len = c.len > 0 ? c.len : shortest;
    int edges = 0;
    for (int i = 1; i <= c.nl; ++i)
      for (int j = i + 1; j <= c.nl; ++j) edges += std::fabs(dist(r.p[i], r.p[j]) - len) < c.tol;
    EXPECT_EQ(edges, c.count) << c.code;
    // No pair may be shorter than the edge by more than `tol`.
    EXPECT_GT(shortest, len - c.tol) << c.code;
  }
}

struct RingCase {
  int nl, k;
  const char* code;
  int from, to;   // vertices of one ring
  double z;       // the ring's plane
  double radius;  // distance from the z axis
  double tol;
};

// Rings of vertices in planes z = constant around the z axis.
TEST(Coordinates, RingsAroundTheAxis) {
  // The z values written with an f suffix are compared exactly below. They must equal the
  // single-precision table value widened to double, not the decimal literal.
  const RingCase cases[] = {
      {7, 4, "COC-7", 2, 4, 0.21013047f, 0.97767335, 1e-6},
      {7, 4, "COC-7", 5, 7, -0.6880506f, 0.72566265, 1e-6},
      {7, 5, "CTPR-7", 2, 5, 0.23741035f, 0.6868902 * std::sqrt(2.0), 1e-6},
      {7, 5, "CTPR-7", 6, 7, -0.7865795f, 0.61748904, 1e-6},
      {9, 6, "CCU-9", 1, 4, 0.419643, 0.641833 * std::sqrt(2.0), 1e-6},
      {9, 6, "CCU-9", 5, 8, -0.647799, 0.538682 * std::sqrt(2.0), 1e-6},
      {9, 12, "HH-9", 1, 6, 0, 1, 1e-7},
      {9, 13, "MFF-9", 1, 5, 0.136, 0.8506, 1e-4},
      {9, 13, "MFF-9", 6, 8, -0.64, 0.5771, 1e-3},
      {5, 4, "SPY-5", 2, 5, -0.25, 0.9682458365518543, 0},
      {10, 11, "SDD-10", 1, 6, 0, 2, 1e-4},
  };
  for (const RingCase& c : cases) {
    Rows r = raw(c.nl, c.k);
    ASSERT_EQ(cominfo.iup[1], c.code);
    for (int j = c.from; j <= c.to; ++j) {
      // Exact comparison: every vertex of a ring stores the same z, bit for bit.
      EXPECT_EQ(r.p[j][3], c.z) << c.code << " vertex " << j;
      EXPECT_NEAR(std::hypot(r.p[j][1], r.p[j][2]), c.radius, c.tol) << c.code << " vertex " << j;
    }
  }
  // The apexes on the axis.
  for (auto [nl, k, j, z] : {std::tuple{7, 4, 1, 1.0}, {7, 5, 1, 1.0}, {9, 6, 9, 1.0}, {9, 12, 7, 1.0}, {9, 13, 9, 0.861}}) {
    // Apex rows lie exactly on the z axis, at the listed height.
    Rows r = raw(nl, k);
    EXPECT_EQ(r.p[j][1], 0) << cominfo.iup[1].str();
    EXPECT_EQ(r.p[j][2], 0) << cominfo.iup[1].str();
    EXPECT_EQ(r.p[j][3], z) << cominfo.iup[1].str();
  }
}

struct SphereCase {
  int nl, k;
  const char* code;
  int from, to;   // vertices on the sphere
  double radius;  // distance from the centre row
  double tol;
};

TEST(Coordinates, VerticesOnOneSphere) {
  const double a = std::sqrt(2.0) - 1, b = 1 + std::sqrt(2.0), c = 1 + 2 * std::sqrt(2.0);
  // Radii are measured from the centre row nl + 1, not from the origin. For TDD-8 that row is (1,
  // 0, 2).
  const SphereCase cases[] = {
      {5, 4, "SPY-5", 1, 5, 1, 1e-15},
      {7, 4, "COC-7", 1, 7, 1, 1e-6},
      {7, 5, "CTPR-7", 1, 7, 1, 1e-6},
      {8, 6, "TDD-8", 1, 8, 2.2, 1e-4},
      {8, 10, "BTPR-8", 1, 8, 1.5275252, 1e-7},
      {8, 12, "TT-8", 1, 4, 1, 1e-6},
      {8, 13, "ETBPY-8", 1, 8, 1.5275252, 1e-7},
      {9, 6, "CCU-9", 1, 9, 1, 1e-6},
      {9, 8, "CSAPR-9", 1, 9, 1, 1e-15},
      {9, 10, "TCTPR-9", 1, 9, std::sqrt(3.0), 1e-15},
      {9, 12, "HH-9", 1, 7, 1, 1e-7},
      {10, 8, "JMBIC-10", 1, 10, 1.55818, 1e-4},
      {10, 9, "JATDI-10", 1, 9, 1.118, 1e-4},
      {10, 11, "SDD-10", 1, 6, 2, 1e-4},
      {20, 1, "DD-20", 1, 20, 1.4012585, 1e-7},
      {24, 1, "TCU-24", 1, 24, std::sqrt(a * a + 2), 1e-15},
      {24, 2, "TOC-24", 1, 24, std::sqrt(5.0), 1e-15},
      {48, 1, "TCOC-48", 1, 48, std::sqrt(1 + b * b + c * c), 1e-13},
      {60, 1, "TIC-60", 1, 60, 2.4780186, 1e-7},
  };
  for (const SphereCase& s : cases) {
    Rows r = raw(s.nl, s.k);
    ASSERT_EQ(cominfo.iup[1], s.code);
    for (int j = s.from; j <= s.to; ++j)
      EXPECT_NEAR(dist(r.p[j], r.p[s.nl + 1]), s.radius, s.tol) << s.code << " vertex " << j;
  }
  // The augmenting vertex of JATDI-10 lies farther out.
  Rows r = raw(10, 9);
  // Vertex 10 of JATDI-10 is left out of the sphere range above. It is checked to lie beyond 1.8
  // from the centre.
  EXPECT_GT(dist(r.p[10], r.p[11]), 1.8);
}

TEST(Coordinates, TriakisTetrahedronPairs) {
  // TT-8 puts vertices 5 to 8 at one common distance from centre row 9, each paired with vertex i.
  Rows r = raw(8, 12);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_NEAR(dist(r.p[4 + i], r.p[9]), 1.2175778, 1e-7);
    // Point 4 + i on the far side of the origin from point i.
    double dot = r.p[i][1] * r.p[4 + i][1] + r.p[i][2] * r.p[4 + i][2] + r.p[i][3] * r.p[4 + i][3];
    EXPECT_NEAR(dot, -1.2175778, 1e-6);
  }
}

TEST(Coordinates, CentresOfInlineShapes) {
  // The TDD-8 centre row is stored off the origin, at (1, 0, 2).
  Rows r = raw(8, 6);  // TDD-8
  EXPECT_EQ(r.p[9][1], 1);
  EXPECT_EQ(r.p[9][2], 0);
  EXPECT_EQ(r.p[9][3], 2);
  // The JTCTPR-9 centre z is stored exactly as written, and it agrees with the centroid of the
  // nine vertices to 1e-9.
  r = raw(9, 9);  // JTCTPR-9: the centre is the centroid of the vertices
  EXPECT_EQ(r.p[10][3], -0.2886751346);
  for (int k = 1; k <= 3; ++k) {
    double s = 0;
    for (int j = 1; j <= 9; ++j) s += r.p[j][k];
    EXPECT_NEAR(s / 9, r.p[10][k], 1e-9);
  }
}

// Tables held in single precision arrive as the float value widened exactly. This differs from the
// double nearest the printed decimal, as the `EXPECT_NE` shows.
TEST(Coordinates, SinglePrecisionShapesAreWidenedExactly) {
  Rows r = raw(7, 4);  // COC-7
  EXPECT_EQ(r.p[2][2], static_cast<double>(-0.97767335f));
  EXPECT_NE(r.p[2][2], -0.97767335);
  EXPECT_NEAR(r.p[2][2], -0.977673351764679, 1e-15);
  r = raw(8, 6);  // TDD-8
  EXPECT_EQ(r.p[1][1], static_cast<double>(-0.3194f));
  r = raw(7, 5);  // CTPR-7
  EXPECT_EQ(r.p[6][1], static_cast<double>(0.61748904f));
  // SPY-5 is the contrast case: its entries equal the double literals exactly.
  r = raw(5, 4);  // SPY-5 is held in double precision
  EXPECT_EQ(r.p[2][1], 0.9682458365518543);
  EXPECT_EQ(r.p[4][1], -0.9682458365518543);
}

// Computed shapes must match the expected tables bit for bit, including row 10, the centre.
TEST(Coordinates, ComputedInlineShapes) {
  Rows r = raw(9, 8);
  for (int j = 1; j <= 10; ++j)
    for (int k = 1; k <= 3; ++k)
      EXPECT_EQ(r.p[j][k], expected_csapr_9[j - 1][k - 1]) << "CSAPR-9 point " << j << " coordinate " << k;
  // The computation gives point 2 an exact zero y, with no rounding residue.
  EXPECT_EQ(r.p[2][2], 0);
  r = raw(9, 10);
  for (int j = 1; j <= 10; ++j)
    for (int k = 1; k <= 3; ++k)
      EXPECT_EQ(r.p[j][k], expected_tctpr_9[j - 1][k - 1]) << "TCTPR-9 point " << j << " coordinate " << k;
}

// Rows shared between related tables must be bitwise equal. Row 7 is where the three shapes part.
TEST(Coordinates, SharedRowsOfRelatedTables) {
  // JBTPR-8, BTPR-8 and ETBPY-8 share the prism and the centre.
  Rows j = raw(8, 9), b = raw(8, 10), e = raw(8, 13);
  for (int p : {1, 2, 3, 4, 5, 6, 9})
    for (int k = 1; k <= 3; ++k) {
      EXPECT_EQ(j.p[p][k], b.p[p][k]);
      EXPECT_EQ(j.p[p][k], e.p[p][k]);
    }
  EXPECT_NE(j.p[7][2], b.p[7][2]);
  EXPECT_NE(b.p[7][1], e.p[7][1]);
  EXPECT_EQ(b.p[7][2], 1.3228756);
  EXPECT_EQ(b.p[7][3], 1.3411129);
  EXPECT_EQ(b.p[9][3], 0.5773503);

  // SDD-10, TD-10 and HD-10 share points 1 to 8.
  Rows s = raw(10, 11), t = raw(10, 12), h = raw(10, 13);
  // Points 1 to 8 are identical in the three ten-vertex shapes. Only rows 9 and 10 differ.
  for (int p = 1; p <= 8; ++p)
    for (int k = 1; k <= 3; ++k) {
      EXPECT_EQ(s.p[p][k], t.p[p][k]);
      EXPECT_EQ(s.p[p][k], h.p[p][k]);
    }
  for (int p = 9; p <= 10; ++p) {
    EXPECT_NE(s.p[p][1], t.p[p][1]);
    EXPECT_NE(t.p[p][1], h.p[p][1]);
  }
}

struct Spot {
  int nl, k, point;
  double x, y, z;
};

// Spot checks use exact equality, so each literal must be the stored double itself.
TEST(Coordinates, SpotValues) {
  const double a = 0.41421356237309515, b = 2.414213562373095, c = 3.8284271247461903;
  const Spot spots[] = {
      {9, 12, 2, 0.5, 0.8660254, 0},        {9, 12, 8, 0.5, 0, -0.8660254038},
      {24, 1, 1, a, 1, 1},                  {24, 1, 2, -a, -1, -1},
      {24, 1, 12, -1, a, -1},               {24, 1, 24, 1, -1, a},
      {48, 1, 1, 1, b, c},                  {48, 1, 26, -b, -c, -1},
      {48, 1, 37, -c, -b, 1},               {48, 1, 48, c, -1, b},
      {24, 2, 13, 1, 2, 0},                 {24, 2, 24, -2, 0, 1},
      {10, 11, 3, -2, 0, 0},                {10, 10, 11, -6.7517, 3.23855, -11.2239},
      {60, 1, 60, 0.688191, -0.5, 2.3274384}, {60, 1, 61, 0, 0, 0},
      {2, 2, 2, -1, -1, 1},                 {11, 6, 12, 0, 0.6882, 0},
  };
  for (const Spot& s : spots) {
    Rows r = raw(s.nl, s.k);
    EXPECT_EQ(r.p[s.point][1], s.x) << cominfo.iup[1].str() << " point " << s.point;
    EXPECT_EQ(r.p[s.point][2], s.y) << cominfo.iup[1].str() << " point " << s.point;
    EXPECT_EQ(r.p[s.point][3], s.z) << cominfo.iup[1].str() << " point " << s.point;
  }
  // Confirms that the literal `a` is the double that √2 − 1 evaluates to, so the TCU-24 spots hold
  // exactly that value.
  EXPECT_EQ(std::sqrt(2.0) - 1, a);
}

// A shape fills nl vertex rows and the centre row. From row nl + 2 on, the slot keeps `BIG`: row
// 50 for 48 vertices, row 5 for 3.
TEST(Coordinates, RowsBeyondTheShapeKeepTheEmptyMark) {
  Rows r = raw(48, 1);
  for (int j = 50; j <= MAXP; ++j) EXPECT_EQ(r.p[j][1], BIG) << j;
  r = raw(3, 3);
  for (int j = 5; j <= MAXP; ++j) EXPECT_EQ(r.p[j][3], BIG) << j;
}

// For every catalogue shape, filling slot 0 must give the same bytes as slot 1.
TEST(Coordinates, ListingSlotGetsTheSameCoordinates) {
  for (const Shape& s : catalogue) {
    Rows one = raw(s.nl, s.k, false, 1);
    Rows zero = raw(s.nl, s.k, false, 0);
    EXPECT_EQ(std::memcmp(one.p, zero.p, sizeof one.p), 0) << s.code;
  }
}

// `op` is '/' when test mode divides by `f`, and '*' when it multiplies.
struct Scale {
  int nl, k;
  const char* code;
  char op;
  double f;
};

// The fourteen shapes rescaled in test mode, with their factors.
const Scale scaled[] = {
    {2, 2, "vT-2", '/', 1.732},      {4, 2, "T-4", '/', 1.225},     {7, 7, "JETPY-7", '/', 1.323},
    {8, 6, "TDD-8", '/', 2.2},       {8, 8, "JETBPY-8", '/', 1.323}, {8, 10, "BTPR-8", '/', 1.528},
    {9, 9, "JTCTPR-9", '/', 0.764},  {10, 6, "JBCCU-10", '/', 1.225}, {10, 9, "JATDI-10", '/', 1.118},
    {10, 10, "JSPC-10", '/', 2.5},   {10, 11, "SDD-10", '*', 0.5},   {10, 12, "TD-10", '*', 0.5},
    {10, 13, "HD-10", '*', 0.5},     {12, 6, "TT-12", '/', 0.782},
};

// Exact equality means test mode applies one division or multiplication per coordinate, to the
// vertices and the centre row alike. Rows past the centre keep `BIG` untouched.
TEST(TestMode, FactorsOfTheFourteenShapes) {
  for (const Scale& s : scaled) {
    Rows off = raw(s.nl, s.k, false);
    Rows on = raw(s.nl, s.k, true);
    ASSERT_EQ(cominfo.iup[1], s.code);
    for (int j = 1; j <= s.nl + 1; ++j)
      for (int k = 1; k <= 3; ++k) {
        double want = s.op == '/' ? off.p[j][k] / s.f : off.p[j][k] * s.f;
        EXPECT_EQ(on.p[j][k], want) << s.code << " row " << j;
      }
    for (int j = s.nl + 2; j <= MAXP; ++j) EXPECT_EQ(on.p[j][1], BIG) << s.code;
    // After the rescaling the nearest vertices lie at distance 1 from the centre.
    if (std::strcmp(s.code, "JSPC-10") != 0) {
      double nearest = BIG;
      for (int j = 1; j <= s.nl; ++j) nearest = std::fmin(nearest, dist(on.p[j], on.p[s.nl + 1]));
      EXPECT_NEAR(nearest, 1, 0.001) << s.code;
    }
  }
}

// Every shape not listed in `scaled` must be byte-identical with test mode on and off.
TEST(TestMode, OtherShapesAreUnchanged) {
  for (const Shape& sh : catalogue) {
    bool listed = false;
    for (const Scale& s : scaled) listed |= s.nl == sh.nl && s.k == sh.k;
    if (listed) continue;
    Rows off = raw(sh.nl, sh.k, false);
    Rows on = raw(sh.nl, sh.k, true);
    EXPECT_EQ(std::memcmp(off.p, on.p, sizeof off.p), 0) << sh.code;
  }
}

TEST(TestMode, SpotValues) {
  const double h = std::sqrt(0.5);
  Rows r = raw(4, 2, true);  // T-4, built as (0, 1, -sqrt(1/2))
  EXPECT_NEAR(r.p[1][1], 0, 1e-15);
  // Exact because the built y is 1, so a single division by 1.225 gives the stored value.
  EXPECT_EQ(r.p[1][2], 1 / 1.225);
  // `h` goes through a square root before the division, so equality is allowed a few ulps.
  EXPECT_DOUBLE_EQ(r.p[1][3], -h / 1.225);

  r = raw(8, 6, true);  // TDD-8
  EXPECT_EQ(r.p[1][1], static_cast<double>(-0.3194f) / 2.2);
  EXPECT_EQ(r.p[1][3], static_cast<double>(3.7605f) / 2.2);
  EXPECT_EQ(r.p[9][1], 1 / 2.2);
  EXPECT_EQ(r.p[9][3], 2 / 2.2);

  r = raw(9, 9, true);  // JTCTPR-9
  EXPECT_EQ(r.p[1][1], 0.5 / 0.764);
  EXPECT_EQ(r.p[1][2], 0.5 / 0.764);
  EXPECT_EQ(r.p[10][3], -0.2886751346 / 0.764);

  r = raw(8, 10, true);  // BTPR-8
  EXPECT_EQ(r.p[1][1], 1 / 1.528);
  EXPECT_EQ(r.p[1][3], 1.7320508 / 1.528);
  EXPECT_EQ(r.p[9][3], 0.5773503 / 1.528);

  r = raw(2, 2, true);  // vT-2
  EXPECT_EQ(r.p[2][1], -1 / 1.732);
  EXPECT_EQ(r.p[2][3], 1 / 1.732);
  EXPECT_EQ(r.p[3][1], 0);

  r = raw(10, 10, true);  // JSPC-10
  EXPECT_EQ(r.p[11][1], -6.7517 / 2.5);
  EXPECT_EQ(r.p[11][2], 3.23855 / 2.5);
  EXPECT_EQ(r.p[11][3], -11.2239 / 2.5);

  r = raw(10, 11, true);  // SDD-10
  // Matches the unscaled spot value -2 at row 3, times 0.5.
  EXPECT_EQ(r.p[3][1], -1);
  EXPECT_EQ(r.p[7][1], -0.5);
  EXPECT_EQ(r.p[7][3], 0.866);
  EXPECT_EQ(r.p[11][1], 0);
}

}  // namespace
}  // namespace korva::reflib
