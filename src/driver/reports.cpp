#include "driver/reports.h"

#include <cmath>
#include <string>

#include "state/cominfo.h"
#include "state/textio.h"

namespace korva {

namespace {

// The open report files in header order: results, table, filtered table.
const int REPORTS[] = {U_RESULTS, U_TABLE, U_FILTER};

bool open_for(int unit) {
  const Cominfo& c = cominfo;
  if (unit == U_RESULTS) return c.iout;
  if (unit == U_TABLE) return c.itab;
  return c.iflt;
}

}  // namespace

void banner_block(int unit) {
  const Cominfo& c = cominfo;
  wr(unit, R"(80("-"), /, A, /, A, /, A, /, 80("-"), /)", {c.welco[1], c.welco[2], c.welco[3]});
}

void title_record(int unit, bool results) {
  std::string t(cominfo.titol.view().substr(1));
  std::size_t b = t.find_first_not_of(' ');
  t = b == std::string::npos ? "" : t.substr(b);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  if (results)
    wr(unit, R"(A, /, 80("-"))", {t});
  else
    wr(unit, "A, /", {t});
}

void ideal_structures_line() { wr(U_RESULTS, R"(/, "Ideal structures", 3X, A)", {cominfo.tpl}); }

void filter_header() {
  const Cominfo& c = cominfo;
  wr(U_FILTER, R"(/, "Filtered results")");
  wr(U_FILTER, R"("  Only structures within the following boundaries are given in this file:")");
  auto lo = [](double v) { return v > 0 ? v : 0.0; };
  auto up = [](double v) { return v < 100 ? v : 100.0; };
  if (c.ifltc)
    wr(U_FILTER, R"("  Continuous zudod measures:   ", F7.3, " - ", F7.3)", {lo(c.mincsm), up(c.maxcsm)});
  if (c.ifltd || c.ifltg) {
    wr(U_FILTER, R"("  Path deviation function (%): ", F7.3, " - ", F7.3)", {lo(c.mindev), up(c.maxdev)});
    wr(U_FILTER, R"("  Generalized coordinate (%):  ", F7.3, " - ", F7.3)", {lo(c.mingco), up(c.maxgco)});
  }
}

void permutation_header() {
  const Cominfo& c = cominfo;
  for (int u : REPORTS)
    if (open_for(u)) wr(u, R"(/, A)", {"Fixed vertices permutation used for CShM"});
  Vals v;
  for (int k = 1; k <= c.m; ++k) v << c.fixp[k];
  for (int u : REPORTS) {
    if (!open_for(u)) continue;
    if (c.nfixp == -1)
      wr(u, "A", {"(specific permutation for each fragment)"});
    else
      wr(u, "100I4", v);
  }
}

void table_header_line() {
  const Cominfo& c = cominfo;
  const int tables[] = {U_TABLE, U_FILTER};
  for (int u : tables)
    if (open_for(u)) wr_na(u, R"(/, "Structure [", A4, "]")", {c.tpl});
  for (int idw = 1; idw <= c.nid; ++idw)
    for (int u : tables)
      if (open_for(u)) wr_na(u, "1X, A12", {c.iup[idw].trim()});
  if (c.ipath)
    for (int u : tables)
      if (open_for(u)) wr_na(u, R"(5X, "DevPath", 4X, "GenCoord")");
  for (int u : tables)
    if (open_for(u)) wr(u, "A");
}

void separator_line(int unit) { wr(unit, R"(/, 80("-"))"); }

void table_row(int unit, bool always_cogen) {
  const Cominfo& c = cominfo;
  wr_na(unit, "1X, A15", {c.refc});
  for (int idw = 1; idw <= c.nid; ++idw) wr_na(unit, R"(",", 1X, F11.3)", {c.vs[idw]});
  if (c.ipath) {
    if (always_cogen || c.devia <= c.thrdev)
      wr_na(unit, R"(",", 1X, F10.1, ",", 1X, F10.1)", {c.devia, c.cogen});
    else
      wr_na(unit, R"(",", 1X, F10.1, ",", 10X, "-")", {c.devia});
  }
  wr(unit, "A");
}

bool passes_filter() {
  const Cominfo& c = cominfo;
  if (!(c.mindev <= c.devia && c.devia <= c.maxdev)) return false;
  if (!(c.mingco <= c.cogen && c.cogen <= c.maxgco)) return false;
  bool below = false, above = false;
  for (int idw = 1; idw <= c.nid; ++idw) {
    if (c.vs[idw] <= c.maxcsm) below = true;
    if (c.vs[idw] >= c.mincsm) above = true;
  }
  return below && above;
}

void slot_block(int idw) {
  const Cominfo& c = cominfo;
  wr(U_RESULTS, R"(/, 1X, A, 1X, "Ideal structure", 4X, "CShM = ", F10.5)", {c.iup[idw], c.vs[idw]});
  const int m = c.m;
  if (c.mt == 1)
    wr(U_RESULTS, "4X, A4, 4X, A4, 4X, 3(1X, F8.4)",
       {c.eq[m], c.ef[m], c.pf[m][1], c.pf[m][2], c.pf[m][3]});
  Vals v;
  for (int j = 1; j <= c.nl; ++j) v << c.eq[j] << c.ef[j] << c.pf[j][1] << c.pf[j][2] << c.pf[j][3];
  wr(U_RESULTS, "1000(4X, A4, 4X, A4, 4X, 3(1X, F8.4), /)", v);
}

void path_point_line(int idw) {
  const Cominfo& c = cominfo;
  wr(U_RESULTS, R"(3X, A, 1X, "CShM = ", F10.5)", {c.iup[idw], c.vs[idw]});
}

}  // namespace korva
