/*
 * Tests the header option parser by writing header lines to a scratch file, reading them one by
 * one into `cominfo.opt` and calling `options()` for each, then checking the shared `cominfo`
 * state. Because `cominfo` is global, each table case calls `SetUp()` again to start from reset
 * defaults, and calls `close_all()` afterwards so the next case can reopen `U_INPUT`. Accepted
 * options are checked through the members they set. Refusals must print their exact message on
 * standard error and throw `Exit` with status 1. Unreadable or missing numbers must throw with
 * status 2 and name unit 50.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "driver/driver.h"
#include "state/cominfo.h"
#include "state/failure.h"
#include "state/textio.h"
#include "testutil.h"

namespace korva {
namespace {

class Options : public ::testing::Test {
 protected:
  TempDir dir;
  // Resetting comes before `set_defaults()`, so every case begins from the same values whatever an
  // earlier case left in the global state.
  void SetUp() override {
    reset_cominfo();
    set_defaults();
  }
  // Closes the units that `apply` opened, including after a case that ended by throwing `Exit`.
  void TearDown() override { close_all(); }

  // Feeds the header lines to the option parser as the header loop does.
  void apply(const std::string& lines) {
    write_file(dir.path("h.dat"), lines);
    ASSERT_TRUE(open_old(U_INPUT, dir.path("h.dat")));
    cominfo.ilect = U_INPUT;
    cominfo.iflnm = false;
    // The loop reads until `try_rd` finds nothing more or a line does not look like an option;
    // each accepted line is parsed before the next is read.
    for (;;) {
      nextline(U_INPUT);
      if (!try_rd(U_INPUT, {cominfo.opt})) break;
      // A word that is only "%" ends the header without error, as in the case "% fullout", where
      // nothing is printed and the status stays 0.
      if (cominfo.opt[0] != '%' || cominfo.opt.len() < 2) break;
      options();
    }
  }
};

struct Effect {
  const char* lines;
  std::function<void(const Cominfo&)> check;
};

TEST_F(Options, EachKeywordSetsItsMembers) {
  const Effect cases[] = {
      {"%test\n", [](const Cominfo& c) {
         EXPECT_TRUE(c.itst && c.iout && c.ixyz);
         EXPECT_EQ(c.iwap, 2);
         EXPECT_FALSE(c.itab || c.iflt);
       }},
      {"%TestXYZ\n", [](const Cominfo& c) { EXPECT_TRUE(c.itst && c.ixyz && !c.itab); }},
      {"%fullout\n", [](const Cominfo& c) {
         EXPECT_TRUE(c.iout);
         EXPECT_EQ(c.iwap, 0);
         EXPECT_EQ(c.iwaq, 1);
       }},
      {"%Path\n", [](const Cominfo& c) { EXPECT_TRUE(c.ipath); }},
      {"%nosymbol\n%external\n", [](const Cominfo& c) {
         EXPECT_FALSE(c.ilbl);
         EXPECT_EQ(c.ikvr, 2);
         EXPECT_TRUE(c.inpkvr.blank());
       }},
      {"%select  CUBANE01 x\n", [](const Cominfo& c) {
         EXPECT_TRUE(c.islct && c.istop);
         EXPECT_EQ(c.nstop, 1);
         // The leading blanks are dropped, the rest of the line is kept with its inner blank, and
         // the text is padded with trailing blanks; selecting also turns on stopping with a count
         // of 1.
         EXPECT_EQ(c.aslct.view(), "CUBANE01 x     ");
       }},
      {"%stop 12 7\n", [](const Cominfo& c) {
         EXPECT_TRUE(c.istop);
         EXPECT_EQ(c.nstop, 12);
       }},
      {"   %stop\n\n 3\n", [](const Cominfo& c) { EXPECT_EQ(c.nstop, 3); }},  // value on a later line
      {"%reference my.shapes.ref\n", [](const Cominfo& c) { EXPECT_EQ(c.inpide.trim(), "my.shapes"); }},
      {"%reference shapes.REF\n", [](const Cominfo& c) { EXPECT_EQ(c.inpide.trim(), "shapes.REF"); }},
      {"%fixperm -1\n", [](const Cominfo& c) {
         EXPECT_TRUE(c.ifixp);
         EXPECT_EQ(c.nfixp, -1);
       }},
      {"%fixperm 1\n", [](const Cominfo& c) { EXPECT_EQ(c.nfixp, 1); }},
      {"%maxcsm 1\n", [](const Cominfo& c) {
         // Filter bounds are widened by half a millionth: maxima are raised and minima lowered, so
         // `%mingco 0` is stored as -0.0000005.
         EXPECT_EQ(c.maxcsm, 1 + 0.0000005);
         EXPECT_TRUE(c.iflt && c.ifltc && !c.ifltd && !c.ifltg);
         EXPECT_EQ(c.thrdev, 10.000005);  // thrdev follows maxdev, still at its start value
       }},
      {"%maxdev 10\n", [](const Cominfo& c) {
         EXPECT_EQ(c.maxdev, 10 + 0.0000005);
         EXPECT_EQ(c.thrdev, c.maxdev);
         EXPECT_LT(c.thrdev, c.thrdev0);
         EXPECT_TRUE(c.ifltd);
       }},
      {"%mindev 2\n%mingco 0\n%maxgco 100\n", [](const Cominfo& c) {
         EXPECT_EQ(c.mindev, 2 - 0.0000005);
         EXPECT_EQ(c.mingco, -0.0000005);
         EXPECT_EQ(c.maxgco, 100.0000005);
         EXPECT_TRUE(c.ifltd && c.ifltg && !c.ifltc);
       }},
      {"%mincsm 0\n%test\n", [](const Cominfo& c) { EXPECT_FALSE(c.iflt); }},
      {"%test\n%maxcsm 5\n", [](const Cominfo& c) { EXPECT_FALSE(c.iflt); }},
      {"%conquest data.cor\n", [](const Cominfo& c) {
         EXPECT_EQ(c.ikvr, 3);
         EXPECT_EQ(c.inpkvr.trim(), "data");
       }},
      {"%external ../set one.kvr\n", [](const Cominfo& c) {
         EXPECT_EQ(c.ikvr, 2);
         EXPECT_EQ(c.inpkvr.trim(), "../set one");
       }},
      {"%csd frag.mdl\n", [](const Cominfo& c) {
         EXPECT_EQ(c.ikvr, 1);
         EXPECT_EQ(c.inpkvr.trim(), "frag");
       }},
  };
  // Standard output is captured and dropped only to keep the run quiet; the values checked come
  // from `cominfo` after parsing.
  for (const Effect& e : cases) {
    SetUp();
    testing::internal::CaptureStdout();
    apply(e.lines);
    testing::internal::GetCapturedStdout();
    SCOPED_TRACE(e.lines);
    e.check(cominfo);
    close_all();
  }
}

TEST_F(Options, WarningsGoToStandardOutput) {
  testing::internal::CaptureStdout();
  apply("%ideal old.ide\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "* WARNING * REFERENCE option is preferred to former one IDEAL\n"
            "* WARNING * .ref extension is preferred to former one .ide\n");
  // The old `.ide` extension is removed from the name just as `.ref` is, leaving "old".
  EXPECT_EQ(cominfo.inpide.trim(), "old");
}

struct Refusal {
  const char* lines;
  const char* err;
  const char* out;
};

TEST_F(Options, RefusedOptionsStopWithTheirMessage) {
  const Refusal cases[] = {
      {"%pat\n", "* ERROR * Unknown option\n", "PAT\n"},
      {"% fullout\n", "", ""},  // a lone "%" is no option line: the header ends there
      {"%thrdev 5\n", "* ERROR * %THRDEV is an obsolete option. %MAXDEV may be used instead.\n", ""},
      {"%stop 1\n%stop 2\n", "* ERROR * SELECT or STOP options used twice\n", ""},
      {"%select a\n%stop 2\n", "* ERROR * SELECT or STOP options used twice\n", ""},
      {"%stop 2\n%select a\n", "* ERROR * SELECT or STOP options used twice\n", ""},
      {"%maxcsm 3\n%select a\n", "* ERROR * FILTER options and SELECT are incompatible\n", ""},
      {"%select a\n%mingco 3\n", "* ERROR * FILTER options and SELECT are incompatible\n", ""},
      {"%stop -1\n", "* ERROR * Invalid argument for STOP option\n", ""},
      {"%fixperm 2\n", "* ERROR * Invalid argument for FIXPERM option\n", ""},
      {"%fixperm -2\n", "* ERROR * Invalid argument for FIXPERM option\n", ""},
      {"%maxcsm 100.1\n", "* ERROR * Invalid argument for FILTER option\n", ""},
      {"%mindev -0.5\n", "* ERROR * Invalid argument for FILTER option\n", ""},
      {"%nosymbol\n%csd a\n", "* ERROR * NOSYMBOL option cannot be used with CCDC fixed formats\n", ""},
      {"%conquest a\n%nosymbol\n", "* ERROR * NOSYMBOL option cannot be used with CCDC fixed formats\n", ""},
      {"%external a\n%conquest b\n",
       "* ERROR * It is not possible to use more than one external format option\n", ""},
  };
  for (const Refusal& r : cases) {
    SetUp();
    SCOPED_TRACE(r.lines);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = 0;
    // A refusal is reported by throwing `Exit` with its status, so the loop can carry on to the
    // next case.
    try {
      apply(r.lines);
    } catch (const Exit& e) {
      status = e.status;
    }
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, r.err);
    EXPECT_EQ(out, r.out);
    // Each case with a message must exit with status 1; a case with an empty message never throws,
    // so its status stays 0.
    EXPECT_EQ(status, *r.err ? 1 : 0);
    close_all();
  }
}

TEST_F(Options, UnreadableOrMissingNumbersAreRunTimeFailures) {
  // The cases cover a word instead of a number, trailing characters after a number, a number that
  // is missing and a number too large for an int.
  const char* cases[] = {"%stop many\n", "%maxcsm 1x\n", "%fixperm\n", "%stop 99999999999\n"};
  for (const char* lines : cases) {
    SetUp();
    SCOPED_TRACE(lines);
    testing::internal::CaptureStderr();
    int status = 0;
    try {
      apply(lines);
    } catch (const Exit& e) {
      status = e.status;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_NE(err.find("unit 50"), std::string::npos) << err;
    close_all();
  }
}

// Calls `options()` directly on a listing word, without the header loop. A word with trailing
// letters is refused with `Exit`. The other words, including one far beyond any integer range,
// only print the message that no polyhedra are defined.
TEST_F(Options, ListingWordsAreCheckedBeforeTheListing) {
  cominfo.opt = "+6a";
  testing::internal::CaptureStderr();
  EXPECT_THROW(options(), Exit);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "* ERROR * Invalid number of vertices\n");
  const char* nothing[] = {"+13", "+61", "+99999999999999999999"};
  for (const char* w : nothing) {
    cominfo.opt = w;
    testing::internal::CaptureStdout();
    options();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No polyhedra are defined\n") << w;
  }
}

}  // namespace
}  // namespace korva
