// Records of the report files: table, filtered table and results file.
#pragma once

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
void separator_line(int unit);
// One table row of the current structure; `always_cogen` for the filtered table.
void table_row(int unit, bool always_cogen);
bool passes_filter();
// The results-file block of slot idw for a real structure, or the one-line form of a path point.
void slot_block(int idw);
void path_point_line(int idw);

}  // namespace korva
