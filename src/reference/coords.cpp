// Coordinates of the tabulated reference shapes: the inline shapes written by
// the catalogue selection and the stored tables, including the two computed
// inline shapes and the two Archimedean tables made by rule.
#include <cmath>

#include "reference/catalogue.h"
#include "state/cominfo.h"

namespace korva::reflib {

namespace {

// Rows 1..n of slot idw from a table of n rows; single-precision values
// are widened exactly.
template <typename T>
void copy_rows(const T (*rows)[3], int n) {
  Cominfo& c = cominfo;
  for (int j = 1; j <= n; ++j)
    for (int k = 1; k <= 3; ++k) c.p0[c.idw][j][k] = static_cast<double>(rows[j - 1][k - 1]);
}

void set_row(int j, double x, double y, double z) {
  double* p = cominfo.p0[cominfo.idw][j];
  p[1] = x;
  p[2] = y;
  p[3] = z;
}

// Spherical capped square antiprism: an apex, four vertices at the polar
// angle t1 and four at t2, turned by 45 degrees.
void csapr_9() {
  const double t1 = 1.200517732523277, t2 = 2.2262006705375605;
  const double s1 = std::sin(t1), c1 = std::cos(t1), s2 = std::sin(t2), c2 = std::cos(t2);
  set_row(1, 0, 0, 1);
  set_row(2, s1, 0, c1);
  set_row(3, s1 * 6.123233995736766e-17, s1, c1);
  set_row(4, -s1, s1 * 1.2246467991473532e-16, c1);
  set_row(5, s1 * -1.8369701987210297e-16, -s1, c1);
  set_row(6, s2 * 0.7071067811865476, s2 * 0.7071067811865475, c2);
  set_row(7, s2 * -0.7071067811865475, s2 * 0.7071067811865476, c2);
  set_row(8, s2 * -0.7071067811865477, s2 * -0.7071067811865475, c2);
  set_row(9, s2 * 0.7071067811865474, s2 * -0.7071067811865477, c2);
  set_row(10, 0, 0, 0);
}

// Spherical tricapped trigonal prism: a prism along z and three caps in the
// plane z = 0, every vertex at the square root of 3 from the centre.
void tctpr_9() {
  const double R = 2, a = 0.5773502691896258, b = 0.8660254037844386, h = 0.6454972243679028,
               p = 0.5, q = 0.8660254037844387;
  const double X1 = a * R, X2 = b * R, H = h * R;
  for (int s = 0; s <= 1; ++s) {
    double z = s == 0 ? H : -H;
    set_row(3 * s + 1, X1, 0, z);
    set_row(3 * s + 2, -(X1 * p), R * p, z);
    set_row(3 * s + 3, -(X1 * p), -(R * p), z);
  }
  set_row(7, -X2, 0, 0);
  set_row(8, p * X2, q * X2, 0);
  set_row(9, p * X2, -(q * X2), 0);
  set_row(10, 0, 0, 0);
}

// Eight sign patterns applied to the base point of each group of eight.
constexpr int SIGNS[9][3] = {{0, 0, 0},  {1, 1, 1},   {-1, -1, -1}, {1, -1, -1}, {-1, 1, -1},
                             {-1, -1, 1}, {1, 1, -1}, {-1, 1, 1},   {1, -1, 1}};

// Rows 1..8g from g base points, then the origin as the centre.
void signed_groups(const double (*base)[3], int groups) {
  int j = 0;
  for (int g = 0; g < groups; ++g)
    for (int s = 1; s <= 8; ++s) {
      double v[3];
      for (int k = 0; k < 3; ++k) v[k] = SIGNS[s][k] > 0 ? base[g][k] : -base[g][k];
      set_row(++j, v[0], v[1], v[2]);
    }
  set_row(j + 1, 0, 0, 0);
}

// Truncated cube.
void tcu_24() {
  const double a = std::sqrt(2.0) - 1;
  const double base[3][3] = {{a, 1, 1}, {1, a, 1}, {1, 1, a}};
  signed_groups(base, 3);
}

// Truncated cuboctahedron.
void tcoc_48() {
  const double b = 1 + std::sqrt(2.0), c = 1 + 2 * std::sqrt(2.0);
  const double base[6][3] = {{1, b, c}, {1, c, b}, {b, 1, c}, {b, c, 1}, {c, b, 1}, {c, 1, b}};
  signed_groups(base, 6);
}

}  // namespace

void fill_inline(int i) {
  switch (i) {
    case 1: copy_rows(in_spy_5, 6); break;
    case 2: copy_rows(in_coc_7, 8); break;
    case 3: copy_rows(in_ctpr_7, 8); break;
    case 4: copy_rows(in_tdd_8, 9); break;
    case 5: copy_rows(in_jgbf_8, 9); break;
    case 6: csapr_9(); break;
    case 7: copy_rows(in_jtctpr_9, 10); break;
    case 8: tctpr_9(); break;
    default: break;
  }
}

void fill_stored(int k) {
  if (k == 25) return tcu_24();
  if (k == 27) return tcoc_48();
  StoredTable t = stored_table(k);
  if (t.rows) copy_rows(t.rows, t.n);
}

}  // namespace korva::reflib
