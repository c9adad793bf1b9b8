/*
 * Checks that a `%csd` run turns the fragments of a CSD data file into blocks of a structure file,
 * `frag.kvr`, and that bad or missing CSD files end the run. Each test writes its inputs into a
 * `KorvaRun` folder, runs the program, and compares the exit status, standard output and standard
 * error, or the written file, with the expected text.
 */
#include <gtest/gtest.h>

#include <string>

#include "runner.h"
#include "state/cominfo.h"

namespace korva {
namespace {

// The header the program writes above the converted structures: an 80-dash rule, three welcome
// lines taken from `Cominfo`, the rule again, the source file name and a blank line.
std::string kvr_header(const std::string& mdl) {
  Cominfo c;
  std::string dashes = "! " + std::string(80, '-') + "\n";
  return dashes + "! " + std::string(c.welco[1].view()) + "\n! " + std::string(c.welco[2].view()) +
         "\n! " + std::string(c.welco[3].view()) + "\n" + dashes + "! Data from file " + mdl + "\n\n";
}

// Atom rows of the coordinate table: token 3 is the label, 8-10 are x, y, z.
std::string row(const char* label, const char* x, const char* y, const char* z) {
  // Tokens 1, 2 and 4-7 are fillers, so only the label and the three coordinates can show up in
  // the output.
  return std::string("A 1 ") + label + " 4 5 6 7 " + x + " " + y + " " + z + "\n";
}

// The run's `c.dat`, naming `frag.mdl` as the CSD source.
const char* INPUT = "%csd frag.mdl\n%stop 0\n2 0\n1\n";

// The marker indented four spaces is skipped. A fragment of one part keeps its bare label
// (`ABCDEF`), while the others get `_2` or `_12`. The atom after `Fe1` takes its tokens across
// three records, giving label `7` and z `1.23456789`, cut to ten characters. The `extra` row does
// not appear.
TEST(CsdConversion, FragmentsBecomeStructureBlocks) {
  KorvaRun k;
  k.file("c.dat", INPUT);
  k.file("frag.mdl",
         "header record\n"
         "    X_fragment_ starts too early\n"
         "     ABCDEF_fragment_1_of_1 \n"
         "_atom_coord_x\n"
         "_atom_coord_z  \n" +
             row("Fe1", "0.000", "1.500", "-2.25") +
             "   N12345 lbl\n"  // tokens run on over records
             "7 8 9 10 11\n"
             "12.5 -.5 1.23456789012\n" +
             row("extra", "1", "1", "1") +
             "     GHIJ_fragment_2_of_12 \n"
             "_atom_coord_z  \n" + row("O", "1", "2", "3") + row("O", "4", "5", "6") +
             "     GHIJ_fragment_12_of_12 more\n"
             "_atom_coord_z  \n" + row("C", "1", "2", "3") + row("C", "4", "5", "6"));
  RunResult r = k.run({"c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Reading CSD data from file frag.mdl\n"), std::string::npos) << r.out;
  EXPECT_EQ(k.read("frag.kvr"), kvr_header("frag.mdl") +
                                    "ABCDEF\n"
                                    "Fe1   0.000  1.500  -2.25\n"
                                    "7     12.5  -.5  1.23456789\n"
                                    "GHIJ_2\n"
                                    "O     1  2  3\n"
                                    "O     4  5  6\n"
                                    "GHIJ_12\n"
                                    "C     1  2  3\n"
                                    "C     4  5  6\n");
}

// With no `frag.mdl` in the folder, the run stops with status 1.
TEST(CsdConversion, BadFragmentFiles) {
  KorvaRun k;
  k.file("c.dat", INPUT);
  RunResult r = k.run({"c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Reading CSD data from file frag.mdl\n"), std::string::npos);
  EXPECT_EQ(r.err, "* ERROR * CSD format data file not found\n");

  struct Case {
    std::string text;
    const char* err;
    int status;
  } cases[] = {
      {"     A_fragment_1_of_1 \n_atom_coord_z  \n" + row("C", "1.2E-3", "0", "0"),
       "* ERROR * Wrong format in CSD file\n", 1},
      {"     A_fragment_1_of_1 \n_atom_coord_z  \n" + row("C", "+1", "0", "0"),
       "* ERROR * Wrong format in CSD file\n", 1},
      {"     A_fragment_1_of_1 \n_atom_coord_z  \n" + row("C", "1", "0", "0"),
       "* ERROR * Wrong format in CSD file\n", 1},  // fewer than m atom rows
      {"     A_fragment_1_of_1 \nno table\n", nullptr, 2},
  };
  // The cases reuse one folder, rewriting `frag.mdl` before each run. A table that never starts
  // ends with status 2 and a run-time error naming unit 71, whose full text is not fixed here.
  for (const Case& c : cases) {
    k.file("frag.mdl", c.text);
    r = k.run({"c"});
    SCOPED_TRACE(c.text);
    EXPECT_EQ(r.status, c.status);
    if (c.err) EXPECT_EQ(r.err, c.err);
    else EXPECT_NE(r.err.find("unit 71"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace korva
