/*
 * Writes the records of the report files. Header records go straight to the open units. Each
 * structure's records are built into in-memory Records buffers, and StructureRecords::take later
 * passes them to the units. structure_records chooses which records a structure gets from its
 * number nes (zero or below for path points, positive for real structures) and from the report
 * switches in cominfo. It ends after the printout and the measured slots when not every slot was
 * measured.
 */
#include "driver/reports.h"

#include <cmath>
#include <string>

#include "state/cominfo.h"
#include "driver/path.h"
#include "measure/measure.h"
#include "state/textio.h"

namespace korva {

namespace {

// The open report files in header order: results, table, filtered table.
const int REPORTS[] = {U_RESULTS, U_TABLE, U_FILTER};

// Any unit other than the results file or the table is treated as the filtered table, so this
// answers only for the three units in REPORTS.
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
  // The first character of the title is dropped before spaces are trimmed from both ends; a title
  // of only spaces gives an empty record.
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
  // These clamps affect only the printed limits: a maxcsm of 250 prints as 100.000, while
  // passes_filter still tests against 250.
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
    // With nfixp of -1 each structure block carries its own permutation, so no single list is
    // printed.
    if (c.nfixp == -1)
      wr(u, "A", {"(specific permutation for each fragment)"});
    else
      wr(u, "100I4", v);
  }
}

void table_header_line() {
  const Cominfo& c = cominfo;
  const int tables[] = {U_TABLE, U_FILTER};
  // Each unit's record is built up with wr_na across the loops below, giving both tables the same
  // columns, and is ended by the final wr.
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

void separator_line(Records& out) { wr(out, R"(/, 80("-"))"); }

void table_row(const Measured& m, bool always_cogen, Records& out) {
  const Cominfo& c = cominfo;
  wr_na(out, "1X, A15", {m.s.refc});
  for (int idw = 1; idw <= c.nid; ++idw) wr_na(out, R"(",", 1X, F11.3)", {m.vs[idw]});
  if (c.ipath) {
    // The generalized coordinate is printed only when the deviation is within thrdev, otherwise a
    // dash; the filtered table passes always_cogen and always prints it.
    if (always_cogen || m.devia <= c.thrdev)
      wr_na(out, R"(",", 1X, F10.1, ",", 1X, F10.1)", {m.devia, m.cogen});
    else
      wr_na(out, R"(",", 1X, F10.1, ",", 10X, "-")", {m.devia});
  }
  wr(out, "A");
}

bool passes_filter(const Measured& m) {
  const Cominfo& c = cominfo;
  if (!(c.mindev <= m.devia && m.devia <= c.maxdev)) return false;
  if (!(c.mingco <= m.cogen && m.cogen <= c.maxgco)) return false;
  // The two CShM bounds may be met by different slots: with vs = {0.5, 40}, mincsm 10 and maxcsm
  // 1, slot 1 sets below, slot 2 sets above, and the structure passes.
  bool below = false, above = false;
  for (int idw = 1; idw <= c.nid; ++idw) {
    if (m.vs[idw] <= c.maxcsm) below = true;
    if (m.vs[idw] >= c.mincsm) above = true;
  }
  return below && above;
}

void slot_block(const Measured& m, int idw, Records& out) {
  const Cominfo& c = cominfo;
  const Fit& f = m.fit[idw];
  wr(out, R"(/, 1X, A, 1X, "Ideal structure", 4X, "CShM = ", F10.5)", {c.iup[idw], m.vs[idw]});
  const int n = c.m;
  if (c.mt == 1)
    wr(out, "4X, A4, 4X, A4, 4X, 3(1X, F8.4)", {m.s.eq[n], f.ef[n], f.pf[n][1], f.pf[n][2], f.pf[n][3]});
  Vals v;
  for (int j = 1; j <= c.nl; ++j) v << m.s.eq[j] << f.ef[j] << f.pf[j][1] << f.pf[j][2] << f.pf[j][3];
  wr(out, "1000(4X, A4, 4X, A4, 4X, 3(1X, F8.4), /)", v);
}

void path_point_line(const Measured& m, int idw, Records& out) {
  const Cominfo& c = cominfo;
  wr(out, R"(3X, A, 1X, "CShM = ", F10.5)", {c.iup[idw], m.vs[idw]});
}

void structure_records(Measured& m, int upto, StructureRecords& out) {
  const Cominfo& c = cominfo;
  const int nes = m.s.nes;
  print_structure(m.s, out.results);
  // Only slots before upto get results lines; upto = nid + 1 means every slot was measured.
  for (int idw = 1; idw <= c.nid && idw < upto; ++idw) {
    if (!c.iout) continue;
    if (nes <= 0) {
      if (idw == 1) backspace(out.results);  // the measure line takes the place of the printout's empty record
      path_point_line(m, idw, out.results);
    } else {
      slot_block(m, idw, out.results);
    }
  }
  // A stopped slot leaves out the closing records, as a single-threaded run would.
  if (upto <= c.nid) return;
  if (c.ipath && (c.itab || c.iout || c.iflt)) path_values(m);
  if (c.ipath && c.iout && nes >= 1) path_lines(m, out.results);
  if (c.iout && nes >= 0) separator_line(out.results);
  // Path points (nes ≤ 0) get a path-curve row; only real structures get table rows.
  if (nes <= 0) path_curve_row(m, out.pathcrv);
  if (c.itab && nes >= 1) {
    table_row(m, false, out.table);
    if (c.ipath) path_table_row(m, out.pathtab);
  }
  if (c.iflt && nes >= 1 && passes_filter(m)) table_row(m, true, out.filter);
}

void StructureRecords::clear() {
  for (Records* r : {&results, &table, &filter, &pathtab, &pathcrv}) r->clear();
}

void StructureRecords::take() {
  const struct {
    int unit;
    Records& r;
  } all[] = {{U_RESULTS, results}, {U_TABLE, table}, {U_FILTER, filter}, {U_PATHTAB, pathtab}, {U_PATHCRV, pathcrv}};
  for (const auto& [unit, r] : all) take_records(unit, r);
}

}  // namespace korva
