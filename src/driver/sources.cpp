// The structure sources: the input file, the structure file, a converted
// CSD fragment file, a ConQuest file or the temporary structure file of the
// path points; the %select search; the reading of one structure block.
#include "driver/sources.h"

#include <string>

#include "driver/path.h"
#include "measure/measure.h"
#include "state/cominfo.h"
#include "state/failure.h"
#include "state/textio.h"

namespace korva {

namespace {

// Reads the label line of the next structure block into `refc`; false at
// the end of the file.
bool read_label() {
  Cominfo& c = cominfo;
  if (c.ikvr != 3) return try_rd(c.ilect, {c.refc});
  if (!try_rdrec(c.ilect, {c.refc, c.refaux})) return false;
  const char col25 = c.refaux[9];
  for (int k = 8; k < 15; ++k) c.refc[k] = ' ';
  c.refc[9] = col25;
  return true;
}

// The m atom lines of a structure block, the central atom (line ic) moved
// to point m.
void read_atoms(int ic) {
  Cominfo& c = cominfo;
  const bool index = c.ifixp && c.nfixp == -1;
  for (int i = 1; i <= c.m; ++i) {
    nextline(c.ilect);
    Refs r;
    if (c.ilbl && c.ikvr != 3) r << c.eq[i];
    if (c.ilbl && c.ikvr == 3) rdchars_na(c.ilect, {field(c.eq[i], 4), field(c.eqaux, 4)});
    r << c.q0[i][1] << c.q0[i][2] << c.q0[i][3];
    if (index && i != ic) r << c.fixp[i];
    rd(c.ilect, r);
  }
  if (ic != 0 && ic != c.m) {
    double q[4];
    for (int k = 1; k <= 3; ++k) q[k] = c.q0[ic][k];
    Label e = c.eq[ic];
    int f = c.fixp[ic];
    for (int r = ic; r < c.m; ++r) {
      for (int k = 1; k <= 3; ++k) c.q0[r][k] = c.q0[r + 1][k];
      if (c.ilbl) c.eq[r] = c.eq[r + 1];
      if (index) c.fixp[r] = c.fixp[r + 1];
    }
    for (int k = 1; k <= 3; ++k) c.q0[c.m][k] = q[k];
    if (c.ilbl) c.eq[c.m] = e;
    if (index) c.fixp[c.m] = f;
  }
  if (c.ifixp) {
    for (int v = 1; v <= c.mef; ++v) {
      int n = 0;
      for (int j = 1; j <= c.mef; ++j) n += c.fixp[j] == v;
      if (n != 1) stop("* ERROR * Wrong fixed permutation indexes assignation");
    }
  }
  if (c.ikvr == 3 && c.mt == 1)
    for (int k = 0; k < 4; ++k) c.refc[11 + k] = c.eq[c.m][k];
}

void select_search() {
  Cominfo& c = cominfo;
  for (;;) {
    nextline(c.ilect);
    bool got = c.ikvr == 3 ? try_rdrec(c.ilect, {field(c.refc, 8)}) : try_rd(c.ilect, {c.refc});
    if (!got) stop("* ERROR * Selected structure not found");
    if (c.refc == c.aslct) {
      backspace(c.ilect);
      return;
    }
    for (int k = 1; k <= c.m; ++k) {
      nextline(c.ilect);
      rd(c.ilect, Refs{});
    }
  }
}

}  // namespace

void select_source() {
  Cominfo& c = cominfo;
  if (c.ipath && c.nes != 0) {
    if (!open_old(U_STRUCT, temporary_file()))
      fail_file("cannot open the temporary structure file", U_STRUCT, temporary_file());
    c.ilect = U_STRUCT;
    return;
  }
  if (c.ipath) path_restore();
  if (c.ikvr != 0) {
    if (c.ikvr == 1) csd();
    const std::string name = c.inpkvr.str() + (c.ikvr == 3 ? ".cor" : ".kvr");
    if (c.ikvr == 2 || c.ikvr == 3)
      wr(U_STDOUT, R"("Reading coordinates data from file ", A)", {name});
    if (!open_old(U_STRUCT, name)) stop("* ERROR * Korva structure data file not found");
    c.ilect = U_STRUCT;
  }
  if (c.islct) select_search();
}

bool read_structure(int ic) {
  Cominfo& c = cominfo;
  nextline(c.ilect);
  if (!read_label()) return false;
  ++c.nes;
  read_atoms(ic);
  normalise_geometry(1);
  return true;
}

}  // namespace korva
