// Golden-file tests of the run driver: whole output files and standard
// output compared byte for byte with records written out from their layouts.
#include "golden.h"

#include <gtest/gtest.h>

#include <string>

#include "reference/catalogue_expected.h"

namespace korva {
namespace {

using namespace golden;

// ---------------------------------------------------------------- listing

// A listing line without its trailing blanks, as the listing prints it.
std::string listing_text(const CatalogueRow& s) {
  // The count is turned into text so its length can decide the left padding. That padding
  // right-aligns the count in a four-column field.
  std::string n = std::to_string(s.k);
  // Worked example: code "OC-6", count 3, "Oh", "Octahedron" gives pad to 12 columns, a blank, "
  // 3", a blank, "Oh" padded to 5, a blank and the description. The result is "OC-6            3
  // Oh    Octahedron", the same as the OC6 constant but without the padding to 75 that listed()
  // adds.
  std::string line = pad(s.code, 12) + " " + std::string(4 - n.size(), ' ') + n + " " + pad(s.sim, 5) + " " + s.desc;
  return line;
}

// The argument "+6" lists only the six-vertex shapes. The expected output is the banner, a blank
// line, the count header, then one row per shape and the goodbye. The run must end with status 0
// and nothing on standard error.
TEST(CatalogueListing, SixVertices) {
  KorvaRun k;
  RunResult r = k.run({"+6"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The header record right-aligns the count in two columns after "* " and keeps one trailing
  // blank. Each row is indented five blanks.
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

// Counts 13, 61 and 1 have no catalogue entries. Instead of a header and rows, one notice line is
// printed, and the run still ends with status 0.
TEST(CatalogueListing, CountsWithoutShapes) {
  for (const char* arg : {"+13", "+61", "+1"}) {
    // SCOPED_TRACE tags any failure inside the loop with the argument that produced it.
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
  // The expected listing is rebuilt from expected_catalogue. A header record opens whenever nl
  // differs from the previous row's, so rows of one vertex count must be adjacent for each header
  // to appear once. Because last starts at 0, the first row opens a header unless its nl is 0.
  for (const CatalogueRow& s : expected_catalogue) {
    // Counts below ten get an extra blank: nl 6 gives "\n*  6 Vertices \n", while nl 12 gives "\n*
    // 12 Vertices \n".
    if (s.nl != last) listing += "\n* " + std::string(s.nl < 10 ? " " : "") + std::to_string(s.nl) + " Vertices \n";
    last = s.nl;
    listing += "     " + listing_text(s) + "\n";
  }
  // One KorvaRun is reused for three runs: "+" alone, "+0", and "+" typed at the prompt with an
  // empty command line. Each must yield the same full listing.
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
  // Only the first token of a label line is the label, cut to 15 characters.
  const std::string prism = "TRIGONALPRISM-EQUAL-EDGES" + PRISM.substr(PRISM.find('\n'));
  // OCTB: the octahedron turned 45 degrees about z after 30 about x, scaled
  // to 2.5 around (-1, 0.5, 2) and listed in another vertex order.
  k.file("oct.dat",
         "! octahedra and a trigonal prism\n"
         "$ Octahedra\n"
         "6 7\n"
         "3 4\n" +
             OCT1 + prism +
             "OCTB rotated and renumbered\n"
             " O  -0.11611652 -0.38388348  4.16506351\n"
             " O  -2.53093109  2.03093109  3.25000000\n"
             " O  -1.88388348  1.38388348 -0.16506351\n"
             " O   0.53093109 -1.03093109  0.75000000\n"
             " O   0.76776695  2.26776695  2.00000000\n"
             " O  -2.76776695 -1.26776695  2.00000000\n"
             " Ni -1.0 0.5 2.0\n");
  // Neither %fullout nor any bound option is given, so the only notice is the table file's.
  expect_normal_end(k, "oct", "CShM table in oct.tab\n");
  // The "$" line becomes the title record without its "$". The reference line "3 4" picks OC-6 and
  // TPR-6, listed and then used as columns in that order. The bracket shows ML6 because the
  // topology "6 7" puts a central atom on the seventh line of each block. The 25-character prism
  // label is cut to "TRIGONALPRISM-E" in its row. OCTB's 0.000 against OC-6 requires the measure
  // to ignore rotation, scale, shift and vertex order.
  EXPECT_EQ(k.read("oct.tab"), banner_block() +
                                   "Octahedra\n"
                                   "\n" +
                                   listed(OC6) + listed(TPR6) +
                                   "\n"
                                   "Structure [ML6 ]         OC-6        TPR-6\n"
                                   " OCT1           ,       0.000,      16.737\n"
                                   " TRIGONALPRISM-E,      16.737,       0.000\n"
                                   " OCTB           ,       0.000,      16.737\n");
  // Without %fullout no results file is written, and without bound options no filtered file is
  // written.
  EXPECT_FALSE(k.exists("oct.out"));
  EXPECT_FALSE(k.exists("oct.flt"));
}

TEST(TableFile, EntriesOfTheReferenceLine) {
  struct Case {
    std::string line, listings, header, row;
  } cases[] = {
      // only blanks separate entries: one slot
      {"1,2\n", listed(SP4), "         SP-4", ",       0.000"},
      // three entries; the third value is taken from the next line
      {"1 , 2\n2\n", listed(SP4) + listed(T4) + listed(T4), "         SP-4          T-4          T-4",
       ",       0.000,      33.333,      33.333"},
      // nothing beyond column 80 is counted or read
      {"1" + std::string(80, ' ') + "2\n", listed(SP4), "         SP-4", ",       0.000"},
  };
  // Each case writes "4 0" (four vertices, no central atom), the reference line under test and the
  // SQ block. SQ is a perfect square, so every SP-4 slot reads 0.000 and every T-4 slot 33.333.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    KorvaRun k;
    // In the second case the "2" line is consumed as the third entry, so SQ still begins right
    // after it. Otherwise its label line would be misread.
    k.file("rl.dat", "4 0\n" + c.line + SQ);
    expect_normal_end(k, "rl", "CShM table in rl.tab\n");
    EXPECT_EQ(k.read("rl.tab"),
              banner_block() + c.listings + "\nStructure [L4  ]" + c.header + "\n SQ             " + c.row + "\n");
  }
}

// Fifteen entries of 1 request SP-4 fifteen times. Each occurrence adds one listing line, one
// header cell and one row value, exactly as the loop below builds them.
TEST(TableFile, FifteenReferenceSlots) {
  KorvaRun k;
  k.file("many.dat", "4 0\n1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n" + SQ);
  expect_normal_end(k, "many", "CShM table in many.tab\n");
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
  // Each case gives the raw title line, the title as it is printed, the bound options, the
  // expected bounds block and the rows expected in the filtered file.
  struct Case {
    const char *title, *title_record, *options;
    std::string bounds, rows;
  } cases[] = {
      {"$   Four vertices", "Four vertices", "%maxcsm 5\n", "  Continuous zudod measures:     0.000 -   5.000\n",
       SQ_ROW + TET_ROW},
      // blanks before the "$": the printed title keeps the "$"
      {"  $ Four vertices  ", "$ Four vertices", "%mincsm 35\n", "  Continuous zudod measures:    35.000 - 100.000\n",
       RECT_ROW},
      // one slot may meet the upper bound and another the lower one
      {"$Four vertices", "Four vertices", "%maxcsm 20\n%mincsm 35\n",
       "  Continuous zudod measures:    35.000 -  20.000\n", RECT_ROW},
      {"$ Four vertices", "Four vertices", "%maxcsm 0\n", "  Continuous zudod measures:     0.000 -   0.000\n",
       SQ_ROW + TET_ROW},
      // path bounds without %path: deviation and coordinate stay at -1
      {"$ Four vertices", "Four vertices", "%maxdev 15\n",
       "  Path deviation function (%):   0.000 -  15.000\n"
       "  Generalized coordinate (%):    0.000 - 100.000\n",
       SQ_ROW + TET_ROW + RECT_ROW},
      {"$ Four vertices", "Four vertices", "%mingco 0\n",
       "  Path deviation function (%):   0.000 -  10.000\n"
       "  Generalized coordinate (%):    0.000 - 100.000\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    KorvaRun k;
    // The reference line "1 2" gives slots SP-4 and T-4. SQ scores (0, 33.333), TET (33.333, 0)
    // and RECT (10, 40). With %maxcsm 5 the lower bound stays 0, so SQ and TET each have a slot
    // within bounds and RECT, at 10 and 40, does not. With %mincsm 35 the upper bound stays 100,
    // so only RECT's 40 reaches the lower bound.
    k.file("q.dat", std::string(c.title) + "\n" + c.options + "4 0\n1 2\n" + SQ + TET + RECT);
    // Both files are announced, the table notice first.
    expect_normal_end(k, "q", "CShM table in q.tab\nFiltered CShM table in q.flt\n");
    const std::string head = banner_block() + c.title_record + "\n\n" + listed(SP4) + listed(T4);
    // The unfiltered table always keeps all three rows, whatever bounds are set.
    EXPECT_EQ(k.read("q.tab"), head + L4_HEADER + SQ_ROW + TET_ROW + RECT_ROW);
    // The filtered file repeats the table file's head, then adds the "Filtered results" block with
    // the bounds in force and the same column header. Only the rows that pass follow.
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
    // The block follows "$ Octahedron", %fullout, the topology under test and a reference line "3"
    // that selects OC-6.
    k.file("o.dat", "$ Octahedron\n%fullout\n" + std::string(c.topology) + "\n3\n" + c.block);
    expect_normal_end(k, "o", "CShM table in o.tab\nOutput calculation results in o.out\n");
    // The three cases expect byte-identical results. The printout and the slot block list Fe first
    // and then the ligands in input order, wherever the central atom's line sat in the block.
    // After the title come 80 dashes and the unpadded OC6 listing line, and each structure is
    // framed by SEPARATOR.
    EXPECT_EQ(k.read("o.out"), banner_block() + "Octahedron\n" + dashes(80) + "\n" +
                                   "\n"
                                   "Ideal structures   ML6 \n" +
                                   OC6 + "\n" + SEPARATOR + OCT1_PRINT + OCT1_OC6 + SEPARATOR);
    // The table file is written alongside the results file and holds the same single row.
    EXPECT_EQ(k.read("o.tab"), banner_block() + "Octahedron\n\n" + listed(OC6) +
                                   "\n"
                                   "Structure [ML6 ]         OC-6\n"
                                   " OCT1           ,       0.000\n");
  }
}

TEST(ResultsFile, SquaresWithoutCentralAtomOrTitle) {
  KorvaRun k;
  k.file("sq.dat", "%fullout\n4 0\n1\n" + SQ + RECT);
  // Worked value for RECT: the centroid is (3, 3, 1) and each vertex lies at squared distance 5
  // from it, 20 in total. Each vertex is 0.5 in squared distance from its fitted square corner, 2
  // in total. 2 / 20 × 100 gives the CShM of 10.
  expect_normal_end(k, "sq", "CShM table in sq.tab\nOutput calculation results in sq.out\n");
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
  // The central atom's line last, then first: the labels stay in point order.
  for (std::string input : {"4 5\n1\nSQ\n 5 3 1\n 3 5 1\n 1 3 1\n 3 1 1\n 3 3 1\n",
                            "4 1\n1\nSQ\n 3 3 1\n 5 3 1\n 3 5 1\n 1 3 1\n 3 1 1\n"}) {
    SCOPED_TRACE(input);
    KorvaRun k;
    // With %nosymbol the point lines carry coordinates only. The printout names the points eM, eL1
    // to eL4, and the slot block adds the reference labels rM, rL1 to rL4.
    k.file("ns.dat", "%nosymbol\n%fullout\n" + input);
    expect_normal_end(k, "ns", "CShM table in ns.tab\nOutput calculation results in ns.out\n");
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
}

// ------------------------------------------------------------- test mode

TEST(TestMode, SquarePlanarReference) {
  // Without a central atom the tables label the centre X; the coordinate
  // lines and the coordinate file carry it all the same.
  struct Case {
    // Each case gives the topology, the four-character label expected in brackets, the centre's
    // row of the distance table and the angle table's title.
    const char *topology, *tpl, *centre, *angles;
  } cases[] = {
      {"4 5", "ML4 ", "    M          1.0000   1.0000   1.0000   1.0000\n", "  AnglesLML\n"},
      {"4 1", "ML4 ", "    M          1.0000   1.0000   1.0000   1.0000\n", "  AnglesLML\n"},
      {"4 0", "L4  ", "    X          1.0000   1.0000   1.0000   1.0000\n", "  AnglesLXL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topology);
    KorvaRun k;
    // %test with reference "1" and no structures. The run writes the ideal SP-4 to sp.tst and
    // SP-4.xyz, and no table file.
    k.file("sp.dat", "$ Square test\n%test\n" + std::string(c.topology) + "\n1\n");
    expect_normal_end(k, "sp", "Output test results in sp.tst\n");
    EXPECT_FALSE(k.exists("sp.tab"));
    // The ideal square has unit vertices around the centre. Adjacent vertices are sqrt(2) = 1.4142
    // apart and opposite ones 2.0000. The matching angles at the centre are 90 and 180 degrees.
    // Only the bracket label, the centre row's label and the angle title change between the cases.
    EXPECT_EQ(k.read("sp.tst"), banner_block() + "Square test\n" + dashes(80) + "\n" +
                                    "\n"
                                    "Ideal structures   " +
                                    c.tpl + "\n\n" + dashes(75) + "\n" + SP4 + "\n" + dashes(75) + "\n" +
                                    "\n"
                                    "   M     0.0000   0.0000   0.0000\n"
                                    "   L     1.0000   0.0000   0.0000\n"
                                    "   L     0.0000   1.0000   0.0000\n"
                                    "   L    -1.0000   0.0000   0.0000\n"
                                    "   L     0.0000  -1.0000   0.0000\n"
                                    "\n"
                                    "  Distances\n"
                                    "\n"
                                    "                 L1       L2       L3       L4  \n" +
                                    c.centre +
                                    "    L1                  1.4142   2.0000   1.4142\n"
                                    "    L2                           1.4142   2.0000\n"
                                    "    L3                                    1.4142\n"
                                    "\n" +
                                    c.angles +
                                    "\n"
                                    "                 L1       L2       L3       L4  \n"
                                    "    L1                 90.0000 180.0000  90.0000\n"
                                    "    L2                          90.0000 180.0000\n"
                                    "    L3                                   90.0000\n"
                                    "\n"
                                    "  Non-equivalent permutations                 3.\n"
                                    "\n" +
                                    SEPARATOR);
    // The coordinate file is named after the shape code and uses the xyz layout: the point count,
    // an empty line, then one atom per point with eight decimals. The centre is written as N and
    // the vertices as H, even for the "4 0" case.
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
// The printout keeps the input order, so O comes before N.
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
// The slot block keeps the input order too, but tags each ligand with the reference vertex it was
// matched to. O sits beside L2 and N beside L1.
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
    // Each case gives the %fixperm mode and the input after it, the permutation line expected
    // after the header record, and the expected structure printout and slot block.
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
    expect_normal_end(k, "fp", "CShM table in fp.tab\nOutput calculation results in fp.out\n");
    // The permutation record follows the shape listing in both files. In the results file it also
    // comes before the first SEPARATOR.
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
  // Each string is the index list given to the second structure: a repeated 1, a 0, and a 7 for
  // six vertices.
  for (const char* bad : {"1 1 3 4 5 6", "0 2 3 4 5 6", "2 1 3 4 5 7"}) {
    SCOPED_TRACE(bad);
    std::string idx(bad), second = "OCT2\n" + OCT1_CENTRE;
    const char* syms[] = {"N", "O", "S", "Cl", "P", "Br"};
    const char* xyz[] = {"2.0 3.0 2.5", "3.5 3.0 4.0", "2.0 4.5 4.0", "0.5 3.0 4.0", "2.0 1.5 4.0", "2.0 3.0 5.5"};
    // substr(2 * i, 1) picks the i-th index from the blank-separated list. This works only because
    // every index here is one digit: "2 1 3 4 5 7" yields 2, 1, 3, 4, 5, 7.
    for (int i = 0; i < 6; ++i) second += std::string(" ") + syms[i] + " " + xyz[i] + " " + idx.substr(2 * i, 1) + "\n";
    KorvaRun k;
    k.file("fp.dat", "%fixperm -1\n6 1\n3\nOCT1\n" + OCT1_CENTRE +
                         " N 2.0 3.0 2.5 1\n O 3.5 3.0 4.0 2\n S 2.0 4.5 4.0 3\n"
                         " Cl 0.5 3.0 4.0 4\n P 2.0 1.5 4.0 5\n Br 2.0 3.0 5.5 6\n" +
                         second);
    RunResult r = k.run({"fp"});
    // OCT1 is processed before the faulty OCT2, so its row is already in the table file. The run
    // then stops with status 1 and the error on standard error, and standard output lacks the
    // goodbye.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "* ERROR * Wrong fixed permutation indexes assignation\n");
    EXPECT_EQ(r.out, stdout_of("fp", "CShM table in fp.tab\n"));
    EXPECT_EQ(k.read("fp.tab"), banner_block() + listed(OC6) +
                                    "\n"
                                    "Fixed vertices permutation used for CShM\n"
                                    "(specific permutation for each fragment)\n"
                                    "\n"
                                    "Structure [ML6 ]         OC-6\n"
                                    " OCT1           ,       0.000\n");
  }
}

TEST(FixedPermutation, TenVerticesWithCentralAtom) {
  KorvaRun k;
  // The ten carbon lines form a regular decagon of radius 2 around Zr at (3, 3, 3) in the z = 3
  // plane. "10 11" puts the central atom last, and reference "1" selects DP-10.
  k.file("dp.dat",
         "%fixperm 0\n10 11\n1\n"
         "DEC\n"
         " C 5.00000000 3.00000000 3.0\n C 4.61803399 4.17557050 3.0\n C 3.61803399 4.90211303 3.0\n"
         " C 2.38196601 4.90211303 3.0\n C 1.38196601 4.17557050 3.0\n C 1.00000000 3.00000000 3.0\n"
         " C 1.38196601 1.82442950 3.0\n C 2.38196601 1.09788697 3.0\n C 3.61803399 1.09788697 3.0\n"
         " C 4.61803399 1.82442950 3.0\n Zr 3.0 3.0 3.0\n");
  expect_normal_end(k, "dp", "CShM table in dp.tab\n");
  // A four-character topology label fills the brackets.
  EXPECT_EQ(k.read("dp.tab"), banner_block() + listed("DP-10           1 D10h  Decagon") +
                                  "\n"
                                  "Fixed vertices permutation used for CShM\n"
                                  "   1   2   3   4   5   6   7   8   9  10   0\n"
                                  "\n"
                                  "Structure [ML10]        DP-10\n"
                                  " DEC            ,       0.000\n");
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
  // Each case gives the options placed before the topology, the name the reference file is stored
  // under and the notices expected after the table notice.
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
    // In "0 3 0" each 0 takes the next entry of the reference file in file order, so the slots are
    // XOCT, OC-6 and XTPR. Custom entries are listed with 0 in the count column.
    k.file("cr.dat", std::string(c.options) + "6 7\n0 3 0\n" + OCT1);
    expect_normal_end(k, "cr", "CShM table in cr.tab\n" + c.notices);
    // XOCT's vertices are three units from its centre, OCT1's 1.5, yet the measure is 0.000
    // because size does not count.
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
  // The single 0 slot takes XOCT, the first entry of cr.ref. The reference notice comes after the
  // results-file notice.
  k.file("cr.dat", "%fullout\n6 7\n0\n" + OCT1);
  expect_normal_end(k, "cr",
                    "CShM table in cr.tab\nOutput calculation results in cr.out\n"
                    "Reading reference structures from file cr.ref\n");
  std::string slot = OCT1_OC6;
  // The replacement has the same 12 characters as the text it replaces, so the columns of the OC-6
  // slot block carry over unchanged. Only the header line contains that text.
  slot.replace(slot.find("OC-6        "), 12, "XOCT        ");
  EXPECT_EQ(k.read("cr.out"), banner_block() +
                                  "\n"
                                  "Ideal structures   ML6 \n"
                                  "XOCT            0 Oh    Custom octahedron\n" +
                                  SEPARATOR + OCT1_PRINT + slot + SEPARATOR);
}

}  // namespace
}  // namespace korva
