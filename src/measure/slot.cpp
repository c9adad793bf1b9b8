// The zudod measure of a structure against a reference slot: the work
// storage of the search, the cross terms, the fixed matching of %fixperm,
// the search over all matchings and the closest reference copy.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "measure/measure.h"
#include "measure/search.h"
#include "state/failure.h"

namespace korva {

namespace match {

namespace {

inline void add_outer(double (&A)[3][3], const double* p, const double* q) {
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) A[a][b] += p[a + 1] * q[b + 1];
}

// A = A + B, element by element.
inline void add_to(double (&A)[3][3], const double (&B)[3][3]) {
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) A[a][b] += B[a][b];
}

}  // namespace

Workspace& workspace() {
  // Reserved uninitialised (but for its list of spare chunks), when a
  // thread first searches or a worker prepares to: a search writes every
  // entry before it reads it, and untouched pages cost nothing. The
  // workspaces, and the spare chunks they hold, are kept until the program
  // ends, so that a thread needs no destructor of its own.
  static std::mutex mu;
  static std::vector<std::unique_ptr<Workspace>> all;
  thread_local Workspace* ws = nullptr;
  if (!ws) {
    std::unique_ptr<Workspace> w(new (std::nothrow) Workspace);
    if (!w) fail_memory("work storage of the matching search");
    std::lock_guard<std::mutex> lock(mu);
    all.push_back(std::move(w));
    ws = all.back().get();
  }
  return *ws;
}

void cross_terms(Workspace& ws, const double (*q)[4]) {
  const Cominfo& c = cominfo;
  const int n = c.mnf;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) ws.HI[j][i][a][b] = ws.pw[i][a + 1] * q[j][b + 1];
  double F[3][3] = {};
  std::memset(ws.H, 0, sizeof ws.H);
  for (int j = 1; j <= n; ++j) add_to(ws.H, ws.HI[j][j]);
  for (int j = n + 1; j <= c.m; ++j) add_outer(F, ws.pw[j], q[j]);
  add_to(ws.H, F);
  std::memcpy(ws.H0, ws.H, sizeof ws.H);
}

double fixed_score(Workspace& ws, const int* fixp) {
  const int n = cominfo.mef;
  for (int j = 1; j <= n; ++j) {
    ws.IP[j] = fixp[j];
    if (ws.IP[j] != j) swap_term(ws, j, j, ws.IP[j]);
  }
  std::memcpy(ws.IPF, ws.IP, sizeof ws.IPF);
  const double s = suml(ws.H);
  return s * s;
}

double measure_slot(int idw, int iflag, const double (*qn)[4], const double* cmq, double fnor,
                    const int* fixp, double (*pf)[4], Label* ef) {
  const Cominfo& c = cominfo;
  Workspace& ws = workspace();
  for (int i = 1; i <= c.m; ++i)
    for (int a = 1; a <= 3; ++a) ws.pw[i][a] = c.p0[idw][i][a];
  double B;
  cross_terms(ws, qn);
  if (c.ifixp && iflag != -1) {
    B = fixed_score(ws, fixp);
  } else {
    BoundTable t(ws, qn, true);
    B = search(ws, t, FIND_BEST, idw);
  }
  const double measure = (1 - B / double(c.m * c.m)) * 100;

  if (pf) {
    // The closest reference copy, moved onto the structure's input frame.
    for (int i = 1; i <= c.mef; ++i) {
      for (int a = 1; a <= 3; ++a) ws.pw[i][a] = c.p0[idw][ws.IPF[i]][a];
      ef[i] = c.ep[ws.IPF[i]];
    }
    double scale, R[4][4];
    svd(ws.pw, qn, scale, R);
    for (int l = 1; l <= c.m; ++l)
      for (int a = 1; a <= 3; ++a) {
        double s = 0;
        for (int b = 1; b <= 3; ++b) s += R[a][b] * ws.pw[l][b];
        pf[l][a] = (scale * s) / fnor + cmq[a];
      }
  }
  return measure;
}

}  // namespace match

double csm(int iflag) {
  Cominfo& c = cominfo;
  const double v = match::measure_slot(c.idw, iflag, c.qn, c.cmq, c.fnor, c.fixp, c.iout ? c.pf : nullptr,
                                       c.ef);
  std::memcpy(c.pw, match::workspace().pw, sizeof c.pw);
  return v;
}

}  // namespace korva
