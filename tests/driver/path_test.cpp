/*
 * Runs the path option end to end. Each test writes a p.dat made of option lines, a "4 …" line, a
 * reference line and structure blocks, runs the program on "p" through a KorvaRun, and checks the
 * .pth, .csv, .tab, .flt, .out or .xyz files it leaves. The cases are the default run, a raised
 * threshold with full output, test mode, stop 0, structures without symbols, and inputs that are
 * refused with exit status 1.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "runner.h"

namespace korva {
namespace {

// Splits at each newline and drops the '\n' itself. A trailing newline adds no empty last entry,
// so "a\nb\n" gives two lines. The size checks below count on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) v.push_back(l);
  return v;
}

// A square, the tetrahedron, and a structure halfway between (a flattened
// tetrahedron), each with its metal last.
const char* STRUCTURES =
    "SQUARE\n"
    "Cl  2 0 0\nCl  0 2 0\nCl -2 0 0\nCl  0 -2 0\nCu 0 0 0\n"
    "TETRA\n"
    "Cl  1  1  1\nCl -1 -1  1\nCl -1  1 -1\nCl  1 -1 -1\nZn 0 0 0\n"
    "FAR\n"
    "Cl  1 0 0\nCl  1.1 0.1 0\nCl  0.9 0 0.1\nCl  0 3 0\nZn 0 0 0\n";

TEST(Path, CurveTablesAndTemporaryFile) {
  KorvaRun k;
  k.file("p.dat", std::string("%path\n4 5\n1 2\n") + STRUCTURES);
  RunResult r = k.run({"p"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The run must not leave its temporary file behind once it has ended with status 0.
  EXPECT_FALSE(k.exists("temporal789.kvr"));

  std::vector<std::string> pth = lines(k.read("p.pth"));
  // 22 lines are one header and 21 path points, from 0% to 100% in 5% steps. The .out headings
  // checked in the next test show these steps.
  ASSERT_EQ(pth.size(), 22u);
  EXPECT_EQ(pth[0], "        SP-4_pth,         T-4_pth");
  EXPECT_EQ(pth[1], "          33.333,           0.000");  // reference 2 itself
  EXPECT_EQ(pth[21], "           0.000,          33.333");  // the closest copy of reference 1

  // The FAR row is compared with its own text from column 17 on, the width of " FAR            ,".
  // So only its label column is fixed, and its two values may be anything.
  EXPECT_EQ(k.read("p.csv"),
            " Structure      ,        SP-4,         T-4\n"
            " SQUARE         ,       0.000,      33.333\n"
            " TETRA          ,      33.333,       0.000\n"
            " FAR            ," + lines(k.read("p.csv"))[3].substr(17) + "\n");

  std::string tab = k.read("p.tab");
  EXPECT_NE(tab.find("\nMinimal distorsion path analysis:\n"
                     "   from SP-4 (0%) to T-4 (100%)\n"
                     "\n"
                     "Deviation threshold to calculate Generalized Coordinate: 10.000%\n"
                     "\n"
                     "Structure [ML4 ]         SP-4          T-4     DevPath    GenCoord\n"
                     " SQUARE         ,       0.000,      33.333,        0.0,        0.0\n"
                     " TETRA          ,      33.333,       0.000,        0.0,      100.0\n"),
            std::string::npos)
      << tab;
  // At the default 10% threshold the caution note is absent. The next test shows it once %maxdev
  // 15 is given.
  EXPECT_EQ(tab.find("NOTE"), std::string::npos);
  std::string far = lines(tab).back();
  // The last 12 characters are a comma, ten spaces and "-". So FAR's GenCoord column holds a dash
  // and no number.
  EXPECT_EQ(far.substr(far.size() - 12), std::string(",").append(10, ' ').append("-"));  // far off the path: no coordinate
}

TEST(Path, RaisedThresholdNotesAndResultsFile) {
  KorvaRun k;
  k.file("p.dat", std::string("%path\n%fullout\n%maxdev 15\n%stop 1\n4 5\n1 2\n") + STRUCTURES);
  RunResult r = k.run({"p"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string note =
      "NOTE: Be aware that the generalized coordinate is meaningful only for structures\n"
      "      that do not significantly deviate from the interconversion pathway.\n";
  std::string tab = k.read("p.tab");
  // The note follows the threshold line directly, and the threshold line shows the raised 15.000%.
  EXPECT_NE(tab.find("Coordinate: 15.000%\n" + note), std::string::npos) << tab;
  std::string flt = k.read("p.flt");
  EXPECT_NE(flt.find("Minimal distorsion path analysis:\n   from SP-4 (0%) to T-4 (100%)\n\n" + note),
            std::string::npos)
      << flt;
  std::string out = k.read("p.out");
  // A path point: its heading, the coordinates, and the measure lines in
  // place of the empty record that ends the coordinate list.
  EXPECT_NE(out.find("\nMinimal distortion path structure at   0.000%\n"
                     "   M     0.0000   0.0000   0.0000\n"),
            std::string::npos)
      << out;
  // The 0% point carries the SP-4 and T-4 measures (33.33333 and 0.00000). A blank line follows,
  // then the 5% heading.
  EXPECT_NE(out.find("   SP-4         CShM =   33.33333\n   T-4          CShM =    0.00000\n\n"
                     "Minimal distortion path structure at   5.000%\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Minimal distortion path structure at 100.000%"), std::string::npos);
  EXPECT_NE(out.find("Minimal distortion path\n"
                     "      Deviation from path:           0.0\n"
                     "      Generalized coordinate:        0.0\n"),
            std::string::npos)
      << out;
}

TEST(Path, TestModeWritesTheTrajectoryOnly) {
  KorvaRun k;
  k.file("p.dat", std::string("%path\n%test\n4 0\n1 2\n") + STRUCTURES);
  RunResult r = k.run({"p"});
  ASSERT_EQ(r.status, 0) << r.err;
  // %test writes the trajectory and none of the analysis tables.
  EXPECT_FALSE(k.exists("p.csv") || k.exists("p.pth") || k.exists("p.tab"));
  std::vector<std::string> xyz = lines(k.read("p.xyz"));
  // 21 frames of 6 lines each: a count line, an empty line and four vertex lines.
  ASSERT_EQ(xyz.size(), 21u * 6);  // count, empty line and four vertices per frame
  EXPECT_EQ(xyz[0], "  4");
  EXPECT_EQ(xyz[1], "");
  EXPECT_EQ(xyz[2].substr(0, 7), "H      ");
}

TEST(Path, StopZeroAnalysesOnlyThePathPoints) {
  KorvaRun k;
  k.file("p.dat", std::string("%path\n%stop 0\n4 1\n1 2\n") + "ONE\nZn 0 0 0\nCl 1 0 0\nCl 0 1 0\nCl -1 0 0\nCl 0 -1 0\n");
  RunResult r = k.run({"p"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With %stop 0 the .pth keeps its 22 lines, but the .csv is only its header and the .tab ends at
  // its header row. So the structure ONE gets no row.
  EXPECT_EQ(lines(k.read("p.pth")).size(), 22u);
  EXPECT_EQ(k.read("p.csv"), " Structure      ,        SP-4,         T-4\n");
  EXPECT_EQ(lines(k.read("p.tab")).back(), "Structure [ML4 ]         SP-4          T-4     DevPath    GenCoord");
}

TEST(Path, RealStructuresKeepTheDefaultLabelsWithoutSymbols) {
  KorvaRun k;
  // Under %nosymbol the structure lines hold only coordinates.
  k.file("p.dat", "%nosymbol\n%path\n%fullout\n4 0\n1 2\nSQ\n2 0 0\n0 2 0\n-2 0 0\n0 -2 0\n");
  RunResult r = k.run({"p"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string out = k.read("p.out");
  // In the expected output the centre is labelled X at the origin and the first ligand eL1.
  EXPECT_NE(out.find("Structure     1    [SQ]\n"
                     "    X          0.0000   0.0000   0.0000\n"
                     "    eL1        2.0000   0.0000   0.0000\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("    eL1     rL1        2.0000   0.0000   0.0000\n"), std::string::npos) << out;
}

TEST(Path, RefusedCombinations) {
  KorvaRun k;
  struct Case {
    const char* dat;
    const char* err;
  } cases[] = {
      {"%path\n4 0\n1 2 3\n", "* ERROR * PATH option use two reference structures\n"},
      {"%path\n4 0\n2 2\n", "* ERROR * PATH option use two different reference structures\n"},
      {"%path\n%fixperm -1\n4 0\n1 2\n", "* ERROR * PATH option cannot be used with FIXPERM -1\n"},
  };
  // One KorvaRun serves every case. Each case overwrites p.dat before its run, and the error text
  // on stderr must match exactly.
  for (const Case& c : cases) {
    k.file("p.dat", c.dat);
    RunResult r = k.run({"p"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace korva
