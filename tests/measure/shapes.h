// Point sets and run-state set-up for the measure engine tests.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "measure/measure.h"
#include "state/cominfo.h"
#include "state/topology.h"

namespace korva::shapes {

using Pt = std::array<double, 3>;
using Pts = std::vector<Pt>;

inline Pts octahedron() { return {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}; }

inline Pts cube() {
  Pts p;
  for (int x : {-1, 1})
    for (int y : {-1, 1})
      for (int z : {-1, 1}) p.push_back({double(x), double(y), double(z)});
  return p;
}

inline Pts tetrahedron() { return {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}}; }

inline Pts icosahedron() {
  const double f = (1 + std::sqrt(5.0)) / 2;
  Pts p;
  for (double a : {-1.0, 1.0})
    for (double b : {-f, f}) {
      p.push_back({0, a, b});
      p.push_back({a, b, 0});
      p.push_back({b, 0, a});
    }
  return p;
}

// Regular polygon in the xy plane.
inline Pts polygon(int n) {
  Pts p;
  for (int i = 0; i < n; ++i) {
    const double t = 2 * std::numbers::pi * i / n;
    p.push_back({std::cos(t), std::sin(t), 0});
  }
  return p;
}

// Trigonal prism with all nine edges of length 1.
inline Pts trigonal_prism() {
  Pts p;
  const double r = 1 / std::sqrt(3.0);
  for (double z : {-0.5, 0.5})
    for (int i = 0; i < 3; ++i) {
      const double t = 2 * std::numbers::pi * i / 3;
      p.push_back({r * std::cos(t), r * std::sin(t), z});
    }
  return p;
}

inline Pts pentagonal_bipyramid() {
  Pts p = polygon(5);
  p.push_back({0, 0, 1});
  p.push_back({0, 0, -1});
  return p;
}

inline Pts trigonal_bipyramid() {
  Pts p = polygon(3);
  p.push_back({0, 0, 1});
  p.push_back({0, 0, -1});
  return p;
}

inline Pts random_points(int n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  Pts p(n);
  for (Pt& x : p) x = {u(rng), u(rng), u(rng)};
  return p;
}

inline Pts jitter(Pts p, double amount, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-amount, amount);
  for (Pt& x : p)
    for (double& c : x) c += u(rng);
  return p;
}

// A proper rotation from three angles.
inline std::array<Pt, 3> rotation(double a, double b, double c) {
  const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cc = std::cos(c),
               sc = std::sin(c);
  // Rz(a) * Ry(b) * Rx(c)
  return {{{ca * cb, ca * sb * sc - sa * cc, ca * sb * cc + sa * sc},
           {sa * cb, sa * sb * sc + ca * cc, sa * sb * cc - ca * sc},
           {-sb, cb * sc, cb * cc}}};
}

inline Pt turn(const std::array<Pt, 3>& R, const Pt& x) {
  Pt y{};
  for (int a = 0; a < 3; ++a) y[a] = R[a][0] * x[0] + R[a][1] * x[1] + R[a][2] * x[2];
  return y;
}

// Sets the problem size and the labels; nothing is printed.
inline void problem(int nl, int mt) {
  reset_cominfo();
  Cominfo& c = cominfo;
  c.nl = nl;
  c.mt = mt;
  c.m = nl + mt;
  c.mnf = nl;
  c.mef = std::max(nl, 1);
  c.ilbl = true;
  get_topology();
  c.iwap = -1;
  c.iwaq = -1;
  c.idw = 1;
  c.nes = 1;
}

// Puts the vertices (and the centre as point nl + 1) into slot idw and
// normalises it.
inline void reference(const Pts& v, Pt centre = {0, 0, 0}) {
  Cominfo& c = cominfo;
  for (int i = 1; i <= c.nl; ++i)
    for (int a = 1; a <= 3; ++a) c.p0[c.idw][i][a] = v[i - 1][a - 1];
  for (int a = 1; a <= 3; ++a) c.p0[c.idw][c.nl + 1][a] = centre[a - 1];
  anl_geometry(0);
}

// Puts the structure into q0 (the central atom, when there is one, last)
// and normalises it into qn.
inline void structure(const Pts& v, Pt centre = {0, 0, 0}) {
  Cominfo& c = cominfo;
  for (int i = 1; i <= c.nl; ++i)
    for (int a = 1; a <= 3; ++a) c.q0[i][a] = v[i - 1][a - 1];
  if (c.mt == 1)
    for (int a = 1; a <= 3; ++a) c.q0[c.m][a] = centre[a - 1];
  anl_geometry(1);
}

// Squared singular-value sum of a matching of the point set q against pw
// (perm[j-1] is the reference vertex of point j; fixed rows beyond it).
inline double score(const std::vector<int>& perm, const double (*q)[4]) {
  const Cominfo& c = cominfo;
  double H[3][3] = {};
  for (int j = 1; j <= c.m; ++j) {
    const int i = j <= int(perm.size()) ? perm[j - 1] : j;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) H[a][b] += c.pw[i][a + 1] * q[j][b + 1];
  }
  const double s = suml(H);
  return s * s;
}

// The symmetry permutations stored in slot idw.
inline std::vector<std::vector<int>> stored_permutations() {
  const Cominfo& c = cominfo;
  std::vector<std::vector<int>> out;
  for (int e = 1; e <= c.npe[c.idw]; ++e) out.emplace_back(&c.pmt[c.idw][e][1], &c.pmt[c.idw][e][1] + c.mef);
  return out;
}

// Least measure over every matching, with pw copied from slot idw.
inline double brute_force_measure() {
  Cominfo& c = cominfo;
  for (int i = 1; i <= c.m; ++i)
    for (int a = 1; a <= 3; ++a) c.pw[i][a] = c.p0[c.idw][i][a];
  std::vector<int> perm(c.mef);
  std::iota(perm.begin(), perm.end(), 1);
  double best = 0;
  do best = std::max(best, score(perm, c.qn));
  while (std::next_permutation(perm.begin(), perm.end()));
  return (1 - best / double(c.m * c.m)) * 100;
}

}  // namespace korva::shapes
