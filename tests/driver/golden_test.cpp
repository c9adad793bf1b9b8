// Golden-file tests of the run driver: whole output files and standard
// output compared byte for byte with records written out from their layouts.
#include <gtest/gtest.h>

#include <string>

#include "golden.h"

namespace korva {
namespace {

using namespace golden;

// ---------------------------------------------------------------- listing

struct Shape {
  int nl, k;
  const char *code, *group, *text;
};

// The built-in catalogue in listing order.
const Shape CATALOGUE[] = {
    {2, 1, "L-2", "Dinfh", "Linear"},
    {2, 2, "vT-2", "C2v", "Divacant tetrahedron"},
    {2, 3, "vOC-2", "C2v", "Tetravacant octahedron"},
    {3, 1, "TP-3", "D3h", "Trigonal"},
    {3, 2, "vT-3", "C3v", "Vacant tetrahedron"},
    {3, 3, "fvOC-3", "C3v", "fac-Trivacant octahedron"},
    {3, 4, "mvOC-3", "C2v", "mer-Trivacant octahedron"},
    {4, 1, "SP-4", "D4h", "Square"},
    {4, 2, "T-4", "Td", "Tetrahedron"},
    {4, 3, "SS-4", "C2v", "Seesaw"},
    {4, 4, "vTBPY-4", "C3v", "Vacant trigonal bipyramid"},
    {5, 1, "PP-5", "D5h", "Pentagon"},
    {5, 2, "vOC-5", "C4v", "Vacant octahedron"},
    {5, 3, "TBPY-5", "D3h", "Trigonal bipyramid"},
    {5, 4, "SPY-5", "C4v", "Spherical square pyramid"},
    {5, 5, "JTBPY-5", "D3h", "Johnson trigonal bipyramid J12"},
    {6, 1, "HP-6", "D6h", "Hexagon"},
    {6, 2, "PPY-6", "C5v", "Pentagonal pyramid"},
    {6, 3, "OC-6", "Oh", "Octahedron"},
    {6, 4, "TPR-6", "D3h", "Trigonal prism"},
    {6, 5, "JPPY-6", "C5v", "Johnson pentagonal pyramid J2"},
    {7, 1, "HP-7", "D7h", "Heptagon"},
    {7, 2, "HPY-7", "C6v", "Hexagonal pyramid"},
    {7, 3, "PBPY-7", "D5h", "Pentagonal bipyramid"},
    {7, 4, "COC-7", "C3v", "Capped octahedron"},
    {7, 5, "CTPR-7", "C2v", "Capped trigonal prism"},
    {7, 6, "JPBPY-7", "D5h", "Johnson pentagonal bipyramid J13"},
    {7, 7, "JETPY-7", "C3v", "Johnson elongated triangular pyramid J7"},
    {8, 1, "OP-8", "D8h", "Octagon"},
    {8, 2, "HPY-8", "C7v", "Heptagonal pyramid"},
    {8, 3, "HBPY-8", "D6h", "Hexagonal bipyramid"},
    {8, 4, "CU-8", "Oh", "Cube"},
    {8, 5, "SAPR-8", "D4d", "Square antiprism"},
    {8, 6, "TDD-8", "D2d", "Triangular dodecahedron"},
    {8, 7, "JGBF-8", "D2d", "Johnson gyrobifastigium J26"},
    {8, 8, "JETBPY-8", "D3h", "Johnson elongated triangular bipyramid J14"},
    {8, 9, "JBTPR-8", "C2v", "Biaugmented trigonal prism J50"},
    {8, 10, "BTPR-8", "C2v", "Biaugmented trigonal prism"},
    {8, 11, "JSD-8", "D2d", "Snub diphenoid J84"},
    {8, 12, "TT-8", "Td", "Triakis tetrahedron"},
    {8, 13, "ETBPY-8", "D3h", "Elongated trigonal bipyramid"},
    {9, 1, "EP-9", "D9h", "Enneagon"},
    {9, 2, "OPY-9", "C8v", "Octagonal pyramid"},
    {9, 3, "HBPY-9", "D7h", "Heptagonal bipyramid"},
    {9, 4, "JTC-9", "C3v", "Johnson triangular cupola J3"},
    {9, 5, "JCCU-9", "C4v", "Capped cube J8"},
    {9, 6, "CCU-9", "C4v", "Spherical-relaxed capped cube"},
    {9, 7, "JCSAPR-9", "C4v", "Capped square antiprism J10"},
    {9, 8, "CSAPR-9", "C4v", "Spherical capped square antiprism"},
    {9, 9, "JTCTPR-9", "D3h", "Tricapped trigonal prism J51"},
    {9, 10, "TCTPR-9", "D3h", "Spherical tricapped trigonal prism"},
    {9, 11, "JTDIC-9", "C3v", "Tridiminished icosahedron J63"},
    {9, 12, "HH-9", "C2v", "Hula-hoop"},
    {9, 13, "MFF-9", "Cs", "Muffin"},
    {10, 1, "DP-10", "D10h", "Decagon"},
    {10, 2, "EPY-10", "C9v", "Enneagonal pyramid"},
    {10, 3, "OBPY-10", "D8h", "Octagonal bipyramid"},
    {10, 4, "PPR-10", "D5h", "Pentagonal prism"},
    {10, 5, "PAPR-10", "D5d", "Pentagonal antiprism"},
    {10, 6, "JBCCU-10", "D4h", "Bicapped cube J15"},
    {10, 7, "JBCSAPR-10", "D4d", "Bicapped square antiprism J17"},
    {10, 8, "JMBIC-10", "C2v", "Metabidiminished icosahedron J62"},
    {10, 9, "JATDI-10", "C3v", "Augmented tridiminished icosahedron J64"},
    {10, 10, "JSPC-10", "C2v", "Sphenocorona J86"},
    {10, 11, "SDD-10", "D2", "Staggered Dodecahedron (2:6:2)"},
    {10, 12, "TD-10", "C2v", "Tetradecahedron (2:6:2)"},
    {10, 13, "HD-10", "D4h", "Hexadecahedron (2:6:2) or (1:4:4:1)"},
    {11, 1, "HP-11", "D11h", "Hendecagon"},
    {11, 2, "DPY-11", "C10v", "Decagonal pyramid"},
    {11, 3, "EBPY-11", "D9h", "Enneagonal bipyramid"},
    {11, 4, "JCPPR-11", "C5v", "Capped pentagonal prism J9"},
    {11, 5, "JCPAPR-11", "C5v", "Capped pentagonal antiprism J11"},
    {11, 6, "JAPPR-11", "C2v", "Augmented pentagonal prism J52"},
    {11, 7, "JASPC-11", "Cs", "Augmented sphenocorona J87"},
    {12, 1, "DP-12", "D12h", "Dodecagon"},
    {12, 2, "HPY-12", "C11v", "Hendecagonal pyramid"},
    {12, 3, "DBPY-12", "D10h", "Decagonal bipyramid"},
    {12, 4, "HPR-12", "D6h", "Hexagonal prism"},
    {12, 5, "HAPR-12", "D6d", "Hexagonal antiprism"},
    {12, 6, "TT-12", "Td", "Truncated tetrahedron"},
    {12, 7, "COC-12", "Oh", "Cuboctahedron"},
    {12, 8, "ACOC-12", "D3h", "Anticuboctahedron J27"},
    {12, 9, "IC-12", "Ih", "Icosahedron"},
    {12, 10, "JSC-12", "C4v", "Johnson square cupola J4"},
    {12, 11, "JEPBPY-12", "D5h", "Johnson elongated pentagonal bipyramid J16"},
    {12, 12, "JBAPPR-12", "C2v", "Biaugmented pentagonal prism J53"},
    {12, 13, "JSPMC-12", "C2v", "Sphenomegacorona J88"},
    {20, 1, "DD-20", "Ih", "Dodecahedron"},
    {24, 1, "TCU-24", "Oh", "Truncated cube"},
    {24, 2, "TOC-24", "Oh", "Truncated octahedron"},
    {48, 1, "TCOC-48", "Oh", "Truncated cuboctahedron"},
    {60, 1, "TIC-60", "Ih", "Truncated Icosahedron"},
};

// A listing line without its trailing blanks, as the listing prints it.
std::string listing_text(const Shape& s) {
  std::string n = std::to_string(s.k);
  std::string line = pad(s.code, 12) + " " + std::string(4 - n.size(), ' ') + n + " " + pad(s.group, 5) + " " + s.text;
  return line;
}

TEST(CatalogueListing, SixVertices) {
  KorvaRun k;
  RunResult r = k.run({"+6"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, banner_text() +
                       "\n"
                       "*  6 Vertices \n"
                       "     HP-6            1 D6h   Hexagon\n"
                       "     PPY-6           2 C5v   Pentagonal pyramid\n"
                       "     OC-6            3 Oh    Octahedron\n"
                       "     TPR-6           4 D3h   Trigonal prism\n"
                       "     JPPY-6          5 C5v   Johnson pentagonal pyramid J2\n" +
                       BYE);
}

TEST(CatalogueListing, CountsWithoutShapes) {
  for (const char* arg : {"+13", "+61", "+1"}) {
    SCOPED_TRACE(arg);
    KorvaRun k;
    RunResult r = k.run({arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner_text() + "No polyhedra are defined\n" + BYE);
  }
}

TEST(CatalogueListing, EveryCountOnTheCommandLineAndAtThePrompt) {
  std::string listing;
  int last = 0;
  for (const Shape& s : CATALOGUE) {
    if (s.nl != last) listing += "\n* " + std::string(s.nl < 10 ? " " : "") + std::to_string(s.nl) + " Vertices \n";
    last = s.nl;
    listing += "     " + listing_text(s) + "\n";
  }
  KorvaRun k;
  RunResult r = k.run({"+"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_text() + listing + BYE);
  r = k.run({"+0"});
  EXPECT_EQ(r.out, banner_text() + listing + BYE);
  // At the prompt the first record of the listing ends the prompt's open record.
  r = k.run({}, "+\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner_text() + "\nInput file name ? " + listing + BYE);
}

// ------------------------------------------------------------ table file

TEST(TableFile, OctahedraAndPrismAgainstOctahedronAndPrism) {
  KorvaRun k;
  // OCTB: the octahedron turned 45 degrees about z after 30 about x, scaled
  // to 2.5 around (-1, 0.5, 2) and listed in another vertex order.
  k.file("oct.dat",
         "! octahedra and a trigonal prism\n"
         "$ Octahedra\n"
         "6 7\n"
         "3 4\n" +
             OCT1 + PRISM +
             "OCTB\n"
             " O  -0.11611652 -0.38388348  4.16506351\n"
             " O  -2.53093109  2.03093109  3.25000000\n"
             " O  -1.88388348  1.38388348 -0.16506351\n"
             " O   0.53093109 -1.03093109  0.75000000\n"
             " O   0.76776695  2.26776695  2.00000000\n"
             " O  -2.76776695 -1.26776695  2.00000000\n"
             " Ni -1.0 0.5 2.0\n");
  RunResult r = k.run({"oct"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, opened("Reading data from file oct.dat\nCShM table in oct.tab\n") + BYE);
  EXPECT_EQ(k.read("oct.tab"), banner_block() +
                                   "Octahedra\n"
                                   "\n" +
                                   listed(OC6) + listed(TPR6) +
                                   "\n"
                                   "Structure [ML6 ]         OC-6        TPR-6\n"
                                   " OCT1           ,       0.000,      16.737\n"
                                   " PRISM          ,      16.737,       0.000\n"
                                   " OCTB           ,       0.000,      16.737\n");
  EXPECT_FALSE(k.exists("oct.out"));
  EXPECT_FALSE(k.exists("oct.flt"));
}

TEST(TableFile, FifteenReferenceSlots) {
  KorvaRun k;
  k.file("many.dat", "4 0\n1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n" + SQ);
  RunResult r = k.run({"many"});
  EXPECT_EQ(r.status, 0);
  std::string want = banner_block(), head = "\nStructure [L4  ]", row = " SQ             ";
  for (int i = 0; i < 15; ++i) {
    want += listed(SP4);
    head += "         SP-4";
    row += ",       0.000";
  }
  EXPECT_EQ(k.read("many.tab"), want + head + "\n" + row + "\n");
}

// --------------------------------------------------- filtered table file

TEST(FilteredTable, OnlyStructuresWithinTheBounds) {
  struct Case {
    const char* options;
    std::string bounds, rows;
  } cases[] = {
      {"%maxcsm 5\n", "  Continuous zudod measures:     0.000 -   5.000\n", SQ_ROW + TET_ROW},
      {"%mincsm 35\n", "  Continuous zudod measures:    35.000 - 100.000\n", RECT_ROW},
      // one slot may meet the upper bound and another the lower one
      {"%maxcsm 20\n%mincsm 35\n", "  Continuous zudod measures:    35.000 -  20.000\n", RECT_ROW},
      {"%maxcsm 0\n", "  Continuous zudod measures:     0.000 -   0.000\n", SQ_ROW + TET_ROW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    KorvaRun k;
    k.file("q.dat", "$   Four vertices\n" + std::string(c.options) + "4 0\n1 2\n" + SQ + TET + RECT);
    RunResult r = k.run({"q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, opened("Reading data from file q.dat\nCShM table in q.tab\nFiltered CShM table in q.flt\n") + BYE);
    const std::string head = banner_block() + "Four vertices\n\n" + listed(SP4) + listed(T4);
    EXPECT_EQ(k.read("q.tab"), head + L4_HEADER + SQ_ROW + TET_ROW + RECT_ROW);
    EXPECT_EQ(k.read("q.flt"), head +
                                   "\n"
                                   "Filtered results\n"
                                   "  Only structures within the following boundaries are given in this file:\n" +
                                   c.bounds + L4_HEADER + c.rows);
  }
}

// ---------------------------------------------------------- results file

TEST(ResultsFile, OctahedronWithCentralAtomAnywhere) {
  // The central atom's line last, first and in the middle of the block.
  struct Case {
    const char* topology;
    std::string block;
  } cases[] = {
      {"6 7", OCT1},
      {"6 1", "OCT1\n" + OCT1_CENTRE + OCT1_LIGANDS},
      {"6 4", "OCT1\n N 2.0 3.0 2.5\n O 3.5 3.0 4.0\n S 2.0 4.5 4.0\n" + OCT1_CENTRE +
                  " Cl 0.5 3.0 4.0\n P 2.0 1.5 4.0\n Br 2.0 3.0 5.5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topology);
    KorvaRun k;
    k.file("o.dat", "$ Octahedron\n%fullout\n" + std::string(c.topology) + "\n3\n" + c.block);
    RunResult r = k.run({"o"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, opened("Reading data from file o.dat\n"
                            "CShM table in o.tab\n"
                            "Output calculation results in o.out\n") +
                         BYE);
    EXPECT_EQ(k.read("o.out"), banner_block() + "Octahedron\n" + dashes(80) + "\n" +
                                   "\n"
                                   "Ideal structures   ML6 \n" +
                                   OC6 + "\n" + SEPARATOR + OCT1_PRINT + OCT1_OC6 + SEPARATOR);
    EXPECT_EQ(k.read("o.tab"), banner_block() + "Octahedron\n\n" + listed(OC6) +
                                   "\n"
                                   "Structure [ML6 ]         OC-6\n"
                                   " OCT1           ,       0.000\n");
  }
}

TEST(ResultsFile, SquaresWithoutCentralAtomOrTitle) {
  KorvaRun k;
  k.file("sq.dat", "%fullout\n4 0\n1\n" + SQ + RECT);
  RunResult r = k.run({"sq"});
  EXPECT_EQ(r.status, 0);
  // The closest square to the 4 x 2 rectangle has its vertices at
  // (+-1.5, +-1.5) from the centre (3, 3, 1).
  EXPECT_EQ(k.read("sq.out"), banner_block() +
                                  "\n"
                                  "Ideal structures   L4  \n" +
                                  SP4 + "\n" + SEPARATOR + SQ_PRINT + SQ_SP4 + SEPARATOR +
                                  "\n"
                                  "Structure     2    [RECT]\n"
                                  "    X          0.0000   0.0000   0.0000\n"
                                  "    C          5.0000   4.0000   1.0000\n"
                                  "    C          1.0000   4.0000   1.0000\n"
                                  "    C          1.0000   2.0000   1.0000\n"
                                  "    C          5.0000   2.0000   1.0000\n"
                                  "\n"
                                  "\n"
                                  " SP-4         Ideal structure    CShM =   10.00000\n"
                                  "    C       L1         4.5000   4.5000   1.0000\n"
                                  "    C       L2         1.5000   4.5000   1.0000\n"
                                  "    C       L3         1.5000   1.5000   1.0000\n"
                                  "    C       L4         4.5000   1.5000   1.0000\n"
                                  "\n" +
                                  SEPARATOR);
  EXPECT_EQ(k.read("sq.tab"), banner_block() + listed(SP4) +
                                  "\n"
                                  "Structure [L4  ]         SP-4\n"
                                  " SQ             ,       0.000\n"
                                  " RECT           ,      10.000\n");
}

TEST(ResultsFile, DefaultLabelsWithoutSymbols) {
  KorvaRun k;
  k.file("ns.dat", "%nosymbol\n%fullout\n4 5\n1\nSQ\n 5 3 1\n 3 5 1\n 1 3 1\n 3 1 1\n 3 3 1\n");
  RunResult r = k.run({"ns"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(k.read("ns.out"), banner_block() +
                                  "\n"
                                  "Ideal structures   ML4 \n" +
                                  SP4 + "\n" + SEPARATOR +
                                  "\n"
                                  "Structure     1    [SQ]\n"
                                  "    eM         3.0000   3.0000   1.0000\n"
                                  "    eL1        5.0000   3.0000   1.0000\n"
                                  "    eL2        3.0000   5.0000   1.0000\n"
                                  "    eL3        1.0000   3.0000   1.0000\n"
                                  "    eL4        3.0000   1.0000   1.0000\n"
                                  "\n"
                                  "\n"
                                  " SP-4         Ideal structure    CShM =    0.00000\n"
                                  "    eM      rM         3.0000   3.0000   1.0000\n"
                                  "    eL1     rL1        5.0000   3.0000   1.0000\n"
                                  "    eL2     rL2        3.0000   5.0000   1.0000\n"
                                  "    eL3     rL3        1.0000   3.0000   1.0000\n"
                                  "    eL4     rL4        3.0000   1.0000   1.0000\n"
                                  "\n" +
                                  SEPARATOR);
  EXPECT_EQ(k.read("ns.tab"), banner_block() + listed(SP4) +
                                  "\n"
                                  "Structure [ML4 ]         SP-4\n"
                                  " SQ             ,       0.000\n");
}

// ------------------------------------------------------------- test mode

TEST(TestMode, SquareWithCentralAtom) {
  const std::string lig = "    L1                  ", row = "    L1      ";
  for (const char* topology : {"4 5", "4 1"}) {
    SCOPED_TRACE(topology);
    KorvaRun k;
    k.file("sp.dat", "$ Square test\n%test\n" + std::string(topology) + "\n1\n");
    RunResult r = k.run({"sp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, opened("Reading data from file sp.dat\nOutput test results in sp.tst\n") + BYE);
    EXPECT_FALSE(k.exists("sp.tab"));
    EXPECT_EQ(k.read("sp.tst"), banner_block() + "Square test\n" + dashes(80) + "\n" +
                                    "\n"
                                    "Ideal structures   ML4 \n"
                                    "\n" +
                                    dashes(75) + "\n" + SP4 + "\n" + dashes(75) + "\n" +
                                    "\n"
                                    "   M     0.0000   0.0000   0.0000\n"
                                    "   L     1.0000   0.0000   0.0000\n"
                                    "   L     0.0000   1.0000   0.0000\n"
                                    "   L    -1.0000   0.0000   0.0000\n"
                                    "   L     0.0000  -1.0000   0.0000\n"
                                    "\n"
                                    "  Distances\n"
                                    "\n"
                                    "                 L1       L2       L3       L4  \n"
                                    "    M          1.0000   1.0000   1.0000   1.0000\n"
                                    "    L1                  1.4142   2.0000   1.4142\n"
                                    "    L2                           1.4142   2.0000\n"
                                    "    L3                                    1.4142\n"
                                    "\n"
                                    "  AnglesLML\n"
                                    "\n"
                                    "                 L1       L2       L3       L4  \n"
                                    "    L1                 90.0000 180.0000  90.0000\n"
                                    "    L2                          90.0000 180.0000\n"
                                    "    L3                                   90.0000\n"
                                    "\n"
                                    "  Non-equivalent permutations                 3.\n"
                                    "\n" +
                                    SEPARATOR);
    EXPECT_EQ(k.read("SP-4.xyz"),
              "  5\n"
              "\n"
              "N         0.00000000   0.00000000   0.00000000\n"
              "H         1.00000000   0.00000000   0.00000000\n"
              "H         0.00000000   1.00000000   0.00000000\n"
              "H        -1.00000000   0.00000000   0.00000000\n"
              "H         0.00000000  -1.00000000   0.00000000\n");
  }
}

// --------------------------------------------------- fixed permutations

// OCT1 with its first two ligand lines exchanged.
const std::string OCT1_SWAPPED_LIGANDS =
    " O   3.5  3.0  4.0\n"
    " N   2.0  3.0  2.5\n"
    " S   2.0  4.5  4.0\n"
    " Cl  0.5  3.0  4.0\n"
    " P   2.0  1.5  4.0\n"
    " Br  2.0  3.0  5.5\n";
const std::string OCT1_SWAPPED_PRINT =
    "\nStructure     1    [OCT1]\n"
    "    Fe         2.0000   3.0000   4.0000\n"
    "    O          3.5000   3.0000   4.0000\n"
    "    N          2.0000   3.0000   2.5000\n"
    "    S          2.0000   4.5000   4.0000\n"
    "    Cl         0.5000   3.0000   4.0000\n"
    "    P          2.0000   1.5000   4.0000\n"
    "    Br         2.0000   3.0000   5.5000\n"
    "\n";
const std::string OCT1_SWAPPED_OC6 =
    "\n OC-6         Ideal structure    CShM =    0.00000\n"
    "    Fe      M          2.0000   3.0000   4.0000\n"
    "    O       L2         3.5000   3.0000   4.0000\n"
    "    N       L1         2.0000   3.0000   2.5000\n"
    "    S       L3         2.0000   4.5000   4.0000\n"
    "    Cl      L4         0.5000   3.0000   4.0000\n"
    "    P       L5         2.0000   1.5000   4.0000\n"
    "    Br      L6         2.0000   3.0000   5.5000\n"
    "\n";

TEST(FixedPermutation, HeaderRecordsAndMatchedLabels) {
  struct Case {
    const char* name;
    std::string input, permutation, print, slot;
  } cases[] = {
      {"identity", "%fixperm 0\n6 7\n3\n" + OCT1, "   1   2   3   4   5   6   0\n", OCT1_PRINT, OCT1_OC6},
      {"permutation line", "%fixperm 1\n6 7\n3\n2 1 3 4 5 6\nOCT1\n" + OCT1_SWAPPED_LIGANDS + OCT1_CENTRE,
       "   2   1   3   4   5   6   0\n", OCT1_SWAPPED_PRINT, OCT1_SWAPPED_OC6},
      // an index after each ligand line; the central atom's line, first here, has none
      {"index per ligand",
       "%fixperm -1\n6 1\n3\nOCT1\n" + OCT1_CENTRE +
           " O   3.5  3.0  4.0  2\n N   2.0  3.0  2.5  1\n S   2.0  4.5  4.0  3\n"
           " Cl  0.5  3.0  4.0  4\n P   2.0  1.5  4.0  5\n Br  2.0  3.0  5.5  6\n",
       "(specific permutation for each fragment)\n", OCT1_SWAPPED_PRINT, OCT1_SWAPPED_OC6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KorvaRun k;
    k.file("fp.dat", "%fullout\n" + c.input);
    RunResult r = k.run({"fp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string perm = "\nFixed vertices permutation used for CShM\n" + c.permutation;
    EXPECT_EQ(k.read("fp.tab"), banner_block() + listed(OC6) + perm +
                                    "\n"
                                    "Structure [ML6 ]         OC-6\n"
                                    " OCT1           ,       0.000\n");
    EXPECT_EQ(k.read("fp.out"), banner_block() +
                                    "\n"
                                    "Ideal structures   ML6 \n" +
                                    OC6 + "\n" + perm + SEPARATOR + c.print + c.slot + SEPARATOR);
  }
}

TEST(FixedPermutation, EveryStructureIsChecked) {
  for (const char* bad : {"1 1 3 4 5 6", "0 2 3 4 5 6", "2 1 3 4 5 7"}) {
    SCOPED_TRACE(bad);
    std::string idx(bad), second = "OCT2\n" + OCT1_CENTRE;
    const char* syms[] = {"N", "O", "S", "Cl", "P", "Br"};
    const char* xyz[] = {"2.0 3.0 2.5", "3.5 3.0 4.0", "2.0 4.5 4.0", "0.5 3.0 4.0", "2.0 1.5 4.0", "2.0 3.0 5.5"};
    for (int i = 0; i < 6; ++i) second += std::string(" ") + syms[i] + " " + xyz[i] + " " + idx.substr(2 * i, 1) + "\n";
    KorvaRun k;
    k.file("fp.dat", "%fixperm -1\n6 1\n3\nOCT1\n" + OCT1_CENTRE +
                         " N 2.0 3.0 2.5 1\n O 3.5 3.0 4.0 2\n S 2.0 4.5 4.0 3\n"
                         " Cl 0.5 3.0 4.0 4\n P 2.0 1.5 4.0 5\n Br 2.0 3.0 5.5 6\n" +
                         second);
    RunResult r = k.run({"fp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "* ERROR * Wrong fixed permutation indexes assignation\n");
    EXPECT_EQ(r.out, opened("Reading data from file fp.dat\nCShM table in fp.tab\n"));
    EXPECT_EQ(k.read("fp.tab"), banner_block() + listed(OC6) +
                                    "\n"
                                    "Fixed vertices permutation used for CShM\n"
                                    "(specific permutation for each fragment)\n"
                                    "\n"
                                    "Structure [ML6 ]         OC-6\n"
                                    " OCT1           ,       0.000\n");
  }
}

// ------------------------------------------------ custom reference shapes

// Two entries: an octahedron (centre last) and a trigonal prism with equal
// edges, with comment and blank lines between the records.
const std::string SHAPES =
    "! custom shapes\n"
    "XOCT\n"
    "Custom octahedron\n"
    "  ! the point group follows\n"
    "Oh\n"
    " 0.0 0.0 -3.0\n 3.0 0.0 0.0\n 0.0 3.0 0.0\n-3.0 0.0 0.0\n 0.0 -3.0 0.0\n 0.0 0.0 3.0\n"
    "\n"
    " 0.0 0.0 0.0\n"
    "\n"
    "XTPR\n"
    "Custom trigonal prism\n"
    "D3h\n"
    " 1.0 0.0 -0.8660254037844386\n"
    "-0.5 0.8660254037844386 -0.8660254037844386\n"
    "-0.5,-0.8660254037844386,-0.8660254037844386\n"
    " 1.0 0.0 0.8660254037844386\n"
    "-0.5 0.8660254037844386 0.8660254037844386\n"
    "-0.5 -0.8660254037844386 0.8660254037844386\n"
    " 0.0 0.0 0.0\n";

TEST(CustomReference, EntriesTakenInFileOrder) {
  const std::string ide_warning = "* WARNING * .ref extension is preferred to former one .ide\n";
  struct Case {
    const char *options, *file;
    std::string notices;
  } cases[] = {
      {"", "cr.ref", "Reading reference structures from file cr.ref\n"},
      {"", "cr.ide", "Reading reference structures from file cr.ide\n" + ide_warning},
      {"%reference shapes\n", "shapes.ref", "Reading reference structures from file shapes.ref\n"},
      {"%reference shapes.ref\n", "shapes.ref", "Reading reference structures from file shapes.ref\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    KorvaRun k;
    k.file(c.file, SHAPES);
    k.file("cr.dat", std::string(c.options) + "6 7\n0 3 0\n" + OCT1);
    RunResult r = k.run({"cr"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, opened("Reading data from file cr.dat\nCShM table in cr.tab\n" + c.notices) + BYE);
    EXPECT_EQ(k.read("cr.tab"), banner_block() + listed("XOCT            0 Oh    Custom octahedron") + listed(OC6) +
                                    listed("XTPR            0 D3h   Custom trigonal prism") +
                                    "\n"
                                    "Structure [ML6 ]         XOCT         OC-6         XTPR\n"
                                    " OCT1           ,       0.000,       0.000,      16.737\n");
  }
}

TEST(CustomReference, FittedCopyOfACustomShape) {
  KorvaRun k;
  k.file("cr.ref", SHAPES);
  k.file("cr.dat", "%fullout\n6 7\n0\n" + OCT1);
  RunResult r = k.run({"cr"});
  EXPECT_EQ(r.status, 0);
  std::string slot = OCT1_OC6;
  slot.replace(slot.find("OC-6        "), 12, "XOCT        ");
  EXPECT_EQ(k.read("cr.out"), banner_block() +
                                  "\n"
                                  "Ideal structures   ML6 \n"
                                  "XOCT            0 Oh    Custom octahedron\n" +
                                  SEPARATOR + OCT1_PRINT + slot + SEPARATOR);
}

}  // namespace
}  // namespace korva
