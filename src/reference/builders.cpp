// The three builders of reference shapes: the layer builder (stacked regular
// rings with equal edges), the ring-and-cap builder (Johnson solids on one or
// two rings) and the truncation builder (every vertex cut off).
#include <cmath>

#include "reference/catalogue.h"
#include "state/cominfo.h"

namespace korva::reflib {

namespace {

double PR[3][MAXV + 1][4];  // layer points [l + 1][j][x, y, z]
double DL2[3];              // squared edge of the unit-circumradius ring of each layer
double PCFT[3][4];          // cap vertex beyond each layer

// Kept points of the truncation builder: room for n x m1 points.
constexpr int TRPCAP = MAXP * MAXV;
double TRP[TRPCAP + 1][4];

// Appends point (x, y, z) as the next row of slot idw, within its 61 rows.
void put(int& count, double x, double y, double z) {
  ++count;
  if (count > MAXP) return;
  double* p = cominfo.p0[cominfo.idw][count];
  p[1] = x;
  p[2] = y;
  p[3] = z;
}

double sq(double v) { return v * v; }

}  // namespace

double dstx(int l) {
  const double* p = PR[l + 1][1];
  return std::sqrt(p[1] * p[1] + p[2] * p[2] + p[3] * p[3]);
}

double dxp2(int l) {
  const double* p = PR[l + 1][1];
  return p[1] * p[1] + p[2] * p[2];
}

double dlp2(int l1, int l2) {
  const double* p = PR[l1 + 1][1];
  const double* q = PR[l2 + 1][1];
  return sq(p[1] - q[1]) + sq(p[2] - q[2]);
}

int layer_builder() {
  Work& w = work;
  auto nls = [&](int l) { return w.NLS[l + 1]; };

  // Rings of unit circumradius, turned by IR1 half steps.
  for (int l = -1; l <= 1; ++l) {
    DL2[l + 1] = 0;
    if (nls(l) == 0) continue;
    double* first = PR[l + 1][1];
    first[1] = first[2] = first[3] = 0;
    double step = (360.0 / nls(l)) * DEG;
    DL2[l + 1] = 2 * (1 - std::cos(step));
    if (nls(l) != 1) {
      for (int j = 1; j <= nls(l); ++j) {
        double th = step * (w.IR1[l + 1] * 0.5 + j - 1);
        PR[l + 1][j][1] = std::cos(th);
        PR[l + 1][j][2] = std::sin(th);
        PR[l + 1][j][3] = 0;
      }
    }
  }

  // Every ring takes the edge of the reference ring.
  int ref = 0;
  if (nls(0) < 2) ref = 1;
  if (nls(ref) < 2) ref = -1;
  double D = DL2[ref + 1];
  for (int l = -1; l <= 1; ++l) {
    if (l == ref || nls(l) < 2) continue;
    double f = std::sqrt(D / DL2[l + 1]);
    for (int j = 1; j <= nls(l); ++j) {
      PR[l + 1][j][1] *= f;
      PR[l + 1][j][2] *= f;
    }
  }

  // Heights of the outer layers.
  auto set_z = [&](int l, double z) {
    for (int j = 1; j <= nls(l); ++j) PR[l + 1][j][3] = z;
  };
  if (nls(0) != 0) {
    for (int l = -1; l <= 1; l += 2) {
      if (nls(l) == 0) continue;
      double d = dxp2(0) - dxp2(l);
      set_z(l, l * std::sqrt(d));
    }
  } else if (!(nls(-1) == 1 && nls(1) == 1)) {
    double h2 = D - dlp2(1, -1);
    double dr = dxp2(1) - dxp2(-1);
    double H = std::sqrt(h2);
    set_z(1, (h2 - dr) / (2 * H));
    set_z(-1, -(h2 + dr) / (2 * H));
  } else {
    set_z(1, 1);
    set_z(-1, -1);
  }

  for (int l = -1; l <= 1; ++l) {
    if (!w.CFT[l + 1]) continue;
    PCFT[l + 1][1] = 0;
    PCFT[l + 1][2] = 0;
    PCFT[l + 1][3] = l * dstx(l);
  }
  for (int c = 1; c <= 3; ++c) w.PM[c] = 0;

  int count = 0;
  for (int l = -1; l <= 1; ++l)
    for (int j = 1; j <= nls(l); ++j)
      for (int r = 0; r < w.MLG[l + 1][j]; ++r)
        put(count, PR[l + 1][j][1], PR[l + 1][j][2], PR[l + 1][j][3]);
  for (int l = -1; l <= 1; ++l)
    if (w.CFT[l + 1]) put(count, PCFT[l + 1][1], PCFT[l + 1][2], PCFT[l + 1][3]);
  return count;
}

int ringcap_builder() {
  Work& w = work;
  const int n = w.IJH[1];
  const double a = (360.0 / n) * DEG;
  const double ca = std::cos(a);

  const double off_low = w.IJH[2] == -1 ? a / 2 : 0;
  double z_up = 0, z_low = 0;
  if (w.IJH[2] == 1) {
    double e = std::sqrt(2 * (1 - ca));
    z_up = e / 2;
    z_low = -e / 2;
  } else if (w.IJH[2] == -1) {
    double h = std::sqrt(2 * (std::cos(a / 2) - ca));
    z_up = h / 2;
    z_low = -h / 2;
  }

  int count = 0;
  for (int j = 0; j < n; ++j) {
    double th = j * a;
    put(count, std::cos(th), std::sin(th), z_up);
    if (w.IJH[2] != 0) {
      double th2 = j * a + off_low;
      put(count, std::cos(th2), std::sin(th2), z_low);
    }
  }

  // Cupola ring over every other ring edge: radius R, height Q.
  const double R2 = (1 - ca) / (1 - std::cos(2 * a));
  const double R = std::sqrt(R2);
  const int k = n / 2;
  auto cupola_q = [&] { return std::sqrt(1 - 2 * ca + 2 * std::cos(a / 2) * R - R2); };

  if (w.IJH[3] == 1) {
    put(count, 0, 0, z_up + std::sqrt(1 - 2 * ca));
  } else if (w.IJH[3] == 2) {
    double Q = cupola_q();
    for (int j = 0; j < k; ++j) {
      double th = 2 * j * a + a / 2;
      put(count, R * std::cos(th), R * std::sin(th), z_up + Q);
    }
  }
  if (w.IJH[4] == 1) {
    put(count, 0, 0, z_low - std::sqrt(1 - 2 * ca));
  } else if (w.IJH[4] == 2) {
    double Q = cupola_q();
    for (int j = 0; j < k; ++j) {
      double th = 2 * j * a + w.IJH[5] * a / 2 + off_low;
      put(count, R * std::cos(th), R * std::sin(th), z_low - Q);
    }
  }
  for (int c = 1; c <= 3; ++c) w.PM[c] = 0;
  return count;
}

int truncation_builder(int n) {
  Cominfo& c = cominfo;
  const double (*P)[4] = c.p0[c.idw];
  constexpr double TOL = 1e-7;
  auto d2of = [&](const double* p, const double* q) {
    return sq(p[1] - q[1]) + sq(p[2] - q[2]) + sq(p[3] - q[3]);
  };

  double t = 0.5;
  double e2 = BIG;
  for (int j = 2; j <= n; ++j) {
    double d = d2of(P[1], P[j]);
    if (d < e2) e2 = d;
  }

  int WNV[MAXV + 1];
  int cap = 0;
  int kept = 0;
  for (int i = 1; i <= n; ++i) {
    int m = 0;
    for (int j = 1; j <= n; ++j)
      if (j != i && std::fabs(d2of(P[i], P[j]) - e2) < TOL && m < MAXV) WNV[++m] = j;
    if (i == 1) {
      cap = n * m < TRPCAP ? n * m : TRPCAP;
      kept = 0;
    }
    double d2 = BIG;
    for (int a = 1; a <= m; ++a)
      for (int b = a + 1; b <= m; ++b) {
        double d = d2of(P[WNV[a]], P[WNV[b]]);
        if (d < d2) d2 = d;
      }
    if (work.TRUNC == -1) t = e2 / (2 * e2 + d2);
    for (int a = 1; a <= m; ++a) {
      double q[4];
      for (int k = 1; k <= 3; ++k) q[k] = P[i][k] + t * (P[WNV[a]][k] - P[i][k]);
      bool dup = false;
      for (int s = 1; s <= kept && !dup; ++s) dup = d2of(q, TRP[s]) < TOL;
      if (dup || kept >= cap) continue;
      ++kept;
      for (int k = 1; k <= 3; ++k) TRP[kept][k] = q[k];
    }
  }
  int count = 0;
  for (int s = 1; s <= kept; ++s) put(count, TRP[s][1], TRP[s][2], TRP[s][3]);
  return kept;
}

}  // namespace korva::reflib
