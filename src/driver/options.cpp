/*
 * Applies the option words of the input file to the shared run state in cominfo. options()
 * rebuilds the word in opt as "+" plus the rest upper-cased and dispatches on it. Options with an
 * argument read the option line again after a backspace, either as free text (a file name, the
 * selected label) or as one free-format number. A "+" followed by digits instead lists the
 * catalogue shapes. Clashing options, such as SELECT with a filter, SELECT or STOP twice, or two
 * external formats, end the run through stop.
 */
#include <string>

#include "driver/driver.h"
#include "reference/reference.h"
#include "state/cominfo.h"
#include "state/failure.h"
#include "state/textio.h"
#include "state/topology.h"

namespace korva {

namespace {

// The text after the option word on the option line just read: columns
// 1-80, leading blanks removed, the word dropped, leading blanks removed
// again, at most `keep` characters.
// A tab counts as a blank here, as it does where the word was read:
// before and after the word, and after the argument.
std::string text_argument(int keep) {
  Cominfo& c = cominfo;
  // The option line was consumed when the word was read, so the unit is stepped back to read it
  // whole as a record.
  backspace(c.ilect);
  Text<80> line;
  rdrec(c.ilect, {line});
  std::string s(line.view());
  auto drop_blanks = [&s] {
    const std::size_t b = s.find_first_not_of(" \t");
    s.erase(0, b == std::string::npos ? s.size() : b);
  };
  // Example: "  %SELECT  abc  " loses its leading blanks, then the 7 characters of the word, then
  // the blanks around "abc", leaving "abc".
  drop_blanks();
  s.erase(0, std::min<std::size_t>(c.opt.len(), s.size()));
  drop_blanks();
  s.erase(s.find_last_not_of(" \t") + 1);  // npos + 1 = 0: nothing left
  if (int(s.size()) > keep) s.resize(keep);
  return s;
}

// One numeric value after the option word; it may stand on a later record.
template <typename T>
T numeric_argument() {
  Cominfo& c = cominfo;
  backspace(c.ilect);
  // The word goes into a throwaway text so that the next free-format value lands in v, which
  // starts at zero.
  Text<40> word;
  T v{};
  rd(c.ilect, {word, v});
  return v;
}

void warn(std::string_view msg) { wr(U_STDOUT, "A", {msg}); }

void filter(const std::string& word) {
  Cominfo& c = cominfo;
  // SELECT refuses a filter that came first and this refuses a SELECT that came first, so the
  // order of the two options does not matter.
  if (c.islct) stop("* ERROR * FILTER options and SELECT are incompatible");
  // In test mode filtering stays off, but the bound below is still stored.
  c.iflt = !c.itst;
  double x = numeric_argument<double>();
  if (x < 0 || x > 100) stop("* ERROR * Invalid argument for FILTER option");
  // Bounds are widened by half a unit of the sixth decimal, so a value equal to x to that
  // precision passes: "+MAXCSM 1.5" stores 1.5000005 and "+MINCSM 1.5" stores 1.4999995.
  const double up = x + 0.0000005, lo = x - 0.0000005;
  if (word == "+MAXCSM") c.maxcsm = up;
  if (word == "+MAXDEV") c.maxdev = up;
  if (word == "+MAXGCO") c.maxgco = up;
  if (word == "+MINCSM") c.mincsm = lo;
  if (word == "+MINDEV") c.mindev = lo;
  if (word == "+MINGCO") c.mingco = lo;
  if (word == "+MAXGCO" || word == "+MINGCO") c.ifltg = true;
  if (word == "+MAXCSM" || word == "+MINCSM") c.ifltc = true;
  if (word == "+MAXDEV" || word == "+MINDEV") c.ifltd = true;
  // thrdev is copied from maxdev after every filter option, including MIN and CSM ones.
  c.thrdev = c.maxdev;
}

void nosymbol_check() {
  const Cominfo& c = cominfo;
  // Called from NOSYMBOL and from the format options, so the clash is caught whichever of the two
  // comes first.
  if (!c.ilbl && (c.ikvr == 1 || c.ikvr == 3))
    stop("* ERROR * NOSYMBOL option cannot be used with CCDC fixed formats");
}

}  // namespace

bool drop_extension(FileName& name, std::string_view ext) {
  // Example: the 10-character "struct.ide" compares columns 6-9 with ".ide" and blanks them; a
  // 2-character name is compared in columns 0-3.
  int len = name.len() < 4 ? 4 : name.len();
  if (name.view().substr(len - 4, 4) != ext) return false;
  for (int k = len - 4; k < len; ++k) name[k] = ' ';
  return true;
}

void options() {
  Cominfo& c = cominfo;
  c.idw = 0;
  const int len = c.opt.len();
  if (len > 0 && c.opt[0] == '+') {
    // Catalogue listing: "+" alone lists every vertex count.
    long long n = 0;
    // Digits are added only while n is below 1000000, so a long digit string cannot overflow;
    // "+12" gives 12, "+" alone gives 0.
    for (int k = 1; k < len; ++k) {
      char ch = c.opt[k];
      if (ch < '0' || ch > '9') stop("* ERROR * Invalid number of vertices");
      if (n < 1000000) n = n * 10 + (ch - '0');  // any count above 60 lists nothing
    }
    listing(int(n));
    return;
  }
  std::string word(1, '+');
  // Only a-z are upper-cased, so "fullout" and "FullOut" after the first character both give
  // "+FULLOUT".
  for (int k = 1; k < len; ++k) {
    char ch = c.opt[k];
    word += (ch >= 'a' && ch <= 'z') ? char(ch - 'a' + 'A') : ch;
  }

  if (word == "+TEST" || word == "+TESTXYZ") {
    // TEST also turns table and filter output off; a later filter option keeps iflt false through
    // its itst test.
    c.itst = c.iout = c.ixyz = true;
    c.iwap = 2;
    c.itab = c.iflt = false;
  } else if (word == "+FULLOUT") {
    c.iout = true;
    c.iwap = 0;
    c.iwaq = 1;
  } else if (word == "+PATH") {
    c.ipath = true;
  } else if (word == "+NOSYMBOL") {
    c.ilbl = false;
    nosymbol_check();
  } else if (word == "+SELECT") {
    if (c.islct || c.istop) stop("* ERROR * SELECT or STOP options used twice");
    if (c.iflt) stop("* ERROR * FILTER options and SELECT are incompatible");
    // SELECT sets a stop after one structure, which is why it cannot be combined with STOP.
    c.istop = c.islct = true;
    c.nstop = 1;
    // At most 15 characters, matching the label refc it is compared with in the select search.
    c.aslct = text_argument(15);
  } else if (word == "+STOP") {
    if (c.islct || c.istop) stop("* ERROR * SELECT or STOP options used twice");
    int n = numeric_argument<int>();
    if (n < 0) stop("* ERROR * Invalid argument for STOP option");
    c.istop = true;
    c.nstop = n;
  } else if (word == "+REFERENCE" || word == "+IDEAL") {
    if (word == "+IDEAL") warn("* WARNING * REFERENCE option is preferred to former one IDEAL");
    c.inpide = text_argument(40);
    // The .ref extension is dropped only when .ide was not, so a name never loses both.
    if (drop_extension(c.inpide, ".ide"))
      warn("* WARNING * .ref extension is preferred to former one .ide");
    else
      drop_extension(c.inpide, ".ref");
  } else if (word == "+FIXPERM") {
    int n = numeric_argument<int>();
    // With -1 each atom line carries its own permutation index after its coordinates.
    if (n < -1 || n > 1) stop("* ERROR * Invalid argument for FIXPERM option");
    c.ifixp = true;
    c.nfixp = n;
  } else if (word == "+THRDEV") {
    stop("* ERROR * %THRDEV is an obsolete option. %MAXDEV may be used instead.");
  } else if (word == "+MAXCSM" || word == "+MAXDEV" || word == "+MAXGCO" || word == "+MINCSM" ||
             word == "+MINDEV" || word == "+MINGCO") {
    filter(word);
  } else if (word == "+CSD" || word == "+EXTERNAL" || word == "+CONQUEST") {
    if (c.ikvr != 0) stop("* ERROR * It is not possible to use more than one external format option");
    // 1 (CSD) names an .mdl file, 2 (EXTERNAL) a .kvr file, 3 (CONQUEST) a .cor file; the
    // structure source later appends ".kvr" or ".cor" to inpkvr.
    c.ikvr = word == "+CSD" ? 1 : word == "+EXTERNAL" ? 2 : 3;
    c.inpkvr = text_argument(40);
    drop_extension(c.inpkvr, c.ikvr == 1 ? ".mdl" : c.ikvr == 2 ? ".kvr" : ".cor");
    nosymbol_check();
  } else {
    // The unknown word is echoed without its "+" before the run stops.
    wr(U_STDOUT, "A", {word.substr(1)});
    stop("* ERROR * Unknown option");
  }
}

void listing(int n) {
  Cominfo& c = cominfo;
  c.iout = true;
  c.iwap = -1;
  c.mt = 1;
  bool printed = false;
  for (int nl = 2; nl <= 60; ++nl) {
    // Counts 2 to 60 are tried; a nonzero n keeps only its own count.
    if (n != 0 && nl != n) continue;
    c.nl = nl;
    get_topology();
    for (int ish = 1; ish <= 36; ++ish) {
      ideal_str(ish);
      // Shape 1 decides whether the count has any catalogue entry: without nl_found the count gets
      // no heading and no lines.
      if (ish == 1) {
        if (!c.nl_found) break;
        wr(U_STDOUT, R"(/, "* ", I2, " Vertices ")", {nl});
        printed = true;
      }
      // Later shapes print their description only when found_ideal.
      if (c.found_ideal) wr(U_STDOUT, "5X, A", {c.dcr[0].trim()});
    }
  }
  if (!printed) wr(U_STDOUT, "A", {"No polyhedra are defined"});
}

}  // namespace korva
