// Fixtures and record pieces shared by the golden-file tests of the run driver.
// Every expected record is written out from its layout; nothing is taken from
// a run of the program.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runner.h"
#include "state/cominfo.h"

namespace korva::golden {

inline std::string dashes(int n) { return std::string(n, '-'); }

// `s` padded with blanks to n columns.
inline std::string pad(std::string s, int n) {
  if (int(s.size()) < n) s.resize(n, ' ');
  return s;
}

// Banner block of the table, filtered table and results files.
inline std::string banner_block() {
  Cominfo c;
  return dashes(80) + "\n" + std::string(c.welco[1].view()) + "\n" + std::string(c.welco[2].view()) + "\n" +
         std::string(c.welco[3].view()) + "\n" + dashes(80) + "\n\n";
}

// A listing line as the table files carry it: all 75 columns.
inline std::string listed(const std::string& text) { return pad(text, 75) + "\n"; }

inline const std::string SEPARATOR = std::string(1, '\n') + dashes(80) + "\n";
inline const std::string BYE = "\nArrivederci.\n\n";

inline const std::string OC6 = "OC-6            3 Oh    Octahedron";
inline const std::string TPR6 = "TPR-6           4 D3h   Trigonal prism";
inline const std::string SP4 = "SP-4            1 D4h   Square";
inline const std::string T4 = "T-4             2 Td    Tetrahedron";

// Octahedron around (2, 3, 4) with vertices 1.5 from it, in the catalogue's
// vertex order of OC-6; central atom on the last line.
inline const std::string OCT1_LIGANDS =
    " N   2.0  3.0  2.5\n"
    " O   3.5  3.0  4.0\n"
    " S   2.0  4.5  4.0\n"
    " Cl  0.5  3.0  4.0\n"
    " P   2.0  1.5  4.0\n"
    " Br  2.0  3.0  5.5\n";
inline const std::string OCT1_CENTRE = " Fe  2.0  3.0  4.0\n";
inline const std::string OCT1 = "OCT1\n" + OCT1_LIGANDS + OCT1_CENTRE;

// Structure printout and OC-6 slot block of OCT1 as structure 1.
inline const std::string OCT1_PRINT =
    "\nStructure     1    [OCT1]\n"
    "    Fe         2.0000   3.0000   4.0000\n"
    "    N          2.0000   3.0000   2.5000\n"
    "    O          3.5000   3.0000   4.0000\n"
    "    S          2.0000   4.5000   4.0000\n"
    "    Cl         0.5000   3.0000   4.0000\n"
    "    P          2.0000   1.5000   4.0000\n"
    "    Br         2.0000   3.0000   5.5000\n"
    "\n";
inline const std::string OCT1_OC6 =
    "\n OC-6         Ideal structure    CShM =    0.00000\n"
    "    Fe      M          2.0000   3.0000   4.0000\n"
    "    N       L1         2.0000   3.0000   2.5000\n"
    "    O       L2         3.5000   3.0000   4.0000\n"
    "    S       L3         2.0000   4.5000   4.0000\n"
    "    Cl      L4         0.5000   3.0000   4.0000\n"
    "    P       L5         2.0000   1.5000   4.0000\n"
    "    Br      L6         2.0000   3.0000   5.5000\n"
    "\n";

// Trigonal prism with all edges equal (TPR-6), centred on its central atom.
inline const std::string PRISM =
    "PRISM\n"
    " N   1.0        0.0       -0.8660254\n"
    " N  -0.5        0.8660254 -0.8660254\n"
    " N  -0.5       -0.8660254 -0.8660254\n"
    " N   1.0        0.0        0.8660254\n"
    " N  -0.5        0.8660254  0.8660254\n"
    " N  -0.5       -0.8660254  0.8660254\n"
    " Co  0.0        0.0        0.0\n";

// Four-vertex structures without central atom. SQ: a square (SP-4 0,
// T-4 33.333); TET: a regular tetrahedron (SP-4 33.333, T-4 0); RECT: a
// 4 x 2 rectangle (SP-4 10, T-4 40).
inline const std::string SQ = "SQ\n C 5.0 3.0 1.0\n C 3.0 5.0 1.0\n C 1.0 3.0 1.0\n C 3.0 1.0 1.0\n";
inline const std::string TET = "TET\n C 3.0 3.0 3.0\n C 3.0 1.0 1.0\n C 1.0 3.0 1.0\n C 1.0 1.0 3.0\n";
inline const std::string RECT = "RECT\n C 5.0 4.0 1.0\n C 1.0 4.0 1.0\n C 1.0 2.0 1.0\n C 5.0 2.0 1.0\n";

// Results-file printout of SQ as structure 1 and its SP-4 slot block.
inline const std::string SQ_PRINT =
    "\nStructure     1    [SQ]\n"
    "    X          0.0000   0.0000   0.0000\n"
    "    C          5.0000   3.0000   1.0000\n"
    "    C          3.0000   5.0000   1.0000\n"
    "    C          1.0000   3.0000   1.0000\n"
    "    C          3.0000   1.0000   1.0000\n"
    "\n";
inline const std::string SQ_SP4 =
    "\n SP-4         Ideal structure    CShM =    0.00000\n"
    "    C       L1         5.0000   3.0000   1.0000\n"
    "    C       L2         3.0000   5.0000   1.0000\n"
    "    C       L3         1.0000   3.0000   1.0000\n"
    "    C       L4         3.0000   1.0000   1.0000\n"
    "\n";

// Table-file rows of the four-vertex structures against SP-4 and T-4.
inline const std::string SQ_ROW = " SQ             ,       0.000,      33.333\n";
inline const std::string TET_ROW = " TET            ,      33.333,       0.000\n";
inline const std::string RECT_ROW = " RECT           ,      10.000,      40.000\n";
inline const std::string L4_HEADER = "\nStructure [L4  ]         SP-4          T-4\n";

// Standard output of a run of <name>.dat: the banner, the input notice, then `notices`.
inline std::string stdout_of(const std::string& name, const std::string& notices) {
  return banner_text() + "Reading data from file " + name + ".dat\n" + notices;
}

// Runs <name>.dat and checks a normal end: status 0, nothing on standard
// error, `notices` and the goodbye on standard output.
inline void expect_normal_end(KorvaRun& k, const std::string& name, const std::string& notices) {
  RunResult r = k.run({name});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, stdout_of(name, notices) + BYE);
}

}  // namespace korva::golden
