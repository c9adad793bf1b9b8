// The zudod measure engine: printout and normalisation of point sets, the
// singular-value routines, the measure search and the symmetry permutations.
// Point sets are indexed [point 1..61][coordinate 1..3].
#pragma once

#include "state/cominfo.h"
#include "state/textio.h"

namespace korva {

// Prints slot `idw` (iflag == 0) or the current structure `q0` (otherwise)
// at its print level and normalises it (in place, or into `qn`).
void anl_geometry(int iflag);

// The two halves of anl_geometry: the printout of the point set as passed
// in, and its normalisation (the structure loop normalises a structure when
// it is read, and prints it with the rest of its records).
void print_geometry(int iflag);
void normalise_geometry(int iflag);

// The printout of structure s at the print level iwaq, into `out`: on any
// thread, since the structure loop prints a structure where its records
// are made.
void print_structure(const Structure& s, Records& out);

// Sum of the singular values of the 3 x 3 matrix H (0-based indices).
double suml(const double (&H)[3][3]);

// suml that stops nothing: false when the iteration does not converge
// (s is then left as it was).
bool suml_converges(const double (&H)[3][3], double& s);

// Stops the run: the Jacobi iteration of a singular-value routine did not
// converge within its 100 sweeps.
[[noreturn]] void not_converged();

// Best scale and orthogonal matrix mapping rows 1..m of CI onto CD.
// rotation is indexed [1..3][1..3].
void svd(const double (*CI)[4], const double (*CD)[4], double& scale, double (&rotation)[4][4]);

// The zudod measure of `qn` against slot `idw`.
double csm(int iflag);

// Stores the symmetry permutations of slot `idw` in `npe` and `pmt`.
void equivper();

}  // namespace korva
