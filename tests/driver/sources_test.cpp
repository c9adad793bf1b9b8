// Golden-file tests of the structure sources, %select and %stop, and of the
// runs that stop: what each output file holds when the run ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "golden.h"

namespace korva {
namespace {

using namespace golden;

// The four-vertex table against SP-4 and T-4 up to its column header.
std::string l4_table_head(const std::string& title_record = "") {
  // The expected table starts with the banner, then the title record if one is given, then SP-4
  // and T-4 as `listed` prints them, then the column header. Tests append one row per measured
  // structure, so a run that measures nothing compares against this head alone.
  return banner_block() + title_record + listed(SP4) + listed(T4) + L4_HEADER;
}

// The SQ block splits one atom's values across two records and has comment and blank lines inside
// it. The expected rows, a square then a tetrahedron, only match if the reader still sees four
// atoms for each structure.
TEST(StructureSources, ExternalStructureFile) {
  // Blocks with comment and blank lines inside them; the values of one atom
  // line run on into the next record.
  const std::string kvr =
      "! structures of the external file\n"
      "SQ\n"
      " C 5.0 3.0\n"
      " 1.0\n"
      "   ! a comment between two atom lines\n"
      " C 3.0 5.0 1.0 ! a remark after the values\n"
      "\n"
      " C 1.0 3.0 1.0\n"
      " C 3.0 1.0 1.0\n"
      "\n" +
      TET + "! the end\n";
  // Each case pairs an option line with the file it should resolve to. That file is written under
  // this name and also appears in the expected notice.
  struct Case {
    const char *option, *file;
  } cases[] = {
      {"%external ext", "ext.kvr"},
      {"%External ext.kvr", "ext.kvr"},
      {"%external", "x.kvr"},  // no name: the input file's base name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    KorvaRun k;
    // The structure file exists only under the expected name. If the option resolved to any other
    // name, the run would take the missing-file stop seen in StoppedRuns instead of ending
    // normally.
    k.file(c.file, kvr);
    // The block after the reference line is not read: the structures come from the file.
    k.file("x.dat", std::string(c.option) + "\n4 0\n1 2\n" + RECT);
    expect_normal_end(k, "x", "CShM table in x.tab\nReading coordinates data from file " + std::string(c.file) + "\n");
    EXPECT_EQ(k.read("x.tab"), l4_table_head() + SQ_ROW + TET_ROW);
  }
}

// A ConQuest label line: refcode in columns 1-8, `col25` in column 25.
std::string cor_label(const std::string& refcode, char col25) {
  // The refcode plus " **FRAG**" is padded to 24 characters, so `col25` lands at index 24. For
  // example, "ABCDEFGH **FRAG**" has 17 characters, so resize adds 7 spaces.
  std::string s = refcode + " **FRAG**";
  s.resize(24, ' ');
  return s + col25 + " 1 2\n";
}

// A ConQuest atom line: symbol in columns 1-4, a tag in 5-8, x y z from column 9.
std::string cor_atom(const std::string& symbol, const std::string& xyz) { return pad(symbol, 4) + "  ab" + xyz + "\n"; }

TEST(StructureSources, ConquestFile) {
  // Co1 sits at (2,3,4), and the six N1 atoms below are 1.5 away along each axis in both
  // directions. That makes a regular octahedron, hence the 0.000 against OC-6.
  std::string octahedra = cor_label("ABCDEFGH", '7') + cor_atom("Co1", " 2.0 3.0 4.0");
  const char* xyz[] = {" 2.0 3.0 2.5", " 3.5 3.0 4.0", " 2.0 4.5 4.0", " 0.5 3.0 4.0", " 2.0 1.5 4.0", " 2.0 3.0 5.5"};
  for (const char* p : xyz) octahedra += cor_atom("N1", p);
  octahedra += cor_label("IJKLMNOP", '1') + cor_atom("Ni", "-1.0 0.5 2.0");
  const char* octb[] = {"-0.11611652 -0.38388348 4.16506351", "-2.53093109 2.03093109 3.25000000",
                        "-1.88388348 1.38388348 -0.16506351", "0.53093109 -1.03093109 0.75000000",
                        "0.76776695 2.26776695 2.00000000",   "-2.76776695 -1.26776695 2.00000000"};
  // The expected rows give the Ni fragment the same 0.000 and 16.737 as the Co fragment. These
  // points therefore also form a regular octahedron.
  for (const char* p : octb) octahedra += cor_atom("O", p);

  // The second label line ends before column 25.
  std::string squares = cor_label("QRSTUVWX", '3');
  // Four carbons in the plane z = 1 around (3,3,1) form a square, which scores 0.000 against SP-4.
  for (const char* p : {"5 3 1", "3 5 1", "1 3 1", "3 1 1"}) squares += cor_atom("C", p);
  // This label is far shorter than 25 columns. The expected row " SHORT" carries neither a
  // column-25 character nor a central-atom symbol.
  squares += "SHORT\n";
  // Every pair of these points is √8 apart, a regular tetrahedron. That explains 0.000 against T-4
  // and 33.333 against SP-4.
  for (const char* p : {"3 3 3", "3 1 1", "1 3 1", "1 1 3"}) squares += cor_atom("C", p);

  const std::string oct_head = listed(OC6) + listed(TPR6) +
                               "\n"
                               "Structure [ML6 ]         OC-6        TPR-6\n";
  // The options are the lines after the %conquest line. The table name is the file the run should
  // report.
  struct Case {
    const char *options, *table_name;
    std::string cor, table;
  } cases[] = {
      // central atom on the first atom line; its symbol ends the label
      {"6 1\n3 4\n", "c.tab", octahedra,
       oct_head + " ABCDEFGH 7 Co1 ,       0.000,      16.737\n"
                  " IJKLMNOP 1 Ni  ,       0.000,      16.737\n"},
      {"4 0\n1 2\n", "c.tab", squares,
       listed(SP4) + listed(T4) + L4_HEADER +
           " QRSTUVWX 3     ,       0.000,      33.333\n"
           " SHORT          ,      33.333,       0.000\n"},
      // the search compares the refcode alone
      {"%select IJKLMNOP\n6 1\n3 4\n", "c_IJKLMNOP.tab", octahedra,
       oct_head + " IJKLMNOP 1 Ni  ,       0.000,      16.737\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    KorvaRun k;
    k.file("cq.cor", c.cor);
    // c.dat has no structure blocks of its own, so every row must come from cq.cor.
    k.file("c.dat", "%conquest cq.cor\n" + std::string(c.options));
    // Only the %select case writes a table under another name. That case is announced by the
    // selected-structure notice.
    const std::string notice =
        std::string(c.table_name) == "c.tab" ? "CShM table in " : "Table for selected structure in ";
    expect_normal_end(k, "c", notice + c.table_name + "\nReading coordinates data from file cq.cor\n");
    EXPECT_EQ(k.read(c.table_name), banner_block() + c.table);
  }
}

// SQ twice: first a square, then a tetrahedron.
const std::string SQ_TWICE = RECT + SQ + "SQ\n C 3.0 3.0 3.0\n C 3.0 1.0 1.0\n C 1.0 3.0 1.0\n C 1.0 1.0 3.0\n" + TET;

// Each case holds two blocks labelled SQ, a square followed by a tetrahedron. A single SP-4 row at
// 0.000 shows only the first was measured, whether the blocks come from the input file or the
// external file.
TEST(Selection, FirstOccurrenceOnly) {
  struct Case {
    const char* name;
    std::string header, structures, kvr, notice;
  } cases[] = {
      {"input file", "%select SQ\n", SQ_TWICE, "", ""},
      {"structure file", "%external e\n%select SQ\n", RECT, SQ_TWICE, "Reading coordinates data from file e.kvr\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KorvaRun k;
    if (!c.kvr.empty()) k.file("e.kvr", c.kvr);
    // The single "1" after "4 0" asks for SP-4 alone, which is why the table has one column.
    k.file("s.dat", c.header + "%fullout\n4 0\n1\n" + c.structures);
    expect_normal_end(k, "s",
                      "Table for selected structure in s_SQ.tab\n"
                      "Output selected structure results in s_SQ.out\n" +
                          c.notice);
    EXPECT_EQ(k.read("s_SQ.tab"), banner_block() + listed(SP4) +
                                      "\n"
                                      "Structure [L4  ]         SP-4\n"
                                      " SQ             ,       0.000\n");
    EXPECT_EQ(k.read("s_SQ.out"), banner_block() +
                                      "\n"
                                      "Ideal structures   L4  \n" +
                                      SP4 + "\n" + SEPARATOR + SQ_PRINT + SQ_SP4 + SEPARATOR);
    // With %select, the run writes only the files with the label in their names.
    EXPECT_FALSE(k.exists("s.tab"));
    EXPECT_FALSE(k.exists("s.out"));
  }
}

TEST(Selection, LabelNotFound) {
  KorvaRun k;
  // The input has SQ but the selection asks for sq. Because labels are compared with case, the
  // search finds nothing.
  k.file("s.dat", "%select sq\n4 0\n1 2\n" + SQ_TWICE);  // labels are compared with their case
  RunResult r = k.run({"s"});
  // The stop comes after the table file is opened, so s_sq.tab keeps its head and has no rows.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "* ERROR * Selected structure not found\n");
  EXPECT_EQ(r.out, stdout_of("s", "Table for selected structure in s_sq.tab\n"));
  EXPECT_EQ(k.read("s_sq.tab"), l4_table_head());
}

TEST(Selection, StopAfterNStructuresOrAtTheEnd) {
  // The structures come in the order SQ, TET, RECT. %stop n keeps the first n rows: a count above
  // three keeps all of them, and 0 keeps none.
  const std::string three = SQ + TET + RECT;
  struct Case {
    const char* option;
    std::string structures, rows;
  } cases[] = {
      {"%stop 0", three, ""},
      {"%stop 2", three, SQ_ROW + TET_ROW},
      {"%stop 5", three, SQ_ROW + TET_ROW + RECT_ROW},
      {"%stop\n 1", three, SQ_ROW},  // the value on the next line
      {"! no structures after the reference line", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    KorvaRun k;
    k.file("st.dat", std::string(c.option) + "\n4 0\n1 2\n" + c.structures);
    expect_normal_end(k, "st", "CShM table in st.tab\n");
    EXPECT_EQ(k.read("st.tab"), l4_table_head() + c.rows);
  }
}

// Runs that stop: the message, the exit status, standard output, and what
// the table and results files keep.
TEST(StoppedRuns, MessagesAndWhatTheFilesKeep) {
  // tab0 and out0 hold the banner and title record only. They are what remains when a stop comes
  // before any reference is listed.
  const std::string tab0 = banner_block() + "Squares\n\n";
  const std::string out0 = banner_block() + "Squares\n" + dashes(80) + "\n";
  const std::string ideal = "\nIdeal structures   L4  \n";
  // tab1 and out1 add the SP-4 listing. They are what a run leaves when it stops while opening a
  // structure file.
  const std::string tab1 = tab0 + listed(SP4) + "\nStructure [L4  ]         SP-4\n";
  const std::string out1 = out0 + ideal + SP4 + "\n" + SEPARATOR;
  // sq_tab and sq_out add the measured SQ structure. They are what a run leaves when the second
  // block fails to read.
  const std::string sq_tab = tab1 + " SQ             ,       0.000\n";
  const std::string sq_out = out1 + SQ_PRINT + SQ_SP4 + SEPARATOR;
  const std::string square_entry = "XSQ\nSquare\nD4h\n 1 0 0\n 0 1 0\n -1 0 0\n 0 -1 0\n";
  const std::string ref_notice = "Reading reference structures from file f.ref\n";
  // The TET block ends after two of its four atoms, so the reader reaches the end of the file
  // inside a structure.
  const std::string cut_tet = "TET\n C 3.0 3.0 3.0\n C 3.0 1.0 1.0\n";

  struct Case {
    const char* name;
    std::string input, ref, kvr;
    int status;
    std::string err;         // the whole message; empty for a run-time failure
    std::string unit, file;  // named by a run-time failure
    // The notices are the lines standard output prints after the two file names. tab and out are
    // the exact final contents of f.tab and f.out.
    std::string notices, tab, out;
  } cases[] = {
      {"too few vertices", "1 0\n1\n", "", "", 1, "ERROR * Wrong number of ligands", "", "", "", tab0, out0},
      {"negative metal position", "4 -1\n1\n", "", "", 1, "ERROR * Invalid metal position", "", "", "", tab0, out0},
      {"unreadable topology line", "four 0\n1\n", "", "", 2, "", "unit 50", "f.dat", "", tab0, out0},
      {"sixteen references", "4 0\n1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n", "", "", 1,
       "* ERROR * Too many reference structures", "", "", "", tab0, out0},
      {"no reference file", "4 0\n0 -1\n", "", "", 1, "* ERROR * Custom reference structure file not found", "", "", "",
       tab0, out0},
      {"negative code after the reference file", "4 0\n0 -1\n", square_entry, "", 1,
       "* ERROR * Invalid reference structure code", "", "", ref_notice, tab0, out0},
      {"negative code", "4 0\n1 -2\n", "", "", 1, "* ERROR * Invalid reference structure code", "", "", "", tab0, out0},
      {"number not in the catalogue", "4 0\n1 5\n", "", "", 1, "* ERROR * Inexistent reference structure", "", "", "",
       tab0 + listed(SP4), out0 + ideal + SP4 + "\n"},
      {"blank point group", "4 0\n0\n", "XSQ\nSquare\n     D4h\n 1 0 0\n 0 1 0\n -1 0 0\n 0 -1 0\n", "", 1,
       "* ERROR * Wrong geometry description", "", "", ref_notice, tab0, out0 + ideal},
      {"coordinate cut by a slash", "4 0\n0\n", "XSQ\nSquare\nD4h\n 1 0 /\n 0 1 0\n -1 0 0\n 0 -1 0\n", "", 1,
       "* ERROR * Wrong geometry description", "", "", ref_notice, tab0, out0 + ideal},
      {"missing structure file", "%external nope\n4 0\n1\n", "", "", 1, "* ERROR * Korva structure data file not found",
       "", "", "Reading coordinates data from file nope.kvr\n", tab1, out1},
      {"missing ConQuest file", "%conquest none.cor\n4 0\n1\n", "", "", 1,
       "* ERROR * Korva structure data file not found", "", "", "Reading coordinates data from file none.cor\n", tab1,
       out1},
      {"block cut short", "4 0\n1\n" + SQ + cut_tet, "", "", 2, "", "unit 50", "f.dat", "", sq_tab, sq_out},
      {"block cut short in the structure file", "%external e\n4 0\n1\n", "", SQ + cut_tet, 2, "", "unit 51", "e.kvr",
       "Reading coordinates data from file e.kvr\n", sq_tab, sq_out},
      {"atom line with a word for a number", "4 0\n1\n" + SQ + "TET\n C 3 3 3\n C 3 one 1\n C 1 3 1\n C 1 1 3\n", "",
       "", 2, "", "unit 50", "f.dat", "", sq_tab, sq_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KorvaRun k;
    if (!c.ref.empty()) k.file("f.ref", c.ref);
    if (!c.kvr.empty()) k.file("e.kvr", c.kvr);
    // Every input starts with the title record "$ Squares" and %fullout. That is why both f.tab
    // and f.out hold at least the banner and title, however early the stop.
    k.file("f.dat", "$ Squares\n%fullout\n" + c.input);
    RunResult r = k.run({"f"});
    EXPECT_EQ(r.status, c.status);
    // Status 1 stops are matched by their whole message. Status 2 failures only have to be a
    // single line that names the unit and the file.
    if (c.status == 1) {
      EXPECT_EQ(r.err, c.err + "\n");
    } else {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.err.back(), '\n');
      EXPECT_NE(r.err.find(c.unit), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
    }
    // Standard output names both files in every case, even for the earliest stop. So both are
    // opened before the topology line is read.
    EXPECT_EQ(r.out, stdout_of("f", "CShM table in f.tab\nOutput calculation results in f.out\n" + c.notices));
    EXPECT_EQ(k.read("f.tab"), c.tab);
    EXPECT_EQ(k.read("f.out"), c.out);
  }
}

}  // namespace
}  // namespace korva
