// The run-state record: every value that crosses a routine boundary lives
// here, in one instance for the whole run. Arrays keep the program's own
// numbering: points 1..61, coordinates 1..3 (x, y, z), slots 0..15, so index
// 0 of a point or coordinate dimension is unused.
#pragma once

#include "state/text.h"

namespace korva {

// Fixed limits.
inline constexpr int MAXP = 61;     // points per set: 60 vertices and a centre
inline constexpr int MAXV = 60;     // vertices
inline constexpr int MAXSLOT = 15;  // reference slots of a run (slot 0 lists)
inline constexpr int MAXPER = 200;  // symmetry permutations per slot
inline constexpr double BIG = 1.7976931348623157e308;  // largest double

using Label = Text<4>;
using FileName = Text<40>;

// The current structure as read and normalised: its number `nes` (path
// points -20..0, real structures from 1), its label `refc`, its atoms `q0`
// and their symbols `eq` in point order (central atom last), the fixed
// permutation `fixp` (read with each structure under %fixperm -1), and
// `qn`, `cmq`, `fnor` of the normalisation. One value, so that a structure
// read ahead of its turn is kept and handed on whole.
struct Structure {
  int nes = 0;
  Text<15> refc;
  double q0[MAXP + 1][4] = {};
  Label eq[MAXP + 1];
  int fixp[MAXP + 1] = {};
  double qn[MAXP + 1][4] = {};
  double cmq[4] = {};
  double fnor = 0;
};

// The run-state record; the members of the current structure are those of
// its Structure.
struct Cominfo : Structure {
  // problem_size (and `nes`)
  int nl = 0;    // vertices, 2..60
  int mt = 0;    // 1 when the structures carry a central atom
  int m = 0;     // points per structure, nl + mt
  int mnf = 0;   // permutable points (nl)
  int mef = 0;   // search length, max(mnf, 1)
  int nid = 0;   // reference slots in use, 1..15
  int idw = 0;   // current reference slot
  bool found_ideal = false;
  bool nl_found = false;

  // reference_slot
  Text<12> iup[MAXSLOT + 1];
  Text<5> sim[MAXSLOT + 1];
  Text<75> dcr[MAXSLOT + 1];
  double p0[MAXSLOT + 1][MAXP + 1][4] = {};
  int idl[MAXSLOT + 1] = {};
  int npe[MAXSLOT + 1] = {};
  // Zero from the start as a member of a static object, and left alone by
  // the constructor: the pages of this largest member are touched only
  // where slots use them.
  int pmt[MAXSLOT + 1][MAXPER + 1][MAXP + 1];

  // structure_state (and `refc`, `q0`, `qn`, `cmq`, `fnor`)
  Text<15> refaux;
  Text<10> eqaux;
  double vs[MAXSLOT + 1] = {};
  double pf[MAXP + 1][4] = {};
  double pw[MAXP + 1][4] = {};

  // point_labels (and `eq`)
  Label ep[MAXP + 1];
  Label ef[MAXP + 1];
  Label tpl;

  // run_options (and `fixp`)
  bool ilbl = false;
  bool ifixp = false;
  int nfixp = 0;
  bool itst = false;
  bool iout = false;
  bool itab = false;
  bool ixyz = false;
  int iwap = 0;
  int iwaq = 0;
  bool ipath = false;
  bool islct = false;
  Text<15> aslct;
  bool istop = false;
  int nstop = 0;
  int ikvr = 0;

  // filter_limits
  double maxcsm = 0;
  double mincsm = 0;
  double maxdev = 0;
  double mindev = 0;
  double maxgco = 0;
  double mingco = 0;
  double thrdev = 0;
  double thrdev0 = 0;
  bool iflt = false;
  bool ifltc = false;
  bool ifltd = false;
  bool ifltg = false;

  // path_state
  double pathk = 0;
  double devia = 0;
  double cogen = 0;
  int mxsop = 0;
  bool ioutx = false;
  bool ilblx = false;
  FileName inpkvrx;

  // file_names
  FileName input;
  FileName output;
  FileName inpide;
  FileName inpkvr;
  Text<80> titol;
  FileName opt;
  int ilect = 0;
  bool iflnm = false;

  // Fixed texts: help lines 1..18 and banner lines 1..3.
  Text<100> help[19];
  Text<62> welco[4];

  Cominfo();
};

extern Cominfo cominfo;

// Puts the record back to its program-load state (used between test cases).
void reset_cominfo();

}  // namespace korva
