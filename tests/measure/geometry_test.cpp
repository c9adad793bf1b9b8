/*
 * Tests what anl_geometry writes to the results unit and how it normalises points: a structure
 * (argument 1) is read from q0 into qn with its centroid cmq and factor fnor, and a reference
 * (argument 0) is normalised in place in slot 1 of p0. In every normalised set the centroid sits
 * at the origin and the squared norms sum to the point count. The Printout fixture sends unit
 * U_RESULTS to a temporary file; each test fills the state with set_structure or set_slot, then
 * calls open, anl_geometry and finally results, which closes the unit before reading it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "measure/measure.h"
#include "shapes.h"
#include "state/textio.h"
#include "testutil.h"

namespace korva {
namespace {

using namespace shapes;

// The results file (unit 60) in a temporary directory.
class Printout : public ::testing::Test {
 protected:
  TempDir dir;
  void open() { open_new(U_RESULTS, dir.path("r.out")); }
  std::string results() {
    // Closing first makes all written text reach the file; printing again afterwards needs another
    // open().
    close_unit(U_RESULTS);
    return read_file(dir.path("r.out"));
  }
  std::vector<std::string> result_lines() {
    std::istringstream in(results());
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void TearDown() override { close_all(); }

  // A structure of nl vertices (and a central atom when mt is 1) in q0.
  void set_structure(int nl, int mt, const Pts& v, Pt centre = {0, 0, 0}) {
    problem(nl, mt);
    for (int i = 1; i <= nl; ++i)
      for (int a = 1; a <= 3; ++a) cominfo.q0[i][a] = v[i - 1][a - 1];
    // The centre goes into row cominfo.m, the row after the vertices that problem() sets up.
    if (mt == 1)
      for (int a = 1; a <= 3; ++a) cominfo.q0[cominfo.m][a] = centre[a - 1];
  }
  void set_slot(int nl, int mt, const Pts& v, Pt centre = {0, 0, 0}) {
    problem(nl, mt);
    for (int i = 1; i <= nl; ++i)
      for (int a = 1; a <= 3; ++a) cominfo.p0[1][i][a] = v[i - 1][a - 1];
    // The centre row nl+1 is written even when mt is 0, so a test can check that such a centre is
    // printed as X and left out of the normalisation.
    for (int a = 1; a <= 3; ++a) cominfo.p0[1][nl + 1][a] = centre[a - 1];
    cominfo.nes = 0;  // references are prepared before the first structure
    cominfo.iup[1] = "L-2";
    cominfo.dcr[1] = "L-2             1 Dinfh Linear";
  }
};

// Centroid of points 1..m at the origin and a sum of squared norms of m.
void expect_normalised(const double (*P)[4], int m) {
  // S sums the squares of all three coordinates, so S equal to m means the squared norms of the m
  // points add up to m.
  double S = 0;
  for (int a = 1; a <= 3; ++a) {
    double s = 0;
    for (int i = 1; i <= m; ++i) {
      s += P[i][a];
      S += P[i][a] * P[i][a];
    }
    EXPECT_NEAR(s, 0, 1e-12) << "coordinate " << a;
  }
  EXPECT_NEAR(S, m, 1e-12);
}

TEST_F(Printout, StructureWithCentralAtom) {
  set_structure(3, 1, {{1, 0, 0}, {0, 2, 0}, {0, 0, -1.5}}, {0.1, 0.2, 0.3});
  cominfo.eq[1] = "O";
  cominfo.eq[2] = "N";
  cominfo.eq[3] = "Cl";
  // eq[4], the centre's label, prints first, ahead of the three vertices.
  cominfo.eq[4] = "Fe";
  cominfo.refc = "mol-1";
  cominfo.nes = 3;
  cominfo.iwaq = 1;
  open();
  anl_geometry(1);
  EXPECT_EQ(results(),
            "\n"
            "Structure     3    [mol-1]\n"
            "    Fe         0.1000   0.2000   0.3000\n"
            "    O          1.0000   0.0000   0.0000\n"
            "    N          0.0000   2.0000   0.0000\n"
            "    Cl         0.0000   0.0000  -1.5000\n"
            "\n");
  // The centroid of all four points: x (0.1+1)/4 = 0.275, y (0.2+2)/4 = 0.55, z (0.3-1.5)/4 =
  // -0.3.
  const double cm[4] = {0, 0.275, 0.55, -0.3};
  double S = 0;
  for (int i = 1; i <= 4; ++i)
    for (int a = 1; a <= 3; ++a) S += (cominfo.q0[i][a] - cm[a]) * (cominfo.q0[i][a] - cm[a]);
  for (int a = 1; a <= 3; ++a) EXPECT_NEAR(cominfo.cmq[a], cm[a], 1e-15);
  // fnor = sqrt(4/S) scales the centred points so that their squared norms sum to 4.
  EXPECT_NEAR(cominfo.fnor, std::sqrt(4 / S), 1e-14);
  expect_normalised(cominfo.qn, 4);
  // Undoing the scale and the shift must give q0 back, so qn = (q0 - cmq) * fnor.
  for (int i = 1; i <= 4; ++i)
    for (int a = 1; a <= 3; ++a)
      EXPECT_NEAR(cominfo.qn[i][a] / cominfo.fnor + cominfo.cmq[a], cominfo.q0[i][a], 1e-14);
}

TEST_F(Printout, StructureWithoutCentralAtomShowsXAtTheOrigin) {
  set_structure(3, 0, {{1, 0, 0}, {0, 2, 0}, {0, 0, -1.5}});
  cominfo.eq[1] = "O";
  cominfo.eq[2] = "N";
  cominfo.eq[3] = "Cl";
  cominfo.refc = "no-centre";
  cominfo.iwaq = 1;
  // A marker in the unused centre row, which must still be 9 after the call.
  cominfo.qn[4][1] = 9;
  open();
  anl_geometry(1);
  const auto lines = result_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Structure     1    [no-centre]");
  EXPECT_EQ(lines[2], "    X          0.0000   0.0000   0.0000");
  // Centroid and scale from the three vertices only; point 4 untouched.
  EXPECT_NEAR(cominfo.cmq[1], 1.0 / 3, 1e-15);
  // The centroid z is -1.5/3 over the three vertices alone.
  EXPECT_NEAR(cominfo.cmq[3], -0.5, 1e-15);
  expect_normalised(cominfo.qn, 3);
  EXPECT_EQ(cominfo.qn[4][1], 9);
}

TEST_F(Printout, PathPointHeadingAndLiteralLabels) {
  // With mxsop 20, nes -10 prints 50.000%, -20 prints 0.000% and 0 prints 100.000%.
  struct {
    int nes;
    const char* heading;
  } cases[] = {{-10, "Minimal distortion path structure at  50.000%"},
               {-20, "Minimal distortion path structure at   0.000%"},
               {0, "Minimal distortion path structure at 100.000%"}};
  for (const auto& k : cases) {
    set_structure(2, 1, {{0, 0, 1.25}, {0, 0, -1}}, {0.5, 0, 0});
    cominfo.nes = k.nes;
    cominfo.mxsop = 20;
    cominfo.iwaq = 1;
    open();
    anl_geometry(1);
    EXPECT_EQ(results(), std::string("\n") + k.heading +
                             "\n"
                             "   M     0.5000   0.0000   0.0000\n"
                             "   L     0.0000   0.0000   1.2500\n"
                             "   L     0.0000   0.0000  -1.0000\n"
                             "\n");
  }
}

TEST_F(Printout, PrintLevelsBelowOnePrintNoCoordinates) {
  set_slot(2, 1, {{0, 0, 1}, {0, 0, -1}});
  cominfo.iwap = 0;
  open();
  // This call, the structure call with iwaq -1 and the reference call with iwap -1 together write
  // nothing but the descriptor line dcr[1], once.
  anl_geometry(0);
  set_structure(2, 1, {{0, 0, 1}, {0, 0, -1}});
  cominfo.iwaq = -1;
  anl_geometry(1);
  set_slot(2, 1, {{0, 0, 1}, {0, 0, -1}});
  cominfo.iwap = -1;
  anl_geometry(0);
  EXPECT_EQ(results(), "L-2             1 Dinfh Linear\n");
}

TEST_F(Printout, ReferenceInTestMode) {
  const std::filesystem::path here = std::filesystem::current_path();
  // Test mode writes L-2.xyz, named after iup[1], into the current directory, so the run moves
  // there and comes back before the output is checked.
  std::filesystem::current_path(dir.dir);
  set_slot(2, 1, {{0, 0, 1}, {0, 0, -1}});
  cominfo.iwap = 2;
  cominfo.ixyz = true;
  open();
  anl_geometry(0);
  std::filesystem::current_path(here);
  const std::string dashes(75, '-');
  EXPECT_EQ(results(), "\n" + dashes + "\nL-2             1 Dinfh Linear\n" + dashes +
                           "\n"
                           "\n"
                           "   M     0.0000   0.0000   0.0000\n"
                           "   L     0.0000   0.0000   1.0000\n"
                           "   L     0.0000   0.0000  -1.0000\n"
                           "\n"
                           "  Distances\n"
                           "\n"
                           "                 L1       L2  \n"
                           "    M          1.0000   1.0000\n"
                           "    L1                  2.0000\n"
                           "\n"
                           "  AnglesLML\n"
                           "\n"
                           "                 L1       L2  \n"
                           "    L1                180.0000\n");
  // The xyz file gives the point count and then lists the centre as N and the vertices as H.
  EXPECT_EQ(read_file(dir.path("L-2.xyz")),
            "  3\n"
            "\n"
            "N         0.00000000   0.00000000   0.00000000\n"
            "H         0.00000000   0.00000000   1.00000000\n"
            "H         0.00000000   0.00000000  -1.00000000\n");
  // Normalised in place: centre included, both vertices at sqrt(3/2).
  expect_normalised(cominfo.p0[1], 3);
  EXPECT_NEAR(cominfo.p0[1][1][3], std::sqrt(1.5), 1e-15);
}

TEST_F(Printout, NineVerticesNeedASecondColumnBlock) {
  // Eight vertices on a circle plus an apex: the table header holds eight columns, so column L9
  // needs a second block.
  Pts v = polygon(8);
  v.push_back({0, 0, 2});
  set_slot(9, 1, v);
  cominfo.iwap = 2;
  open();
  anl_geometry(0);
  const auto lines = result_lines();
  auto find = [&](const std::string& s, std::size_t from) {
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i] == s) return i;
    return lines.size();
  };
  const std::string head1 = "                 L1       L2       L3       L4       L5       L6       L7       L8  ";
  const std::string head2 = "                 L9  ";
  const std::size_t d = find("  Distances", 0), a = find("  AnglesLML", 0);
  ASSERT_LT(d, a);
  ASSERT_LT(a, lines.size());
  // Distances: block 1 (header, centre row, rows 1..7), block 2 (header,
  // centre row, rows 1..8 with the single value of column 9).
  EXPECT_EQ(lines[d + 2], head1);
  EXPECT_EQ(lines[d + 3].substr(0, 21), "    M          1.0000");
  // M to L1 is 1, so the octagon has radius 1 and neighbours lie 2 sin(22.5°) = 0.7654 apart.
  EXPECT_EQ(lines[d + 4].substr(0, 30), "    L1                  0.7654");
  // Row L7 has only column L8 left, its neighbour, at the far right.
  EXPECT_EQ(lines[d + 10], "    L7" + std::string(72, ' ') + "0.7654");
  EXPECT_EQ(lines[d + 11], "");
  EXPECT_EQ(lines[d + 12], head2);
  // The apex at (0,0,2) lies 2 from the centre and sqrt(1 + 4) = 2.2361 from each octagon vertex.
  EXPECT_EQ(lines[d + 13], "    M          2.0000");
  for (int i = 1; i <= 8; ++i) {
    std::string label(1, 'L');
    label += std::to_string(i);
    label.resize(4, ' ');
    EXPECT_EQ(lines[d + 13 + i], "    " + label + "       2.2361") << "row " << i;
  }
  // Angles: the same blocks without the centre row.
  EXPECT_EQ(lines[a + 2], head1);
  // Neighbours on the octagon subtend 45 degrees at the centre.
  EXPECT_EQ(lines[a + 3].substr(0, 30), "    L1                 45.0000");
  EXPECT_EQ(lines[a + 10], "");
  EXPECT_EQ(lines[a + 11], head2);
  // Every vertex of the octagon makes a right angle with the apex at the centre.
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(lines[a + 11 + i].substr(12), "  90.0000") << "row " << i;
  // Header, blank, header line, then rows L1..L7, a blank, head2, blank and eight rows: 20 lines
  // from the angles title to the end.
  EXPECT_EQ(lines.size(), a + 20);
}

TEST_F(Printout, VertexOnTheCentreGivesAsterisks) {
  // L1 coincides with the centre, so its angles have no defined value and print as asterisks; L2
  // and L3 still give 90 degrees.
  set_slot(3, 1, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  cominfo.iwap = 2;
  open();
  anl_geometry(0);
  const auto lines = result_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "    L1                ******** ********");
  EXPECT_EQ(lines[lines.size() - 1], "    L2                          90.0000");
}

TEST_F(Printout, ReferenceWithoutCentralAtomKeepsItsCentre) {
  set_slot(3, 0, {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}, {5, 5, 5});
  cominfo.iwap = 2;
  open();
  anl_geometry(0);
  const auto lines = result_lines();
  // Table rows and headers carry the point labels, X for the centre.
  bool centre_row = false, heading = false;
  for (const std::string& l : lines) {
    centre_row = centre_row || l.rfind("    X       ", 0) == 0;
    heading = heading || l == "  AnglesLXL";
  }
  EXPECT_TRUE(centre_row);
  EXPECT_TRUE(heading);
  expect_normalised(cominfo.p0[1], 3);
  // The centre row of a reference without a central atom is neither shifted nor scaled.
  for (int a = 1; a <= 3; ++a) EXPECT_EQ(cominfo.p0[1][4][a], 5);
}

TEST(Normalisation, OctahedronWithCentre) {
  problem(6, 1);
  reference(octahedron());
  // The centred octahedron has its centre at the origin, so six equal squared norms sum to 7 and
  // each vertex lies sqrt(7/6) out.
  for (int i = 1; i <= 6; ++i) {
    const double* p = cominfo.p0[1][i];
    EXPECT_NEAR(std::sqrt(p[1] * p[1] + p[2] * p[2] + p[3] * p[3]), std::sqrt(7.0 / 6), 1e-15);
  }
}

}  // namespace
}  // namespace korva
