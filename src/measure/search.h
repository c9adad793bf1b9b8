// The matching search shared by csm (structure against a reference) and
// equivper (a reference against itself): its work storage, the cross terms,
// the depth-first branch-and-bound over vertex matchings on the four-vertex
// bound table (bounds.h), and the measure of a structure against a slot.
// Points keep the 1-based numbering. The work storage of a search is held
// per thread, so that structures can be measured on several threads at once.
#pragma once

#include <cstdint>

#include "measure/bounds.h"
#include "measure/lanes.h"
#include "state/cominfo.h"

namespace korva::match {

// The work storage of one search.
struct Workspace {
  // HI[j][i]: block pw(i) (x) q(j) for structure point j and reference vertex i.
  double HI[MAXP + 1][MAXP + 1][3][3];
  double H[3][3];   // cross matrix of the matching IPO
  double H0[3][3];  // cross matrix of the identity matching
  double PMD[MAXP + 1], QMD[MAXP + 1];  // squared norms of reference and structure points
  double MU[MAXP / 4 + 1];              // least entry of each group (0 when not reduced)
  double D2MN[MAXP + 1];                // lower bound of the residual at each level
  int IP[MAXP + 1], IPO[MAXP + 1];      // matching being built; matching held in H
  int IPF[MAXP + 1];                    // best matching found (or the fixed one)
  // Symmetry permutations that fix every vertex chosen at levels 1..k:
  // ACT[k][0..NACT[k]) (permutation numbers 2..npe).
  int ACT[MAXP + 1][MAXPER];
  int NACT[MAXP + 1];
  double pw[MAXP + 1][4];  // work copy of the reference
  // Complete matchings queued for one batch of singular-value sums: their
  // cross matrices, their vertices at the levels above the last four (one
  // of the prefixes QPRE[0..], 1..mef - 4, or 1..mef when mef < 4) and the
  // order of the four left at the last four (numbered as in the bound
  // table), and the leaf count after each.
  lanes::Batch QH;
  int QPRE[lanes::BATCH][MAXP + 1];
  int QFROM[lanes::BATCH];
  int QORDER[lanes::BATCH];
  int QLEAVES[lanes::BATCH];
  // The blocks HI[j][i] of the structure points j = mef - 3..mef of the
  // last four levels, by reference vertex i, each padded with a zero to ten
  // doubles: the walk reads them in aligned pairs.
  alignas(16) double HL[4][MAXP + 1][10];
  // The matrices of the table entries made at once while searching.
  lanes::Batch MB;
  // A pass of the least search of a bound table.
  LeastRoom least_room;
  // The chunks this thread's tables left, for its next ones.
  SpareChunks spares;
};

// This thread's workspace, reserved on first use.
Workspace& workspace();

// Cross terms of ws.pw against the point set q (a structure, or pw itself),
// and the cross matrix of the identity matching.
void cross_terms(Workspace& ws, const double (*q)[4]);

// Structure point j moves from reference vertex `from` to `to` in the cross
// matrix H (ws.H when not given).
inline void swap_term(const Workspace& ws, double (&H)[3][3], int j, int from, int to) {
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) H[a][b] = (H[a][b] - ws.HI[j][from][a][b]) + ws.HI[j][to][a][b];
}
inline void swap_term(Workspace& ws, int j, int from, int to) { swap_term(ws, ws.H, j, from, to); }

// What the search does at a complete matching.
enum { FIND_BEST = 0, FIND_SYMMETRIES = 1 };

// How the search takes its complete matchings: in batches through the lane
// kernel of kernel(), with the orders of the last four vertices bounded at
// once (BATCHED, unless a test or a benchmark chose the other), or each as
// it is reached (NODE_BY_NODE). Both take the same matchings in the same
// order with the same arithmetic, so every result is the same bit for bit.
enum Traversal { BATCHED = 0, NODE_BY_NODE = 1 };
void use_traversal(Traversal t);
Traversal traversal();

// FIND_BEST: the best-scoring matching (into ws.IPF), skipping matchings that
// the npe symmetry permutations pmt of the reference make equivalent;
// returns its score. FIND_SYMMETRIES: stores every matching scoring above
// m*m - 1e-8 as a symmetry permutation of slot idw; returns 0.
double search(Workspace& ws, BoundTable& table, int mode, int idw);

// Score of the matching fixp (no search); ws.IPF = fixp.
double fixed_score(Workspace& ws, const int* fixp);

// The zudod measure of the normalised structure qn (centre cmq, scale fnor)
// against slot idw, on this thread's workspace. iflag -1 always searches;
// otherwise %fixperm evaluates fixp. With `pf`, the closest reference copy
// in the structure's frame goes into pf and the matched labels into ef
// (points 1..mef). Of the run state it reads the reference slots, the
// problem size, the reference labels ep and the switch ifixp, all fixed
// while structures are in flight: only the path set-up rewrites the
// labels, when no structure is in flight.
double measure_slot(int idw, int iflag, const double (*qn)[4], const double* cmq, double fnor,
                    const int* fixp, double (*pf)[4], Label* ef);

}  // namespace korva::match
