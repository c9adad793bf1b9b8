// Records of the report files: table, filtered table and results file, and
// the records of one structure in every report.
#pragma once

#include "state/cominfo.h"
#include "state/textio.h"

namespace korva {

void banner_block(int unit);
// The title record of the table files, or of the results file (results = true).
void title_record(int unit, bool results);
void ideal_structures_line();
void filter_header();
// The two records of the fixed-permutation header, to every open report file.
void permutation_header();
// The column header of the table and filtered table files, ended at once.
void table_header_line();
void separator_line(Records& out);

// The closest copy of the reference of one slot in the structure's frame,
// and the label of the reference point matched to each structure point.
struct Fit {
  double pf[MAXP + 1][4];
  Label ef[MAXP + 1];
};

// A structure and its results, as its records show them: the measure
// against each slot, the closest reference copies (with the results file)
// and the path values.
struct Measured {
  Structure s;
  double vs[MAXSLOT + 1] = {};
  Fit* fit = nullptr;  // slots 1..nid, with the results file
  double devia = -1.0, cogen = -1.0;
};

// The records of one structure in every report, made where it is measured
// and handed to the report files in reading order.
struct StructureRecords {
  Records results, table, filter, pathtab, pathcrv;
  void clear();
  // Hands them to the report files (main thread).
  void take();
};

// The records of structure m from its printout on: the printout, the
// results-file lines of the slots measured (up to, not including, slot
// `upto`), and, when every slot was measured, the path values and the
// records that end the structure in each report.
void structure_records(Measured& m, int upto, StructureRecords& out);

// One table row of a structure; `always_cogen` for the filtered table.
void table_row(const Measured& m, bool always_cogen, Records& out);
bool passes_filter(const Measured& m);
// The results-file block of slot idw for a real structure, or the one-line form of a path point.
void slot_block(const Measured& m, int idw, Records& out);
void path_point_line(const Measured& m, int idw, Records& out);

}  // namespace korva
