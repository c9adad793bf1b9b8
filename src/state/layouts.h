// Record layouts, for the output side of the text routines (textio.h): a
// layout parsed into its items, the text of a value in an A, Aw, Iw or Fw.d
// field, and a layout carried out on Records. Only the text routines
// include this header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "state/textio.h"

namespace korva {

// One item of a layout: a literal text, a value field, a column skip, a
// record break or a repeated group, `rep` times.
struct Item {
  enum Kind { LIT, A, I, F, X, SLASH, GROUP } kind = LIT;
  int w = 0, d = 0, rep = 1;  // A: w = -1 for the value's own length
  std::string lit;
  std::vector<Item> sub;
};

// The widest I or F field a layout may have, and the most decimals of an F
// field (a layout beyond them is a fault of the program).
inline constexpr int FIELD_MAX = 100, DECIMALS_MAX = 40;

// The items of `layout`, parsed at its first use on the calling thread and
// kept there for the run. A layout that cannot be parsed is a fault of the
// program: it aborts.
const std::vector<Item>& parsed(std::string_view layout);

// Carries out `layout` with the values vals[0..nv) on `out`, ending its
// record at the end unless `advance` is false.
void write_layout(Records& out, std::string_view layout, const Val* vals, int nv, bool advance);

// Ends the record being built on `out`: it joins the ended records, as the
// one a step back may withdraw.
void end_record(Records& out);

}  // namespace korva
