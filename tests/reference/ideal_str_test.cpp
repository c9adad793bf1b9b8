// Slot preparation: catalogue listing, run-mode stops, the fixed-permutation
// rule and the custom reference reader.
#include "reference/reference.h"

#include <gtest/gtest.h>

#include <string>

#include "catalogue_expected.h"
#include "reference/catalogue.h"
#include "state/cominfo.h"
#include "state/failure.h"
#include "state/textio.h"
#include "state/topology.h"
#include "testutil.h"

namespace korva {
namespace {

// The listing line from its parts, column by column.
std::string listing(const std::string& code, const std::string& num, const std::string& sim,
                    const std::string& desc) {
  // Builds a 75-column listing line: the code from column 0, the number right-aligned to end at
  // column 16, the point group from column 18 and the description from column 24. For example,
  // ("OC-6", "3", "Oh", "Octahedron") puts '3' at index 16 and "Oh" at 18–19.
  std::string s(75, ' ');
  s.replace(0, code.size(), code);
  s.replace(17 - num.size(), num.size(), num);
  s.replace(18, sim.size(), sim);
  s.replace(24, desc.size(), desc);
  return s;
}

// Each test starts from a freshly reset cominfo with iwap -1 and ilbl on. TearDown closes every
// unit, so a test may leave the results file or the reference file open.
class Slot : public ::testing::Test {
 protected:
  TempDir tmp;
  void SetUp() override {
    reset_cominfo();
    cominfo.iwap = -1;
    cominfo.ilbl = true;
  }
  void TearDown() override { close_all(); }

