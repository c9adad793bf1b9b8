// The matching search shared by csm (structure against a reference) and
// equivper (a reference against itself): cross terms, the four-vertex bound
// table and the depth-first branch-and-bound over vertex matchings.
// Work storage is private to the engine; points keep the 1-based numbering.
#pragma once

#include <cstdint>

#include "state/cominfo.h"

namespace korva::match {

// HI[j][i]: block pw(i) (x) q(j) for structure point j and reference vertex i.
extern double HI[MAXP + 1][MAXP + 1][3][3];
// Best matching of the last FIND_BEST search (or the fixed matching).
extern int IPF[MAXP + 1];

// Cross terms of `pw` against the point set q (qn, or pw itself), and the
// cross matrix of the identity matching.
void cross_terms(const double (*q)[4]);

// The lower-bound table: floor(mef/4) groups of mef^4 doubles, reserved on
// construction (a failed reservation ends the run) and freed on destruction.
struct BoundTable {
  double* t = nullptr;
  BoundTable();
  ~BoundTable();
  BoundTable(const BoundTable&) = delete;
  BoundTable& operator=(const BoundTable&) = delete;
};

// Number of doubles in the bound table for `mef`.
std::int64_t bound_size(int mef);

// Fills the table for pw against q: each entry the least residual of one
// group of four structure points matched to four distinct reference vertices.
// With `reduce` each group is lowered by its least entry, which goes into the
// bound of level 0.
void fill_bounds(BoundTable& b, const double (*q)[4], bool reduce);

// What the search does at a complete matching.
enum { FIND_BEST = 0, FIND_SYMMETRIES = 1 };

// FIND_BEST: the best-scoring matching (into IPF), skipping matchings that a
// symmetry permutation of slot idw makes equivalent; returns its score.
// FIND_SYMMETRIES: stores every matching scoring above m*m - 1e-8 as a
// symmetry permutation of slot idw; returns 0.
double search(const BoundTable& b, int mode);

// Score of the matching fixp (no search); IPF = fixp.
double fixed_score();

}  // namespace korva::match
