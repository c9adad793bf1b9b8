// Symmetry permutations of a reference zudod: the matching search of the
// reference against itself, keeping every matching that an orthogonal
// transformation realises.
#include <cstring>

#include "measure/measure.h"
#include "measure/search.h"
#include "state/textio.h"

namespace korva {

void equivper() {
  using namespace match;
  Cominfo& c = cominfo;
  Workspace& ws = workspace();
  for (int i = 1; i <= c.m; ++i)
    for (int a = 1; a <= 3; ++a) ws.pw[i][a] = c.p0[c.idw][i][a];
  std::memcpy(c.pw, ws.pw, sizeof c.pw);
  {
    cross_terms(ws, ws.pw);
    BoundTable t(ws, ws.pw, false);
    search(ws, t, FIND_SYMMETRIES, c.idw);
  }
  if (c.iwap >= 2) {
    double perms = 1;
    for (int i = 2; i <= c.mef; ++i) perms *= i;
    wr(U_RESULTS, R"(/, 2X, "Non-equivalent permutations", F19.0, /)", {perms / c.npe[c.idw]});
  }
}

}  // namespace korva