  // Run mode for slot idw with the problem size of nl vertices.
  void run(int nl, int mt, int idw = 1) {
    // m counts the vertices plus mt central atoms, so run(6, 1) gives m 7. mef is kept at least 1
    // even for a single vertex. The sizes are all set before get_topology is called.
    Cominfo& c = cominfo;
    c.nl = nl;
    c.mt = mt;
    c.m = nl + mt;
    c.mnf = nl;
    c.mef = nl > 1 ? nl : 1;
    c.idw = idw;
    get_topology();
  }
  // Listing mode for slot 0.
  void list(int nl) {
    // idw 0 is the listing slot. m keeps its reset value here, which the listing tests rely on.
    cominfo.nl = nl;
    cominfo.mt = 1;
    cominfo.idw = 0;
    get_topology();
  }
  // Opens a reference file with the given text on unit 52.
  std::string reference_file(const std::string& text) {
    std::string path = tmp.path("shapes.ref");
    write_file(path, text);
    EXPECT_TRUE(open_old(U_REF, path));
    return path;
  }
  // Runs ideal_str(0) and returns the exit status and the message on standard error.
  static int stops(std::string& err) {
    // status stays -1 when ideal_str returns normally, so -1 means success, 1 a fatal stop and 2 a
    // run-time failure. Standard error is collected on both paths.
    testing::internal::CaptureStderr();
    int status = -1;
    try {
      ideal_str(0);
    } catch (const Exit& e) {
      status = e.status;
    }
    err = testing::internal::GetCapturedStderr();
    return status;
  }
};

TEST_F(Slot, CatalogueListingOfEveryShape) {
  // row walks the 92 expected catalogue rows in (nl, k) order. A shape must be found exactly when
  // the next row matches both nl and ish. held counts the shapes already met for the current nl,
  // so nl_found turns true at the first one and stays true.
  int row = 0;
  for (int nl = 2; nl <= 60; ++nl) {
    list(nl);
    int held = 0;
    for (int ish = 1; ish <= 36; ++ish) {
      ideal_str(ish);
      const bool expect = row < 92 && expected_catalogue[row].nl == nl && expected_catalogue[row].k == ish;
      ASSERT_EQ(cominfo.found_ideal, expect) << nl << " " << ish;
      EXPECT_EQ(cominfo.nl_found, held > 0 || expect) << nl;
      if (!expect) continue;
      const CatalogueRow& e = expected_catalogue[row++];
      ++held;
      EXPECT_EQ(cominfo.iup[0], e.code);
      EXPECT_EQ(cominfo.sim[0], e.sim);
      EXPECT_EQ(std::string(cominfo.dcr[0].view()), listing(e.code, std::to_string(ish), e.sim, e.desc));
      // nl vertices and the centre; every further row keeps the empty mark.
      EXPECT_TRUE(reflib::valid_slot()) << e.code;
      // The centre row nl+1 must hold a real coordinate, and the row after it the BIG empty mark.
      EXPECT_LT(cominfo.p0[0][nl + 1][1], 1e300) << e.code;
      if (nl < 60) {
        EXPECT_EQ(cominfo.p0[0][nl + 2][1], BIG) << e.code;
      }
    }
    // A vertex count with no catalogue shape leaves nl_found false after all 36 numbers.
    if (held == 0) {
      EXPECT_FALSE(cominfo.nl_found) << nl;
    }
  }
  EXPECT_EQ(row, 92);
}

TEST_F(Slot, ListingLineColumns) {
  list(6);
  ideal_str(3);
  const std::string line(cominfo.dcr[0].view());
  EXPECT_EQ(line.substr(0, 4), "OC-6");
  EXPECT_EQ(line[16], '3');
  EXPECT_EQ(line.substr(18, 2), "Oh");
  EXPECT_EQ(line.substr(24, 10), "Octahedron");
  EXPECT_EQ(line, listing("OC-6", "3", "Oh", "Octahedron"));
  // m is 0 in the listing: the slot keeps the built coordinates.
  EXPECT_EQ(cominfo.p0[0][1][3], -1);
  EXPECT_EQ(cominfo.p0[0][2][1], 1);
  EXPECT_EQ(cominfo.npe[0], 0);
}

// nl 8 has other shapes, so a missing shape 14 still sets nl_found. The line then carries only the
// number, and the coordinates stay empty-marked. nl 13 has no shape at all.
TEST_F(Slot, ListingOfMissingShapes) {
  list(8);
  ideal_str(14);
  EXPECT_FALSE(cominfo.found_ideal);
  EXPECT_TRUE(cominfo.nl_found);
  EXPECT_EQ(std::string(cominfo.dcr[0].view()), listing("", "14", "", ""));
  EXPECT_TRUE(cominfo.iup[0].blank());
  EXPECT_EQ(cominfo.p0[0][1][1], BIG);

  list(13);
  ideal_str(1);
  EXPECT_FALSE(cominfo.found_ideal);
  EXPECT_FALSE(cominfo.nl_found);

  // More than 12 vertices in the listing: no stop, nothing written.
  list(20);
  ideal_str(1);
  EXPECT_TRUE(cominfo.found_ideal);
  EXPECT_EQ(cominfo.iup[0], "DD-20");
}

TEST_F(Slot, RunModeStopsForShapesNotHeld) {
  // The cases cover a shape number not held, a count of 13 vertices with no shapes, and negative
  // and oversized numbers. All of them must stop with status 1 and the same message.
  struct Case {
    int nl, k;
  } cases[] = {{8, 14}, {20, 2}, {13, 1}, {6, -1}, {6, 10000}};
  for (const Case& c : cases) {
    run(c.nl, 1);
    cominfo.idl[1] = c.k;
    std::string err;
    EXPECT_EQ(stops(err), 1) << c.nl << " " << c.k;
    EXPECT_EQ(err, "* ERROR * Inexistent reference structure\n");
  }
  EXPECT_FALSE(cominfo.nl_found);  // the last vertex count without shapes is 13
}

TEST_F(Slot, MoreThanTwelveVerticesNeedFixperm) {
  // Without fixperm the 20-vertex shape stops with status 1. With ifixp set the call returns
  // (status -1) and npe stays 0.
  run(20, 0);
  cominfo.idl[1] = 1;
  std::string err;
  EXPECT_EQ(stops(err), 1);
  EXPECT_EQ(err, "* ERROR * FIXPERM option is needed for this number of vertices\n");

  // With %fixperm the slot is prepared and no permutations are computed.
  run(20, 0);
  cominfo.ifixp = true;
  EXPECT_EQ(stops(err), -1);
  EXPECT_EQ(cominfo.iup[1], "DD-20");
  EXPECT_EQ(cominfo.npe[1], 0);
}

TEST_F(Slot, TestModeWritesTheFixpermLine) {
  // SetUp is rerun so each pass starts clean. Whether fixperm is on or off, test mode writes the
  // warning line to the results unit instead of stopping.
  for (bool fixperm : {false, true}) {
    SetUp();
    std::string path = tmp.path("run.tst");
    open_new(U_RESULTS, path);
    run(24, 1);
    cominfo.idl[1] = 2;
    cominfo.itst = true;
    cominfo.ifixp = fixperm;
    std::string err;
    EXPECT_EQ(stops(err), -1) << err;
    close_unit(U_RESULTS);
    EXPECT_EQ(read_file(path), "\n  This reference structure cannot be used without FIXPERM option\n");
  }
}

TEST_F(Slot, SymmetryPermutationsOnlyWithoutFixperm) {
  // Without fixperm at least one permutation is stored. After SetUp resets the state, fixperm
  // leaves npe at 0.
  run(6, 1);
  cominfo.idl[1] = 3;
  ideal_str(0);
  EXPECT_GE(cominfo.npe[1], 1);
  EXPECT_TRUE(cominfo.found_ideal);

  SetUp();
  run(6, 1);
  cominfo.idl[1] = 3;
  cominfo.ifixp = true;
  ideal_str(0);
  EXPECT_EQ(cominfo.npe[1], 0);
}

TEST_F(Slot, CustomShapeListingLine) {
  // The comment line and blank line before the code are skipped, and so is the comment line where
  // a description could be, so "Test" becomes the description. The blank line inside the
  // coordinates is skipped too. idl 0 takes the entry from the file and shows number 0.
  reference_file(
      "! reference shapes\n"
      "\n"
      "XPOLY\n"
      "   ! a comment in place of the description\n"
      "Test\n"
      "C4v\n"
      "0 0 1\n"
      "1 0 0\n"
      "\n"
      "0 1 0\n"
      "-1 0 0\n"
      "0 -1 0\n");
  run(5, 0);
  cominfo.idl[1] = 0;
  ideal_str(0);
  EXPECT_EQ(std::string(cominfo.dcr[1].view()), listing("XPOLY", "0", "C4v", "Test"));
  EXPECT_EQ(cominfo.iup[1], "XPOLY");
  EXPECT_EQ(cominfo.sim[1], "C4v");
}

// Coordinates are read as free-format lists. Commas separate values, extra values on a record are
// dropped, a short record continues on the next one, and "d0" is an exponent. The 4 vertices plus
// the centre fill 5 rows, and row 6 keeps the mark. The code keeps its leading blanks, padded to
// 12 characters.
TEST_F(Slot, CustomCoordinatesAsRead) {
  reference_file(
      "  SQ\n"
      "A square with its centre\n"
      "D4h\n"
      "1 0 0\n"
      "0, 1, 0\n"
      "-1 0 0 9 9\n"
      "0 -1\n"
      "   0\n"
      "0.5 0.25 -1.0d0\n");
  run(4, 1);
  reflib::fill_slot(0);
  const double want[6][3] = {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {0.5, 0.25, -1}};
  for (int j = 1; j <= 5; ++j)
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(cominfo.p0[1][j][k], want[j - 1][k - 1]) << j << " " << k;
  EXPECT_EQ(cominfo.p0[1][6][1], BIG);
  EXPECT_EQ(cominfo.iup[1].view(), std::string_view("  SQ        "));  // leading blanks kept
  EXPECT_FALSE(reflib::work.GEN);
  EXPECT_TRUE(reflib::valid_slot());
}

TEST_F(Slot, CustomCentreWithoutCentralAtom) {
  // With mt 0 only the two vertex lines are used. The centre row is zero rather than the third
  // line, which stays unread.
  reference_file("L2\nTwo points\nC1\n1 2 3\n4 5 6\n7 8 9\n");
  run(2, 0);
  reflib::fill_slot(0);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(cominfo.p0[1][3][k], 0);
  EXPECT_EQ(cominfo.p0[1][2][3], 6);
  EXPECT_EQ(cominfo.p0[1][4][1], BIG);
}

TEST_F(Slot, ConsecutiveCustomEntries) {
  // The unit stays open between the two calls, so slot 2 reads the entry after the one slot 1
  // took.
  reference_file("A-2\nfirst\nC1\n1 0 0\n0 1 0\nB-2\nsecond\nC2\n2 0 0\n0 2 0\n");
  run(2, 0, 1);
  cominfo.idl[1] = cominfo.idl[2] = 0;
  ideal_str(0);
  run(2, 0, 2);
  ideal_str(0);
  EXPECT_EQ(cominfo.iup[1], "A-2");
  EXPECT_EQ(cominfo.iup[2], "B-2");
  EXPECT_EQ(cominfo.sim[2], "C2");
}

TEST_F(Slot, CustomEntriesWithWrongGeometry) {
  // close_unit lets the next pass reopen U_REF on a new file. Each bad geometry must stop with
  // status 1.
  const char* files[] = {
      // point group only from column 6
      "X-2\ntext\n     C2v\n1 0 0\n0 1 0\n",
      // a slash leaves z unset
      "X-2\ntext\nC2v\n1 0 0\n0 1 /\n",
  };
  for (const char* f : files) {
    SetUp();
    reference_file(f);
    run(2, 0);
    std::string err;
    EXPECT_EQ(stops(err), 1) << f;
    EXPECT_EQ(err, "* ERROR * Wrong geometry description\n") << f;
    close_unit(U_REF);
  }
}

TEST_F(Slot, CustomEntryWithShortLineShiftsTheRest) {
  // Two values on a line take the third from the next line.
  reference_file("X-2\ntext\nC2v\n1 2\n3\n4 5 6\n");
  // 1 2 3 fill vertex 1, so vertex 2 starts at 4.
  run(2, 0);
  reflib::fill_slot(0);
  EXPECT_EQ(cominfo.p0[1][1][3], 3);
  EXPECT_EQ(cominfo.p0[1][2][1], 4);
  EXPECT_EQ(cominfo.p0[1][2][3], 6);
}

// Each broken file must end with status 2, and the message must name unit 52 and the file's path.
TEST_F(Slot, CustomEntriesEndingInRunTimeFailures) {
  const char* files[] = {
      "X-2\ntext\nC2v\nH 1 0 0\nH 0 1 0\n",  // element symbols on the coordinate lines
      "X-2\ntext\nC2v\n1.0 abc 0\n0 1 0\n",  // unreadable number
      "X-2\ntext\nC2v\n1 0 0\n",             // too few coordinate lines
      "X-2\ntext\n",                         // the file ends before the point group
      "X-2\ntext\n\n1 0 0\n0 1 0\n0 0 0\n",   // blank point-group line: every record shifts
      "! no entry at all\n",
  };
  for (const char* f : files) {
    SetUp();
    std::string path = reference_file(f);
    run(2, 1);
    std::string err;
    EXPECT_EQ(stops(err), 2) << f;
    EXPECT_NE(err.find("unit 52"), std::string::npos) << err;
    EXPECT_NE(err.find(path), std::string::npos) << err;
    close_unit(U_REF);
  }
}

// The first entry fills slot 1. Slot 2 finds no further entry and fails with status 2.
TEST_F(Slot, FewerEntriesThanCustomCodes) {
  std::string path = reference_file("A-2\nfirst\nC1\n1 0 0\n0 1 0\n");
  run(2, 0, 1);
  ideal_str(0);
  run(2, 0, 2);
  std::string err;
  EXPECT_EQ(stops(err), 2);
  EXPECT_NE(err.find(path), std::string::npos) << err;
}

}  // namespace
}  // namespace korva
