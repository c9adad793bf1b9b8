// Minimal distortion path between reference shapes 1 and 2, and the
// conversion of CSD fragment files.
#pragma once

#include <string>

#include "state/textio.h"

namespace korva {

struct Measured;

// Header records of the path analysis, written with the other header records.
void path_headers();

// Measures reference 2 against reference 1 and writes the 21 path points to
// the path trajectory file (test mode) or to the temporary structure file.
// `ic` places the central atom in the temporary structure blocks.
// Leaves `ikvr`, `inpkvr` and `ilbl` set for reading the path points back.
void path_setup(int ic);

// Restores the structure source saved by path_setup once the path points are read.
void path_restore();

// Removes the temporary structure file if a stop left it behind.
void path_cleanup();

// Name of the temporary structure file that holds the path points.
std::string temporary_file();

// Path deviation and generalized coordinate of a measured structure.
void path_values(Measured& m);

// Per-structure path records: results-file lines, path table and path curve rows.
void path_lines(const Measured& m, Records& out);
void path_table_row(const Measured& m, Records& out);
void path_curve_row(const Measured& m, Records& out);

// Converts <inpkvr>.mdl into the structure file <inpkvr>.kvr.
void csd();

}  // namespace korva
