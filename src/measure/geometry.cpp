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

// Work arrays of the printout and the normalisation, touched by the main
// thread only: references are printed and normalised as their slots are
// prepared, and the structure loop normalises a structure as it reads it
// and prints it as it writes its records, all there.
double CD[MAXP + 1][4];  // the point set as passed in, points 1..nl+1
Label LB[MAXP + 1];      // its point labels
double CM[4];            // centroid of points 1..m

double dist(int i, int j) {
  const double dx = CD[i][1] - CD[j][1], dy = CD[i][2] - CD[j][2], dz = CD[i][3] - CD[j][3];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Angle at point j between the directions to points i and k, in degrees; the
// largest double when one of the directions has no length.
double angl(int i, int j, int k) {
  double u[4], w[4];
  for (int a = 1; a <= 3; ++a) {
    u[a] = CD[i][a] - CD[j][a];
    w[a] = CD[k][a] - CD[j][a];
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
void write_coordinates(int nl, int nes) {
  const int nc = nl + 1;
  Vals v;
  if (nes <= 0) {
    wr(U_RESULTS, R"(3X, A, 2X, 3(1X, F8.4))", {"M", CD[nc][1], CD[nc][2], CD[nc][3]});
    for (int i = 1; i <= nl; ++i) v << "L" << CD[i][1] << CD[i][2] << CD[i][3];
    wr(U_RESULTS, R"(1000(3X, A, 2X, 3(1X, F8.4), /))", v);
  } else {
    wr(U_RESULTS, R"(4X, A4, 4X, 3(1X, F8.4))", {LB[nc], CD[nc][1], CD[nc][2], CD[nc][3]});
    for (int i = 1; i <= nl; ++i) v << LB[i] << CD[i][1] << CD[i][2] << CD[i][3];
    wr(U_RESULTS, R"(1000(4X, A4, 4X, 3(1X, F8.4), /))", v);
  }
}

void write_xyz(int nl, std::string_view code) {
  const int nc = nl + 1;
  open_new(U_XYZ, file_stem(code) + ".xyz");
  wr(U_XYZ, "I3, /", {nc});
  wr(U_XYZ, R"("N  ", 4X, 3(1X, F12.8))", {CD[nc][1], CD[nc][2], CD[nc][3]});
  for (int i = 1; i <= nl; ++i) wr(U_XYZ, R"("H  ", 4X, 3(1X, F12.8))", {CD[i][1], CD[i][2], CD[i][3]});
  close_unit(U_XYZ);
}

// Upper-triangle table in column blocks of eight: distances between all
// points (with a row for the centre), or angles at the centre between vertices.
void write_table(int nl, bool angles) {
  const int nc = nl + 1;
  for (int j0 = 1; j0 <= nl; j0 += 8) {
    const int j1 = std::min(j0 + 7, nl);
    Vals head;
    for (int j = j0; j <= j1; ++j) head << LB[j];
    wr(U_RESULTS, R"(/, 12X, 8(5X, A4))", head);
    if (!angles) {
      Vals row;
      row << LB[nc];
      for (int j = j0; j <= j1; ++j) row << dist(nc, j);
      wr(U_RESULTS, R"(4X, A4, 4X, 8(1X, F8.4))", row);
    }
    for (int i = 1; i <= j1 - 1; ++i) {
      const int k = std::max(i - j0 + 1, 0);
      const std::string gap(9 * k, ' ');
      Vals row;
      row << LB[i] << gap;
      for (int j = j0 + k; j <= j1; ++j) row << (angles ? angl(i, nc, j) : dist(i, j));
      wr(U_RESULTS, R"(4X, A4, 4X, A, 8(1X, F8.4))", row);
    }
  }
}

}  // namespace

void print_geometry(int iflag) {
  Cominfo& c = cominfo;
  const int nl = c.nl, nc = nl + 1;
  const bool ref = iflag == 0;
  const int idw = c.idw;
  for (int i = 1; i <= nc; ++i) {
    for (int a = 1; a <= 3; ++a) CD[i][a] = ref ? c.p0[idw][i][a] : c.q0[i][a];
    LB[i] = ref ? c.ep[i] : c.eq[i];
  }
  const int level = ref ? c.iwap : c.iwaq;

  if (ref) {
    if (level == 0) wr(U_RESULTS, "A", {c.dcr[idw].trim()});
    if (level >= 1) wr(U_RESULTS, R"(/, 75("-"), /, A, /, 75("-"), /)", {c.dcr[idw].trim()});
  } else if (level >= 1) {
    if (c.nes >= 1) {
      wr(U_RESULTS, R"(/, "Structure ", I5, 4X, "[", A, "]")", {c.nes, c.refc.trim()});
    } else {
      const double pct = 100.0 * double(c.nes + c.mxsop) / double(c.mxsop);
      wr(U_RESULTS, R"(/, "Minimal distortion path structure at ", F7.3, "%")", {pct});
    }
  }
  if (c.mt == 0) LB[nc] = "X";

  if (level >= 1) {
    write_coordinates(nl, c.nes);
    if (ref && c.ixyz) write_xyz(nl, c.iup[idw].trim());
  }
  if (level >= 2) {
    wr(U_RESULTS, R"(2X, "Distances")");
    write_table(nl, false);
    wr(U_RESULTS, c.mt == 1 ? R"(/, 2X, "AnglesLML")" : R"(/, 2X, "AnglesLXL")");
    write_table(nl, true);
  }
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
