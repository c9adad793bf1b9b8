// Printout of a reference zudod or a structure in the results file, and its
// normalisation: centroid of points 1..m at the origin, sum of squared norms m.
#include <algorithm>
#include <cmath>
#include <string>

#include "measure/measure.h"
#include "state/cominfo.h"
#include "state/textio.h"

namespace korva {

namespace {

// A point set as passed in, points 1..nl+1, with its point labels: what a
// printout shows. Each printout has its own, so that the structures of a
// run can be printed on several threads at once.
struct Printed {
  double CD[MAXP + 1][4];
  Label LB[MAXP + 1];
};

// Centroid of points 1..m of the normalisation, touched by the main thread
// only: references are normalised as their slots are prepared, structures
// as they are read.
double CM[4];

double dist(const Printed& p, int i, int j) {
  const double dx = p.CD[i][1] - p.CD[j][1], dy = p.CD[i][2] - p.CD[j][2], dz = p.CD[i][3] - p.CD[j][3];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Angle at point j between the directions to points i and k, in degrees; the
// largest double when one of the directions has no length.
double angl(const Printed& p, int i, int j, int k) {
  double u[4], w[4];
  for (int a = 1; a <= 3; ++a) {
    u[a] = p.CD[i][a] - p.CD[j][a];
    w[a] = p.CD[k][a] - p.CD[j][a];
  }
  const double d1 = std::sqrt(u[1] * u[1] + u[2] * u[2] + u[3] * u[3]);
  const double d2 = std::sqrt(w[1] * w[1] + w[2] * w[2] + w[3] * w[3]);
  if (d1 * d2 < 2.220446049250313e-16) return BIG;
  double cs = (u[1] * w[1] + u[2] * w[2] + u[3] * w[3]) / (d1 * d2);
  cs = std::max(cs, -1.0);
  cs = std::min(cs, 1.0);
  return std::acos(cs) / 0.017453292519943295;
}

// Coordinate lines: the centre first, then the vertices; the list ends with
// an empty record.
void write_coordinates(Records& out, const Printed& p, int nl, int nes) {
  const int nc = nl + 1;
  Vals v;
  if (nes <= 0) {
    wr(out, R"(3X, A, 2X, 3(1X, F8.4))", {"M", p.CD[nc][1], p.CD[nc][2], p.CD[nc][3]});
    for (int i = 1; i <= nl; ++i) v << "L" << p.CD[i][1] << p.CD[i][2] << p.CD[i][3];
    wr(out, R"(1000(3X, A, 2X, 3(1X, F8.4), /))", v);
  } else {
    wr(out, R"(4X, A4, 4X, 3(1X, F8.4))", {p.LB[nc], p.CD[nc][1], p.CD[nc][2], p.CD[nc][3]});
    for (int i = 1; i <= nl; ++i) v << p.LB[i] << p.CD[i][1] << p.CD[i][2] << p.CD[i][3];
    wr(out, R"(1000(4X, A4, 4X, 3(1X, F8.4), /))", v);
  }
}

void write_xyz(const Printed& p, int nl, std::string_view code) {
  const int nc = nl + 1;
  open_new(U_XYZ, file_stem(code) + ".xyz");
  wr(U_XYZ, "I3, /", {nc});
  wr(U_XYZ, R"("N  ", 4X, 3(1X, F12.8))", {p.CD[nc][1], p.CD[nc][2], p.CD[nc][3]});
  for (int i = 1; i <= nl; ++i) wr(U_XYZ, R"("H  ", 4X, 3(1X, F12.8))", {p.CD[i][1], p.CD[i][2], p.CD[i][3]});
  close_unit(U_XYZ);
}

// Upper-triangle table in column blocks of eight: distances between all
// points (with a row for the centre), or angles at the centre between vertices.
void write_table(Records& out, const Printed& p, int nl, bool angles) {
  const int nc = nl + 1;
  for (int j0 = 1; j0 <= nl; j0 += 8) {
    const int j1 = std::min(j0 + 7, nl);
    Vals head;
    for (int j = j0; j <= j1; ++j) head << p.LB[j];
    wr(out, R"(/, 12X, 8(5X, A4))", head);
    if (!angles) {
      Vals row;
      row << p.LB[nc];
      for (int j = j0; j <= j1; ++j) row << dist(p, nc, j);
      wr(out, R"(4X, A4, 4X, 8(1X, F8.4))", row);
    }
    for (int i = 1; i <= j1 - 1; ++i) {
      const int k = std::max(i - j0 + 1, 0);
      const std::string gap(9 * k, ' ');
      Vals row;
      row << p.LB[i] << gap;
      for (int j = j0 + k; j <= j1; ++j) row << (angles ? angl(p, i, nc, j) : dist(p, i, j));
      wr(out, R"(4X, A4, 4X, A, 8(1X, F8.4))", row);
    }
  }
}

// The reference shape of slot idw, by its print level.
void print_reference() {
  const Cominfo& c = cominfo;
  const int nl = c.nl, nc = nl + 1, idw = c.idw;
  Printed p;
  for (int i = 1; i <= nc; ++i) {
    for (int a = 1; a <= 3; ++a) p.CD[i][a] = c.p0[idw][i][a];
    p.LB[i] = c.ep[i];
  }
  const int level = c.iwap;
  Records out;
  if (level == 0) wr(out, "A", {c.dcr[idw].trim()});
  if (level >= 1) wr(out, R"(/, 75("-"), /, A, /, 75("-"), /)", {c.dcr[idw].trim()});
  if (c.mt == 0) p.LB[nc] = "X";
  if (level >= 1) {
    write_coordinates(out, p, nl, c.nes);
    take_records(U_RESULTS, out);
    if (c.ixyz) write_xyz(p, nl, c.iup[idw].trim());
  }
  if (level >= 2) {
    wr(out, R"(2X, "Distances")");
    write_table(out, p, nl, false);
    wr(out, c.mt == 1 ? R"(/, 2X, "AnglesLML")" : R"(/, 2X, "AnglesLXL")");
    write_table(out, p, nl, true);
  }
  take_records(U_RESULTS, out);
}

}  // namespace

void print_structure(const Structure& s, Records& out) {
  const Cominfo& c = cominfo;
  if (c.iwaq < 1) return;
  const int nl = c.nl, nc = nl + 1;
  Printed p;
  for (int i = 1; i <= nc; ++i) {
    for (int a = 1; a <= 3; ++a) p.CD[i][a] = s.q0[i][a];
    p.LB[i] = s.eq[i];
  }
  if (s.nes >= 1) {
    wr(out, R"(/, "Structure ", I5, 4X, "[", A, "]")", {s.nes, s.refc.trim()});
  } else {
    const double pct = 100.0 * double(s.nes + c.mxsop) / double(c.mxsop);
    wr(out, R"(/, "Minimal distortion path structure at ", F7.3, "%")", {pct});
  }
  if (c.mt == 0) p.LB[nc] = "X";
  write_coordinates(out, p, nl, s.nes);
  if (c.iwaq >= 2) {
    wr(out, R"(2X, "Distances")");
    write_table(out, p, nl, false);
    wr(out, c.mt == 1 ? R"(/, 2X, "AnglesLML")" : R"(/, 2X, "AnglesLXL")");
    write_table(out, p, nl, true);
  }
}

void print_geometry(int iflag) {
  if (iflag == 0) {
    print_reference();
    return;
  }
  Records out;
  print_structure(cominfo, out);
  take_records(U_RESULTS, out);
}

void normalise_geometry(int iflag) {
  Cominfo& c = cominfo;
  const int m = c.m;
  const bool ref = iflag == 0;
  const double(*in)[4] = ref ? c.p0[c.idw] : c.q0;
  for (int a = 1; a <= 3; ++a) {
    double s = 0;
    for (int i = 1; i <= m; ++i) s += in[i][a];
    CM[a] = s / m;
  }
  double(*P)[4] = ref ? c.p0[c.idw] : c.qn;
  if (!ref)
    for (int a = 1; a <= 3; ++a) c.cmq[a] = CM[a];
  double S = 0;
  for (int i = 1; i <= m; ++i)
    for (int a = 1; a <= 3; ++a) {
      P[i][a] = in[i][a] - CM[a];
      S += P[i][a] * P[i][a];
    }
  const double f = std::sqrt(m / S);
  if (!ref) c.fnor = f;
  for (int i = 1; i <= m; ++i)
    for (int a = 1; a <= 3; ++a) P[i][a] *= f;
}

void anl_geometry(int iflag) {
  print_geometry(iflag);
  normalise_geometry(iflag);
}

}  // namespace korva
