// Record layouts, for the output units of the text routines (textio.h):
// a layout parsed into its items, and the text of a value in an A, Aw, Iw
// or Fw.d field. Only the text routines include this header.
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

// The items of `layout`, parsed at its first use and kept for the run. A
// layout that cannot be parsed is a fault of the program: it aborts. The
// cache is the main thread's, as the units are (units.h).
const std::vector<Item>& parsed(std::string_view layout);

// The text that value `v` takes in the value item `it`.
std::string field_text(const Item& it, const Val& v);

}  // namespace korva
