// Prepared reference slots in run mode: normalisation by anl_geometry(0) and
// the symmetry permutations stored by equivper.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "reference/reference.h"
#include "state/cominfo.h"
#include "state/textio.h"
#include "state/topology.h"

namespace korva {
namespace {

// Prepares slot 1 with catalogue shape K for nl vertices in run mode.
void prepare(int nl, int k, int mt, bool itst = false) {
  // The state is reset on each call. Unlike the fixture's run, mef is nl with no lower bound.
  // ideal_str(0) fills slot 1 for catalogue shape k.
  reset_cominfo();
  Cominfo& c = cominfo;
  c.iwap = -1;
  c.ilbl = true;
  c.itst = itst;
  c.nl = nl;
  c.mt = mt;
  c.m = nl + mt;
  c.mnf = nl;
  c.mef = nl;
  c.idw = 1;
  c.idl[1] = k;
  get_topology();
  ideal_str(0);
}

struct SymCase {
  int nl, k;
  const char* code;
  int npe;
};

// Prisms give 2·nl permutations, for example HP-6 gives 12. The counts must be the same with and
// without a central atom, and the first stored permutation must be the identity.
TEST(SlotSymmetry, PermutationCounts) {
  const SymCase cases[] = {
      {2, 1, "L-2", 2},     {3, 1, "TP-3", 6},    {4, 1, "SP-4", 8},     {5, 1, "PP-5", 10},
      {6, 1, "HP-6", 12},   {7, 1, "HP-7", 14},   {8, 1, "OP-8", 16},    {9, 1, "EP-9", 18},
      {10, 1, "DP-10", 20}, {11, 1, "HP-11", 22}, {12, 1, "DP-12", 24},  {6, 3, "OC-6", 48},
      {8, 4, "CU-8", 48},   {12, 7, "COC-12", 48}, {12, 9, "IC-12", 120}, {8, 12, "TT-8", 6},
  };
  for (int mt : {0, 1})
    for (const SymCase& s : cases) {
      prepare(s.nl, s.k, mt);
      ASSERT_EQ(cominfo.iup[1], s.code);
      EXPECT_EQ(cominfo.npe[1], s.npe) << s.code << " mt " << mt;
      for (int j = 1; j <= s.nl; ++j) EXPECT_EQ(cominfo.pmt[1][1][j], j) << s.code << ": the identity first";
    }
}

// Normalising centres the 7 points and scales them so their squares sum to 7. Because the
// octahedron's centre lies at the origin, each vertex ends at distance sqrt(7/6).
TEST(SlotSymmetry, OctahedronWithCentreIsNormalised) {
  prepare(6, 3, 1);
  double sum[4] = {}, sq = 0;
  for (int j = 1; j <= 7; ++j)
    for (int k = 1; k <= 3; ++k) {
      sum[k] += cominfo.p0[1][j][k];
      sq += cominfo.p0[1][j][k] * cominfo.p0[1][j][k];
    }
  for (int k = 1; k <= 3; ++k) EXPECT_NEAR(sum[k], 0, 1e-12);
  EXPECT_NEAR(sq, 7, 1e-12);
  for (int j = 1; j <= 6; ++j)
    EXPECT_NEAR(std::hypot(cominfo.p0[1][j][1], cominfo.p0[1][j][2], cominfo.p0[1][j][3]), std::sqrt(7.0 / 6),
                1e-12);
}

// With mt 0 only the 9 vertices take part, so their z values sum to zero while row 10 keeps the
// catalogue value.
TEST(SlotSymmetry, CentreOutsideTheNormalisationWithoutCentralAtom) {
  // JTCTPR-9 keeps its raw centre row when the structures have no central atom.
  prepare(9, 9, 0);
  EXPECT_EQ(cominfo.p0[1][10][3], -0.2886751346);
  double sum = 0;
  for (int j = 1; j <= 9; ++j) sum += cominfo.p0[1][j][3];
  EXPECT_NEAR(sum, 0, 1e-12);
}

// The coordinates prepared in test mode must match those prepared without it to within 1e-12 once
// normalised.
TEST(SlotSymmetry, TestModeFactorsVanishInTheNormalisation) {
  for (auto [nl, k] : {std::pair{4, 2}, {8, 6}, {9, 9}, {10, 11}, {12, 6}}) {
    prepare(nl, k, 1);
    double plain[MAXP + 1][4];
    for (int j = 1; j <= nl + 1; ++j)
      for (int c = 1; c <= 3; ++c) plain[j][c] = cominfo.p0[1][j][c];
    prepare(nl, k, 1, true);
    for (int j = 1; j <= nl + 1; ++j)
      for (int c = 1; c <= 3; ++c) EXPECT_NEAR(cominfo.p0[1][j][c], plain[j][c], 1e-12) << cominfo.iup[1].str();
  }
}

}  // namespace
}  // namespace korva
