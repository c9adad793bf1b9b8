/*
 * Builds and reads back the minimal distortion path between reference shapes 1 and 2. path_setup
 * normalises reference 2, measures it against reference 1 to get the path angle pathk, and writes
 * 21 interpolated points to an .xyz trajectory in test mode or to an exclusively created temporary
 * structure file. It then points the structure source at those points, saving the real source for
 * path_restore, which also removes the file. path_values turns the two slot measures of a
 * structure into its deviation and generalized coordinate, which the header and row writers
 * report.
 */
#include "driver/path.h"

#include <cmath>
#include <string>

#include "driver/reports.h"
#include "measure/measure.h"
#include "state/cominfo.h"
#include "state/failure.h"
#include "state/interrupts.h"
#include "state/textio.h"
#include "state/topology.h"

namespace korva {

namespace {

// The structure format in force before path_setup switched to the temporary file.
int ikvr_saved = 0;

// The temporary structure file: created exclusively in the working folder
// under a name no other run can take, never over a file or a link.
const char TEMPORARY_PATTERN[] = "temporal789-XXXXXX.kvr";
constexpr int KVR = 4;  // characters of the ".kvr" suffix
// Holds the created name, the same length as the pattern with its terminator.
char temporary[sizeof TEMPORARY_PATTERN];

void create_temporary() {
  const int fd = interrupts::create_temporary(TEMPORARY_PATTERN, KVR, temporary, sizeof temporary);
  // No file was made, so the pattern itself is named in the failure.
  if (fd < 0) fail_file("cannot create the temporary structure file", U_STRUCT, TEMPORARY_PATTERN);
  open_fd(U_STRUCT, fd, temporary);
}

void note_lines(int unit) {
  wr(unit, "A, /, A",
     {"NOTE: Be aware that the generalized coordinate is meaningful only for structures",
      "      that do not significantly deviate from the interconversion pathway."});
}

std::string from_to() {
  const Cominfo& c = cominfo;
  return "from " + c.iup[1].str() + " (0%) to " + c.iup[2].str() + " (100%)";
}

void path_header(int unit) {
  wr(unit, R"(/, A, /, 3X, A, /, /, A, F7.3, "%")",
     {"Minimal distorsion path analysis:", from_to(),
      "Deviation threshold to calculate Generalized Coordinate:", cominfo.thrdev});
}

// One path point as a frame of the path trajectory file or as a structure
// block of the temporary structure file; point j is t * pf(j) + qn(j).
void write_point(int unit, int k, double t, int ic) {
  const Cominfo& c = cominfo;
  // path_setup left pf as the closest copy minus qn, so t = 0 gives qn and t = 1 gives that copy.
  auto x = [&](int j, int a) { return t * c.pf[j][a] + c.qn[j][a]; };
  const int m = c.m;
  // The central atom is written as "N", every other point as "H".
  auto centre = [&] { wr(unit, R"("N  ", 4X, 3(1X, F12.8))", {x(m, 1), x(m, 2), x(m, 3)}); };
  if (unit == U_XYZ) {
    wr(unit, "I3, /", {m});
    if (c.mt == 1) centre();
  } else {
    // In the structure file the point number k stands as the block's label line.
    wr(unit, "I3", {k});
  }
  for (int j = 1; j <= c.nl; ++j) {
    // The centre goes at position ic among the atom lines; the reader later moves atom ic to
    // position m.
    if (unit == U_STRUCT && c.mt == 1 && j == ic) centre();
    wr(unit, R"("H  ", 4X, 3(1X, F12.8))", {x(j, 1), x(j, 2), x(j, 3)});
  }
  if (unit == U_STRUCT && c.mt == 1 && ic == m) centre();
}

}  // namespace

void path_headers() {
  const Cominfo& c = cominfo;
  if (c.iout) path_header(U_RESULTS);
  if (c.itab) path_header(U_TABLE);
  // The note is written only when the threshold is above its default thrdev0.
  if (c.thrdev > c.thrdev0) {
    if (c.iout) note_lines(U_RESULTS);
    if (c.itab) note_lines(U_TABLE);
  }
  if (c.iflt) {
    wr(U_FILTER, R"(/, A, /, 3X, A, /)", {"Minimal distorsion path analysis:", from_to()});
    if (c.maxdev > c.thrdev0) note_lines(U_FILTER);
  }
  if (!c.itst) {
    wr(U_PATHTAB, R"(" Structure", 6X, 2(",", A12))", {c.iup[1].trim(), c.iup[2].trim()});
    wr(U_PATHCRV, R"(A16, ",", A16)", {c.iup[1].str() + "_pth", c.iup[2].str() + "_pth"});
  }
}

void path_setup(int ic) {
  Cominfo& c = cominfo;
  const int m = c.m;
  double s = 0;
  for (int i = 1; i <= m; ++i)
    for (int a = 1; a <= 3; ++a) {
      c.qn[i][a] = c.p0[2][i][a];
      s += c.qn[i][a] * c.qn[i][a];
    }
  // Scales the squared coordinates to sum to m: m = 7 with s = 28 gives fnor = 0.5, and 28 * 0.25
  // = 7.
  c.fnor = std::sqrt(m / s);
  for (int i = 1; i <= m; ++i)
    for (int a = 1; a <= 3; ++a) c.qn[i][a] *= c.fnor;
  c.idw = 1;
  c.ioutx = c.iout;
  // Output is forced on for this one measure, whose closest copy in pf the points below are built
  // from, and restored after it.
  c.iout = true;
  c.pathk = csm(-1);
  c.iout = c.ioutx;
  // The measure becomes an angle: 25 gives asin(0.5) = 0.5236.
  c.pathk = std::asin(std::sqrt(c.pathk / 100));
  for (int i = 1; i <= m; ++i)
    for (int a = 1; a <= 3; ++a) c.pf[i][a] -= c.qn[i][a];
  // Twenty steps give the 21 points k = 0..20 at t = k / 20.
  c.mxsop = 20;
  const int unit = c.itst ? U_XYZ : U_STRUCT;
  if (c.itst)
    open_new(unit, c.output.str() + ".xyz");
  else
    create_temporary();
  for (int k = 0; k <= c.mxsop; ++k) write_point(unit, k, double(k) / c.mxsop, ic);
  close_unit(unit);
  ikvr_saved = c.ikvr;
  c.inpkvrx = c.inpkvr;
  c.ilblx = c.ilbl;
  c.ikvr = 2;
  // The name loses its terminator and its four-character ".kvr", which the structure source
  // appends again.
  c.inpkvr = std::string_view(temporary, sizeof temporary - 1 - KVR);
  // The points are read as labelled external structures, since each atom line carries "H" or "N".
  c.ilbl = true;
}

std::string temporary_file() { return temporary; }

void path_restore() {
  Cominfo& c = cominfo;
  close_unit(U_STRUCT);
  interrupts::remove_temporary();
  c.ikvr = ikvr_saved;
  c.inpkvr = c.inpkvrx;
  c.ilbl = c.ilblx;
  // Later reads come from the input file again.
  c.ilect = U_INPUT;
  if (!c.ilbl) get_topology();  // the path points overwrote the default labels
}

void path_cleanup() { interrupts::remove_temporary(); }

void path_values(Measured& m) {
  const Cominfo& c = cominfo;
  // Each measure becomes an angle on the pathk scale; fabs keeps a slightly negative measure out
  // of sqrt.
  const double t1 = std::asin(std::sqrt(std::fabs(m.vs[1])) / 10);
  const double t2 = std::asin(std::sqrt(std::fabs(m.vs[2])) / 10);
  // On the path t1 + t2 equals pathk: with pathk 0.5236, t1 0.2 and t2 0.3236, devia is 0 and
  // cogen 38.2.
  m.devia = 100 * ((t1 + t2) / c.pathk - 1);
  m.cogen = 100 * t1 / c.pathk;
}

void path_lines(const Measured& m, Records& out) {
  wr(out, "A", {"Minimal distortion path"});
  wr(out, R"(6X, "Deviation from path:    ", F10.1)", {m.devia});
  wr(out, R"(6X, "Generalized coordinate: ", F10.1)", {m.cogen});
}

void path_table_row(const Measured& m, Records& out) {
  wr(out, R"(1X, A15, 2(",", 1X, F11.3))", {m.s.refc, m.vs[1], m.vs[2]});
}

void path_curve_row(const Measured& m, Records& out) {
  wr(out, R"(1X, F15.3, ",", 1X, F15.3)", {m.vs[1], m.vs[2]});
}

}  // namespace korva
