/*
 * Copies the atoms of each fragment in a CSD-format .mdl file into a .kvr structure file. A record
 * holding "_fragment_" starts a structure and gives its name. The reader then skips to the
 * "_atom_coord_z  " line and takes the next c.m atom lines. For each, field 3 is written with
 * fields 8..10, which must look like numbers.
 */
#include <string>

#include "driver/driver.h"
#include "driver/path.h"
#include "state/cominfo.h"
#include "state/failure.h"
#include "state/textio.h"

namespace korva {

namespace {

bool coordinate_token(const Text<10>& t) {
  // An empty trimmed token passes, since no character fails.
  for (char ch : t.trim())
    if (std::string_view("-.0123456789").find(ch) == std::string_view::npos) return false;
  return true;
}

// The structure name of a fragment header whose "_fragment_" starts at
// column k (1-based): columns 6..k-1, followed by "_" and the fragment
// number unless the entry has a single fragment.
std::string fragment_name(const std::string& rec, std::size_t k) {
  std::string name = rec.substr(5, k - 6);
  if (rec.find("_of_1 ") != std::string::npos) return name;
  // With "_fragment_" at 0-based index at = k - 1, its last underscore is at + 9 = k + 8. So the
  // appended text keeps that "_" before the number.
  std::size_t from = k + 8;  // the last character of "_fragment_"
  std::size_t of = rec.find("_of_");
  if (of != std::string::npos && of > from) name += rec.substr(from, of - from);
  return name;
}

}  // namespace

void csd() {
  Cominfo& c = cominfo;
  drop_extension(c.inpkvr, ".mdl");
  const std::string mdl = c.inpkvr.str() + ".mdl";
  const bool found = open_old(U_CSD, mdl);
  wr(U_STDOUT, R"("Reading CSD data from file ", A)", {mdl});
  if (!found) stop("* ERROR * CSD format data file not found");
  open_new(U_STRUCT, c.inpkvr.str() + ".kvr");
  wr(U_STRUCT, R"("! ", 80("-"), /, "! ", A, /, "! ", A, /, "! ", A, /, "! ", 80("-"), /, "! Data from file ", A, /)",
     {c.welco[1], c.welco[2], c.welco[3], mdl});
  Text<80> line;
  for (;;) {
    if (!try_rdrec(U_CSD, {line})) break;
    const std::string rec(line.view());
    const std::size_t at = rec.find("_fragment_");
    const std::size_t k = at == std::string::npos ? 0 : at + 1;
    // Records without "_fragment_" give k = 0. A match before column 7 would leave no name
    // columns.
    if (k < 7) continue;
    wr(U_STRUCT, "A", {fragment_name(rec, k)});
    do {
      rdrec(U_CSD, {line});
    } while (line.view().substr(0, 15) != "_atom_coord_z  ");
    for (int i = 1; i <= c.m; ++i) {
      Text<10> tok[11];
      Refs r;
      for (int t = 1; t <= 10; ++t) r << tok[t];
      if (!try_rd(U_CSD, r)) stop("* ERROR * Wrong format in CSD file");
      // Fields 8..10 are the x, y and z coordinates.
      for (int t = 8; t <= 10; ++t)
        if (!coordinate_token(tok[t])) stop("* ERROR * Wrong format in CSD file");
      wr(U_STRUCT, "A4, 3(2X, A)", {tok[3], tok[8].trim(), tok[9].trim(), tok[10].trim()});
    }
  }
  close_unit(U_CSD);
  close_unit(U_STRUCT);
}

}  // namespace korva
